// Loads the compositing library and looks up its exported symbols.
#pragma once

#include <stdexcept>
#include <string>

namespace zinto::host {

// File name of the library, which is also its soname.
inline constexpr const char* kLibraryFileName = "3476d9283757a97e95081e5cd39273c2.so";

class Library {
 public:
  // Opens the shared object at `path` (dlopen, immediate binding); a path
  // without a slash names a file in the working folder. Loading runs none of
  // the library's code. Throws std::runtime_error, saying why, for an empty
  // path, a file that is not an x86-64 ELF shared object, or one whose
  // program headers, loaded segments or dynamic segment lie past its end (a
  // cut-short copy, which the loader would map and fault on), and when dlopen
  // fails.
  explicit Library(const std::string& path);
  ~Library();
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  const std::string& path() const { return path_; }

  // Address of an exported symbol, or nullptr when there is none.
  void* find(const char* name) const;

  // Typed address of an exported function or object; throws when absent.
  template <class T>
  T* get(const char* name) const {
    void* address = find(name);
    if (!address) throw std::runtime_error(path_ + ": no exported symbol '" + name + "'");
    return reinterpret_cast<T*>(address);
  }

 private:
  std::string path_;
  void* handle_ = nullptr;
};

}  // namespace zinto::host
