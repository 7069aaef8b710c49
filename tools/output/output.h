// Writing results: PNG files that appear whole or not at all, and the
// difference between two images.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "psd/document.h"

namespace psdcomp {

// An output file that is first written under a temporary name in the same
// folder and renamed over `path` by commit(); without a commit nothing is
// left behind. Opening it fails at once when `path` cannot be written.
class OutputFile {
 public:
  explicit OutputFile(std::string path);
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  const std::string& path() const { return path_; }
  void commit(const std::vector<uint8_t>& bytes);

 private:
  std::string path_, temporary_;
  int fd_ = -1;
};

// An 8-bit RGBA PNG of `pixels`.
std::vector<uint8_t> EncodePng(int32_t width, int32_t height, const Pixels& pixels);

// Makes `path` a folder, with its parents; throws Error when it cannot.
void MakeFolder(const std::string& path);

// Per-channel difference of two images of one size on premultiplied values
// (colour times alpha / 255, alpha itself), in units of one 8-bit step.
struct Difference {
  double max = 0, mean = 0;
};
Difference Compare(const Pixels& a, const Pixels& b);

}  // namespace psdcomp
