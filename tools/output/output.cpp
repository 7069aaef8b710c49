#include "output/output.h"

#include <Magick++.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>

#include "error.h"

namespace psdcomp {

OutputFile::OutputFile(std::string path) : path_(std::move(path)) {
  const std::filesystem::path target(path_);
  struct stat info {};
  if (!target.has_filename() || (stat(path_.c_str(), &info) == 0 && S_ISDIR(info.st_mode))) {
    throw Error(kExitBadInput, path_ + ": cannot write: it is a folder");
  }
  const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
  temporary_ = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
  fd_ = mkstemp(temporary_.data());
  if (fd_ < 0) {
    const int error = errno;
    temporary_.clear();
    throw Error(kExitBadInput, path_ + ": cannot write: " + std::strerror(error));
  }
  const mode_t mask = umask(0);  // files get the permissions any new file would get
  umask(mask);
  fchmod(fd_, 0666 & ~mask);
}

OutputFile::~OutputFile() {
  if (fd_ >= 0) close(fd_);
  if (!temporary_.empty()) unlink(temporary_.c_str());
}

void OutputFile::commit(const std::vector<uint8_t>& bytes) {
  int error = 0;
  for (size_t done = 0; error == 0 && done < bytes.size();) {
    const ssize_t n = write(fd_, bytes.data() + done, bytes.size() - done);
    if (n >= 0)
      done += static_cast<size_t>(n);
    else if (errno != EINTR)
      error = errno;
  }
  if (error == 0 && fsync(fd_) != 0) error = errno;
  if (close(fd_) != 0 && error == 0) error = errno;
  fd_ = -1;
  if (error == 0 && rename(temporary_.c_str(), path_.c_str()) != 0) error = errno;
  if (error != 0) throw Error(kExitBadInput, path_ + ": cannot write: " + std::strerror(error));
  temporary_.clear();
}

std::vector<uint8_t> EncodePng(int32_t width, int32_t height, const Pixels& pixels) {
  try {
    Magick::Image image(static_cast<size_t>(width), static_cast<size_t>(height), "RGBA", Magick::CharPixel,
                        pixels.data());
    image.depth(8);
    image.defineValue("png", "exclude-chunks", "date,time");  // the same pixels give the same file
    Magick::Blob blob;
    image.write(&blob, "PNG32");
    const auto* data = static_cast<const uint8_t*>(blob.data());
    return {data, data + blob.length()};
  } catch (const Magick::Exception& exception) {
    throw Error(kExitBadInput, std::string("cannot encode a PNG: ") + exception.what());
  }
}

void MakeFolder(const std::string& path) {
  std::error_code error;
  std::filesystem::create_directories(path, error);
  if (!error && !std::filesystem::is_directory(path, error)) error = std::make_error_code(std::errc::not_a_directory);
  if (error) throw Error(kExitBadInput, path + ": cannot make the folder: " + error.message());
}

Difference Compare(const Pixels& a, const Pixels& b) {
  Difference difference;
  double sum = 0;
  const size_t count = std::min(a.size(), b.size());
  for (size_t i = 0; i < count; ++i) {
    const double alphaA = a[i] >> 24, alphaB = b[i] >> 24;
    for (int shift = 0; shift < 24; shift += 8) {
      const double d = std::abs(((a[i] >> shift) & 0xFF) * alphaA - ((b[i] >> shift) & 0xFF) * alphaB) / 255.0;
      difference.max = std::max(difference.max, d);
      sum += d;
    }
    difference.max = std::max(difference.max, std::abs(alphaA - alphaB));
    sum += std::abs(alphaA - alphaB);
  }
  if (count > 0) difference.mean = sum / static_cast<double>(4 * count);
  return difference;
}

}  // namespace psdcomp
