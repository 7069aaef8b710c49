#include "zinto/host/library.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace zinto::host {
namespace {

[[noreturn]] void Refuse(const std::string& path, const std::string& why) {
  throw std::runtime_error("cannot load " + path + ": " + why);
}

std::string Bytes(uint64_t first, uint64_t size) {
  return "bytes " + std::to_string(first) + " to " + std::to_string(first + size);
}

// Reads `size` bytes at `offset`; false when the file ends first.
bool ReadAt(int fd, void* into, std::size_t size, uint64_t offset) {
  auto* bytes = static_cast<char*>(into);
  while (size > 0) {
    const ssize_t got = pread(fd, bytes, size, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    bytes += got;
    size -= static_cast<std::size_t>(got);
    offset += static_cast<uint64_t>(got);
  }
  return true;
}

class File {
 public:
  explicit File(const std::string& path) : fd_(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (fd_ < 0) Refuse(path, std::strerror(errno));
  }
  ~File() { close(fd_); }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// The dynamic loader maps the file's segments without reading them, and a
// segment that lies past the end of the file faults (SIGBUS) when it is
// first touched. So before dlopen: the ELF header of an x86-64 shared object,
// its program headers, and every loaded segment and the dynamic segment,
// all within the file.
void CheckSharedObject(const std::string& path) {
  const File file(path);
  struct stat status{};
  if (fstat(file.fd(), &status) != 0) Refuse(path, std::strerror(errno));
  if (!S_ISREG(status.st_mode)) Refuse(path, "it is not a regular file");
  const auto size = static_cast<uint64_t>(status.st_size);
  const std::string cut = "the file is cut short (" + std::to_string(size) + " bytes): ";

  Elf64_Ehdr header{};
  const auto headerBytes = static_cast<std::size_t>(std::min<uint64_t>(size, sizeof header));
  if (!ReadAt(file.fd(), &header, headerBytes, 0)) Refuse(path, "cannot read it");
  if (headerBytes < SELFMAG || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0) Refuse(path, "it is not an ELF file");
  if (headerBytes < sizeof header) Refuse(path, cut + "it ends inside the ELF header");
  if (header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_DATA] != ELFDATA2LSB ||
      header.e_machine != EM_X86_64 || header.e_type != ET_DYN) {
    Refuse(path, "it is not an x86-64 shared object");
  }
  if (header.e_phentsize != sizeof(Elf64_Phdr) || header.e_phnum == 0) {
    Refuse(path, "its ELF header gives no program headers");
  }
  const uint64_t tableSize = uint64_t{header.e_phnum} * sizeof(Elf64_Phdr);
  if (header.e_phoff > size || tableSize > size - header.e_phoff) {
    Refuse(path, cut + "its program headers (" + Bytes(header.e_phoff, tableSize) + ") lie past its end");
  }
  std::vector<Elf64_Phdr> segments(header.e_phnum);
  if (!ReadAt(file.fd(), segments.data(), tableSize, header.e_phoff)) Refuse(path, "cannot read its program headers");

  bool dynamic = false;
  for (std::size_t k = 0; k < segments.size(); ++k) {
    const Elf64_Phdr& segment = segments[k];
    if (segment.p_type != PT_LOAD && segment.p_type != PT_DYNAMIC) continue;
    dynamic = dynamic || segment.p_type == PT_DYNAMIC;
    if (segment.p_offset > size || segment.p_filesz > size - segment.p_offset) {
      Refuse(path, cut + (segment.p_type == PT_DYNAMIC ? "its dynamic segment" : "its segment " + std::to_string(k)) +
                       " (" + Bytes(segment.p_offset, segment.p_filesz) + ") lies past its end");
    }
  }
  if (!dynamic) Refuse(path, "it has no dynamic segment");
}

}  // namespace

Library::Library(const std::string& path) : path_(path) {
  if (path.empty()) throw std::runtime_error("cannot load the library: its path is empty");
  // A name without a slash would send dlopen searching the loader's folders,
  // not to the file checked here.
  const std::string file = path.find('/') == std::string::npos ? "./" + path : path;
  CheckSharedObject(file);
  handle_ = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle_) {
    const char* why = dlerror();
    Refuse(path, why ? why : "unknown error");
  }
}

Library::~Library() {
  if (handle_) dlclose(handle_);
}

void* Library::find(const char* name) const { return dlsym(handle_, name); }

}  // namespace zinto::host
