// Writing results: PNG files and folders of them that appear whole or not at
// all and never replace the input, and the difference between two images.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "output/png.h"
#include "psd/document.h"

namespace psdcomp {

// A file as the file system knows it, whatever the spelling of its path or
// the hard link it is reached by.
struct FileId {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileId&) const = default;
};
// Follows symbolic links; nothing when `path` does not exist.
std::optional<FileId> IdOf(const std::string& path);

// An output file. The constructor checks at once, creating nothing, that
// `path` can be written and is none of `inputs`; commit() writes the bytes
// under a temporary name beside the file and renames it over the file. A
// replaced file keeps its permissions; a symbolic link stays one, and the
// file it points to is replaced.
class OutputFile {
 public:
  explicit OutputFile(std::string path, std::span<const FileId> inputs = {});

  const std::string& path() const { return path_; }  // as given
  void commit(std::span<const uint8_t> bytes);

 private:
  std::string path_, target_;  // target_: the file written, symbolic links followed
  std::optional<struct stat> replaced_;  // the file it replaces
};

// An output folder that appears whole or not at all. The constructor checks
// at once, creating nothing, that `path` can become the folder: it is new,
// or an earlier folder that psdcomp wrote (each file in it listed by its
// manifests, none of them one of `inputs`). Files are written into a fresh
// temporary folder beside it; commit() renames that into place, replacing
// an earlier folder whole. Without a commit nothing is left.
class OutputFolder {
 public:
  explicit OutputFolder(std::string path, std::span<const FileId> inputs = {});
  ~OutputFolder();
  OutputFolder(const OutputFolder&) = delete;
  OutputFolder& operator=(const OutputFolder&) = delete;

  const std::string& path() const { return path_; }  // as given
  // `name` inside the folder, as the user will find it after the commit.
  std::string pathOf(const std::string& name) const;
  // The longest relative path of a file inside it that the file system
  // takes, both in the temporary folder and in the folder itself, and the
  // longest name of one file or folder there.
  size_t pathRoom() const { return pathRoom_; }
  size_t nameLimit() const { return nameLimit_; }

  // Writes the file `name`, a path relative to the folder whose sub-folders
  // are made as needed.
  void write(const std::string& name, std::span<const uint8_t> bytes);
  void commit();

 private:
  void checkReplaceable() const;

  std::string path_, target_;  // target_: the folder replaced, symbolic links followed
  std::string temporary_;      // made by the first write
  std::string temporaryPattern_;  // its name but for the random letters
  size_t pathRoom_ = 0, nameLimit_ = 0;
  std::vector<FileId> inputs_;
  std::optional<struct stat> replaced_;  // the folder it replaces
};

// Per-channel difference of two images of one size on premultiplied values
// (colour times alpha / 255, alpha itself), in units of one 8-bit step.
struct Difference {
  double max = 0, mean = 0;
};
Difference Compare(const Pixels& a, const Pixels& b);

}  // namespace psdcomp
