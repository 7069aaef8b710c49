#include "output/output.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <random>
#include <set>

#include "atlas.h"
#include "groups.h"
#include "psd/error.h"
#include "temporary.h"

namespace psdcomp {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void Refuse(const std::string& path, const std::string& what, const std::string& reason) {
  throw Error(kExitBadInput, Printable(path) + ": " + what + ": " + reason);
}

std::string FolderOf(const std::string& path) {
  const fs::path parent = fs::path(path).parent_path();
  return parent.empty() ? "." : parent.string();
}

// The longest file name, and path, that the file system holding `folder`
// takes.
struct NameLimits {
  size_t name = 255, path = 4095;
};
NameLimits LimitsAt(const std::string& folder) {
  NameLimits limits;
  if (const long name = pathconf(folder.c_str(), _PC_NAME_MAX); name > 0) limits.name = static_cast<size_t>(name);
  if (const long path = pathconf(folder.c_str(), _PC_PATH_MAX); path > 1) limits.path = static_cast<size_t>(path) - 1;
  return limits;
}

// `text` cut to at most `size` bytes, not inside a UTF-8 character.
std::string CutUtf8(std::string text, size_t size) {
  if (text.size() <= size) return text;
  while (size > 0 && (static_cast<unsigned char>(text[size]) & 0xC0) == 0x80) --size;
  text.resize(size);
  return text;
}

constexpr size_t kRandomLetters = 6;
// Where a replaced folder is moved aside when the file system cannot
// exchange two folders at once: the temporary name and this.
constexpr std::string_view kOldSuffix = "-old";

// The temporary name beside `name` in `folder`: ".NAME." and random
// letters, NAME cut so that the whole, and `extra` bytes more, fit in a
// file name of at most `room` bytes.
std::string TemporaryPattern(const std::string& folder, const std::string& name, size_t extra, size_t room) {
  const size_t fixed = 2 + kRandomLetters + extra;
  return folder + "/." + CutUtf8(name, room > fixed ? room - fixed : 0) + ".";
}

// Makes `pattern` + random letters through `make` (which returns 0 or an
// errno), trying other names while one exists; returns the name made.
std::string MakeUnique(const std::string& pattern, const std::function<int(const std::string&)>& make, int& error) {
  static std::mt19937_64 random(std::random_device{}() ^ static_cast<uint64_t>(getpid()));
  constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = pattern;
    for (size_t i = 0; i < kRandomLetters; ++i) name += kLetters[random() % kLetters.size()];
    error = make(name);
    if (error == 0) return name;
    if (error != EEXIST) break;
  }
  return {};
}

int WriteAll(int fd, std::span<const uint8_t> bytes) {
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n >= 0)
      done += static_cast<size_t>(n);
    else if (errno != EINTR)
      return errno;
  }
  return fsync(fd) != 0 ? errno : 0;
}

// The path with symbolic links followed, when `path` is one; throws when it
// leads nowhere.
std::string FollowLink(const std::string& path, const std::string& what, const char* missing) {
  struct stat link {};
  if (lstat(path.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) return path;
  std::error_code error;
  const fs::path target = fs::canonical(path, error);
  if (error) Refuse(path, what, missing);
  return target.string();
}

}  // namespace

std::optional<FileId> IdOf(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return std::nullopt;
  return FileId{info.st_dev, info.st_ino};
}

OutputFile::OutputFile(std::string path, std::span<const FileId> inputs) : path_(std::move(path)) {
  constexpr const char* kWhat = "cannot write";
  if (path_.empty()) throw Error(kExitBadInput, "cannot write to an empty output path");
  target_ = FollowLink(path_, kWhat, "it is a symbolic link to a missing file");
  struct stat info {};
  if (stat(target_.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) Refuse(path_, kWhat, "it is a folder");
    if (!S_ISREG(info.st_mode)) Refuse(path_, kWhat, "it is not a regular file");
    if (std::ranges::find(inputs, FileId{info.st_dev, info.st_ino}) != inputs.end()) {
      Refuse(path_, kWhat, "it is the input document");
    }
    replaced_ = info;
  } else if (errno != ENOENT) {
    Refuse(path_, kWhat, std::strerror(errno));
  } else if (path_.ends_with('/')) {
    Refuse(path_, kWhat, "a path ending in '/' names a folder, and there is none");
  }
  const std::string folder = FolderOf(target_);
  if (stat(folder.c_str(), &info) != 0) {
    Refuse(path_, kWhat, errno == ENOENT ? "its folder " + Printable(folder) + " does not exist" : std::strerror(errno));
  }
  if (!S_ISDIR(info.st_mode)) Refuse(path_, kWhat, Printable(folder) + " is not a folder");
  if (access(folder.c_str(), W_OK | X_OK) != 0) Refuse(path_, kWhat, std::strerror(errno));
}

void OutputFile::commit(std::span<const uint8_t> bytes) {
  const std::string folder = FolderOf(target_);
  const std::string pattern = TemporaryPattern(folder, fs::path(target_).filename().string(), 0, LimitsAt(folder).name);
  int fd = -1, error = 0;
  std::string temporary;
  {
    std::unique_lock lock = LockTemporaries();
    const auto create = [&fd](const std::string& name) {
      fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      return fd < 0 ? errno : 0;
    };
    temporary = MakeUnique(pattern, create, error);
    if (temporary.empty()) Refuse(path_, "cannot write", std::strerror(error));
    RegisterTemporary(temporary);
  }
  if (replaced_) {
    if (fchown(fd, replaced_->st_uid, replaced_->st_gid) != 0) {
    }  // only a privileged user may give a file away
    fchmod(fd, replaced_->st_mode & 07777);
  }
  error = WriteAll(fd, bytes);
  if (close(fd) != 0 && error == 0) error = errno;
  std::unique_lock lock = LockTemporaries();
  if (error == 0 && rename(temporary.c_str(), target_.c_str()) != 0) error = errno;
  if (error != 0) unlink(temporary.c_str());
  ForgetTemporary(temporary);
  if (error != 0) Refuse(path_, "cannot write", std::strerror(error));
}

OutputFolder::OutputFolder(std::string path, std::span<const FileId> inputs)
    : path_(std::move(path)), inputs_(inputs.begin(), inputs.end()) {
  constexpr const char* kWhat = "cannot make the folder";
  if (path_.empty()) throw Error(kExitBadInput, "cannot make a folder at an empty output path");
  std::string trimmed = path_;
  while (trimmed.size() > 1 && trimmed.ends_with('/')) trimmed.pop_back();
  target_ = FollowLink(trimmed, kWhat, "it is a symbolic link to a missing folder");
  std::error_code error;
  target_ = fs::absolute(target_, error).lexically_normal().string();
  while (target_.size() > 1 && target_.ends_with('/')) target_.pop_back();
  if (target_ == "/") Refuse(path_, kWhat, "it is the root folder");
  // Missing folders above it are made by the first write: the nearest one
  // that exists must be a folder we may write in.
  fs::path above = fs::path(target_).parent_path();
  struct stat info {};
  int found = 0;
  while ((found = stat(above.c_str(), &info)) != 0 && errno == ENOENT && above.has_relative_path()) {
    above = above.parent_path();
  }
  const int aboveError = found != 0 ? errno : 0;
  // The files' names must fit in paths below the temporary folder and
  // below the folder itself.
  const NameLimits limits = LimitsAt(above.string());
  temporaryPattern_ = TemporaryPattern(fs::path(target_).parent_path().string(), fs::path(target_).filename().string(),
                                       kOldSuffix.size(), limits.name);
  nameLimit_ = limits.name;
  const size_t longest = std::max(temporaryPattern_.size() + kRandomLetters, target_.size()) + 1;
  pathRoom_ = limits.path > longest ? limits.path - longest : 0;
  if (stat(target_.c_str(), &info) == 0) {
    if (!S_ISDIR(info.st_mode)) Refuse(path_, kWhat, "it is a file");
    replaced_ = info;
    checkReplaceable();
    return;
  }
  if (errno != ENOENT) Refuse(path_, kWhat, std::strerror(errno));
  if (aboveError != 0) Refuse(path_, kWhat, std::strerror(aboveError));
  if (stat(above.c_str(), &info) != 0) Refuse(path_, kWhat, std::strerror(errno));
  if (!S_ISDIR(info.st_mode)) Refuse(path_, kWhat, Printable(above.string()) + " is not a folder");
  if (access(above.c_str(), W_OK | X_OK) != 0) Refuse(path_, kWhat, std::strerror(errno));
}

OutputFolder::~OutputFolder() {
  if (temporary_.empty()) return;
  std::unique_lock lock = LockTemporaries();
  RemoveTree(temporary_);
  ForgetTemporary(temporary_);
}

std::string OutputFolder::pathOf(const std::string& name) const { return (fs::path(path_) / name).string(); }

namespace {

// Manifests larger than this are not read: no tree psdcomp writes comes
// near it.
constexpr uintmax_t kMaxManifestBytes = uintmax_t{1} << 28;

// The manifest `name` below `root` as a JSON object; nothing when it is
// missing, too large or not one.
std::optional<nlohmann::json> ReadManifest(const fs::path& root, const std::string& name) {
  std::error_code error;
  const fs::path path = root / name;
  if (!fs::is_regular_file(fs::symlink_status(path, error)) || fs::file_size(path, error) > kMaxManifestBytes || error) {
    return std::nullopt;
  }
  std::ifstream in(path, std::ios::binary);
  nlohmann::json json = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
  if (!json.is_object()) return std::nullopt;
  return json;
}

// Adds to `claimed` the files that `folder` + "manifest.json" (folder
// empty, or ending in '/') lists, relative to `root`: a groups manifest's
// images, or a demo's flattened images and groups folders, each of those
// by its own manifest; the manifests read go into `manifests`.
void ClaimFiles(const fs::path& root, const std::string& folder, std::set<std::string>& claimed,
                std::set<std::string>& manifests, int depth = 0) {
  const std::string manifest = folder + std::string(kManifestFile);
  const std::optional<nlohmann::json> read = depth > 1 ? std::nullopt : ReadManifest(root, manifest);
  if (!read) return;
  const nlohmann::json& json = *read;
  manifests.insert(manifest);
  const auto claim = [&](const nlohmann::json& file) {
    if (file.is_string()) claimed.insert(folder + file.get<std::string>());
  };
  const auto each = [&](const char* key, const auto& take) {
    if (const auto list = json.find(key); list != json.end() && list->is_array()) {
      for (const nlohmann::json& entry : *list) {
        if (entry.is_object()) take(entry);
      }
    }
  };
  if (const auto canvas = json.find("canvas"); canvas != json.end()) claim(*canvas);
  each("layers", [&](const nlohmann::json& entry) { claim(entry.value("file", nlohmann::json())); });
  each("ranges", [&](const nlohmann::json& entry) { claim(entry.value("file", nlohmann::json())); });
  each("documents", [&](const nlohmann::json& entry) {
    claim(entry.value("flatten", nlohmann::json()));
    const nlohmann::json groups = entry.value("groups", nlohmann::json());
    if (groups.is_string()) ClaimFiles(root, folder + groups.get<std::string>() + "/", claimed, manifests, depth + 1);
  });
}

// Adds to `claimed` the pages and sprite sheets that an atlas's manifest
// at the top of `root` lists.
void ClaimAtlas(const fs::path& root, std::set<std::string>& claimed, std::set<std::string>& manifests) {
  const std::optional<nlohmann::json> json = ReadManifest(root, std::string(kAtlasManifestFile));
  if (!json) return;
  manifests.insert(std::string(kAtlasManifestFile));
  const auto pages = json->find("pages");
  if (pages == json->end() || !pages->is_array()) return;
  for (const nlohmann::json& page : *pages) {
    for (const char* key : {"image", "data"}) {
      if (page.is_object() && page.contains(key) && page[key].is_string()) claimed.insert(page[key].get<std::string>());
    }
  }
}

}  // namespace

// An earlier folder is replaced only when it is provably one that psdcomp
// wrote: every file in it is one its manifests list, so that a mistyped -o
// never takes other work with it.
void OutputFolder::checkReplaceable() const {
  std::set<std::string> claimed, manifests;
  ClaimFiles(target_, "", claimed, manifests);
  ClaimAtlas(target_, claimed, manifests);
  std::error_code error;
  for (fs::recursive_directory_iterator entry(target_, error), end; !error && entry != end; entry.increment(error)) {
    const std::string name = entry->path().lexically_relative(target_).string();
    const fs::file_status status = entry->symlink_status(error);
    if (fs::is_directory(status)) continue;
    const std::optional<FileId> id = IdOf(entry->path().string());
    if (id && std::ranges::find(inputs_, *id) != inputs_.end()) {
      Refuse(path_, "cannot replace the folder", "it holds the input document (" + Printable(name) + ")");
    }
    if (!fs::is_regular_file(status) || (!claimed.contains(name) && !manifests.contains(name))) {
      Refuse(path_, "cannot replace the folder",
             "it holds " + Printable(name) + ", which psdcomp did not write (choose another folder or empty it)");
    }
  }
  if (error) Refuse(path_, "cannot replace the folder", error.message());
}

void OutputFolder::write(const std::string& name, std::span<const uint8_t> bytes) {
  if (temporary_.empty()) {
    const fs::path parent = fs::path(target_).parent_path();
    std::error_code made;
    fs::create_directories(parent, made);
    if (made) Refuse(path_, "cannot make the folder", made.message());
    int error = 0;
    std::unique_lock lock = LockTemporaries();
    temporary_ = MakeUnique(temporaryPattern_, [](const std::string& folder) { return mkdir(folder.c_str(), 0777) == 0 ? 0 : errno; },
                            error);
    if (temporary_.empty()) Refuse(path_, "cannot make the folder", std::strerror(error));
    RegisterTemporary(temporary_);
    lock.unlock();
    if (replaced_) {  // the folder keeps its permissions and, where allowed, its owner
      if (chown(temporary_.c_str(), replaced_->st_uid, replaced_->st_gid) != 0) {
      }
      chmod(temporary_.c_str(), replaced_->st_mode & 07777);
    }
  }
  if (name.empty()) return;
  const fs::path file = fs::path(temporary_) / name;
  std::error_code made;
  int fd = -1;
  {
    // Made under the lock: an interrupt that holds it removes the folder
    // while nothing new appears in it.
    std::unique_lock lock = LockTemporaries();
    fs::create_directories(file.parent_path(), made);
    if (!made) fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  }
  int error = made ? made.value() : fd < 0 ? errno : WriteAll(fd, bytes);
  if (fd >= 0 && close(fd) != 0 && error == 0) error = errno;
  if (error != 0) Refuse(pathOf(name), "cannot write", std::strerror(error));
}

void OutputFolder::commit() {
  write("", {});  // an empty folder is a result too
  struct stat info {};
  const bool replacing = lstat(target_.c_str(), &info) == 0;
  if (replacing) checkReplaceable();
  std::unique_lock lock = LockTemporaries();
  int error = 0;
  if (!replacing) {
    if (rename(temporary_.c_str(), target_.c_str()) != 0) error = errno;
  } else if (renameat2(AT_FDCWD, temporary_.c_str(), AT_FDCWD, target_.c_str(), RENAME_EXCHANGE) != 0) {
    // No atomic exchange on this file system: move the old folder aside
    // first, under a name that the interrupt removes.
    const std::string old = temporary_ + std::string(kOldSuffix);
    RegisterTemporary(old);
    if (rename(target_.c_str(), old.c_str()) != 0) {
      error = errno;
    } else if (rename(temporary_.c_str(), target_.c_str()) != 0) {
      error = errno;
      rename(old.c_str(), target_.c_str());
    } else {
      RemoveTree(old);
    }
    ForgetTemporary(old);
  }
  // After an exchange the temporary name holds the old folder.
  if (error == 0 && !replacing) {
    ForgetTemporary(temporary_);
  } else {
    lock.unlock();
    RemoveTree(temporary_);
    lock.lock();
    ForgetTemporary(temporary_);
  }
  temporary_.clear();
  if (error != 0) Refuse(path_, "cannot make the folder", std::strerror(error));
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
