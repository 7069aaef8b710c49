// Shared by the tests of psdcomp: running the tool as a user would, temporary
// folders, reading back the PNGs it wrote, and the sample documents.
#pragma once

#include <Magick++.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/resource.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "psd/document.h"
#include "support/models.h"

namespace psdcomp::test {

namespace fs = std::filesystem;

// A new empty folder, removed with everything in it at the end of the test.
class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "psdcomp-test-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const fs::path& path() const { return path_; }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

inline std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void WriteBytes(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Names in a folder, sorted.
inline std::vector<std::string> FolderContents(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::ranges::sort(names);
  return names;
}

inline nlohmann::json ReadManifest(const fs::path& folder) {
  return nlohmann::json::parse(ReadText(folder / "manifest.json"));
}

struct ToolRun {
  bool exited = false;  // false: ended by a signal
  int exitCode = -1;
  int signal = 0;       // the signal that ended it
  std::string out, err;
};

// How to start psdcomp beyond its arguments.
struct ToolSetup {
  std::string folder = {};               // its working folder; empty: this process's
  std::vector<std::string> environment = {};  // NAME=VALUE set on top of this process's
  int openFiles = 0;                     // a limit on its open files (ulimit -n); 0: this process's
  off_t fileSize = 0;  // a limit on the size of a file it writes (ulimit -f, SIGXFSZ as a shell leaves it); 0: none
};

// psdcomp running with `args`, no input, output and errors captured, until
// finish() waits for it.
class ToolProcess {
 public:
  explicit ToolProcess(const std::vector<std::string>& args, const ToolSetup& setup = {}) {
    std::vector<std::string> command = {PSDCOMP_PATH};
    command.insert(command.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : command) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment;
    for (char** variable = environ; *variable; ++variable) environment.push_back(*variable);
    environment.insert(environment.end(), setup.environment.begin(), setup.environment.end());
    std::vector<char*> envp;
    for (std::string& variable : environment) envp.push_back(variable.data());
    envp.push_back(nullptr);
    const std::string outPath = capture_ / "stdout", errPath = capture_ / "stderr";
    pid_ = fork();
    if (pid_ == 0) {
      const int in = open("/dev/null", O_RDONLY), out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644),
                err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(126);
      for (int fd = 3; fd < 1024; ++fd) close(fd);
      if (!setup.folder.empty() && chdir(setup.folder.c_str()) != 0) _exit(126);
      if (setup.openFiles > 0) {
        const rlimit limit{rlim_t(setup.openFiles), rlim_t(setup.openFiles)};
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(126);
      }
      if (setup.fileSize > 0) {
        const rlimit limit{rlim_t(setup.fileSize), rlim_t(setup.fileSize)};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
        signal(SIGXFSZ, SIG_DFL);  // a write past the limit ends the process unless psdcomp sees to it
      }
      execve(PSDCOMP_PATH, argv.data(), envp.data());
      _exit(127);
    }
  }
  ~ToolProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      finish();
    }
  }
  ToolProcess(const ToolProcess&) = delete;
  ToolProcess& operator=(const ToolProcess&) = delete;

  pid_t pid() const { return pid_; }
  std::string errorsSoFar() const { return ReadText(capture_ / "stderr"); }

  ToolRun finish() {
    ToolRun run;
    int status = 0;
    if (pid_ > 0 && waitpid(pid_, &status, 0) == pid_) {
      run.exited = WIFEXITED(status);
      run.exitCode = run.exited ? WEXITSTATUS(status) : -1;
      run.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    }
    pid_ = -1;
    run.out = ReadText(capture_ / "stdout");
    run.err = ReadText(capture_ / "stderr");
    return run;
  }

 private:
  TempFolder capture_;
  pid_t pid_ = -1;
};

// Runs psdcomp with `args` to its end.
inline ToolRun RunTool(const std::vector<std::string>& args, const ToolSetup& setup = {}) {
  return ToolProcess(args, setup).finish();
}

struct Image {
  int32_t width = 0, height = 0;
  Pixels pixels;
};

inline Image ExportImage(Magick::Image& image) {
  Image result{static_cast<int32_t>(image.columns()), static_cast<int32_t>(image.rows()), {}};
  result.pixels.resize(image.columns() * image.rows());
  image.write(0, 0, image.columns(), image.rows(), "RGBA", Magick::CharPixel, result.pixels.data());
  return result;
}

inline Image ReadPng(const fs::path& path) {
  Magick::Image image;
  image.read(path.string());
  return ExportImage(image);
}

inline fs::path SamplePath(const std::string& name) { return fs::path(SAMPLES_DIR) / name; }

inline std::vector<std::string> SampleNames() {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(SAMPLES_DIR)) {
    if (entry.path().extension() == ".psd") names.push_back(entry.path().filename().string());
  }
  std::ranges::sort(names);
  return names;
}

// The document's laid layers as the plain models take them, in document
// order.
inline std::vector<zinto::model::Layer> ModelLayers(const Document& doc) {
  std::vector<zinto::model::Layer> layers;
  for (const Layer& layer : doc.layers) {
    if (layer.pixels.empty()) continue;
    layers.push_back({layer.pixels, {layer.rect.x, layer.rect.y, layer.rect.width, layer.rect.height}});
  }
  return layers;
}

// The layers as the group job takes them from the importer, as its plain
// model takes them: the top layer first, rows bottom-up, a layer without
// pixels marked absent.
inline std::vector<zinto::model::Layer> JobLayers(const Document& doc) {
  std::vector<zinto::model::Layer> layers;
  for (auto layer = doc.layers.rbegin(); layer != doc.layers.rend(); ++layer) {
    zinto::model::Layer flipped{{}, {layer->rect.x, layer->rect.y, layer->rect.width, layer->rect.height}};
    for (int32_t row = layer->rect.height - 1; row >= 0; --row) {
      const auto begin = layer->pixels.begin() + ptrdiff_t{row} * layer->rect.width;
      flipped.pixels.insert(flipped.pixels.end(), begin, begin + layer->rect.width);
    }
    flipped.present = !flipped.pixels.empty();
    layers.push_back(std::move(flipped));
  }
  return layers;
}

// The smallest rectangle holding every layer first .. last that has pixels.
inline zinto::model::Rect UnionRect(const Document& doc, int32_t first, int32_t last) {
  int32_t left = INT32_MAX, top = INT32_MAX, right = INT32_MIN, bottom = INT32_MIN;
  for (int32_t j = first; j <= last; ++j) {
    const zinto::host::Rect& r = doc.layers[static_cast<size_t>(j)].rect;
    if (doc.layers[static_cast<size_t>(j)].pixels.empty() || r.width <= 0 || r.height <= 0) continue;
    left = std::min(left, r.x), top = std::min(top, r.y);
    right = std::max(right, r.x + r.width), bottom = std::max(bottom, r.y + r.height);
  }
  return {left, top, right - left, bottom - top};
}

// Equal pixels, or the count of differing ones and the first of them.
inline testing::AssertionResult SamePixels(const Pixels& actual, const Pixels& expected) {
  if (actual.size() != expected.size()) {
    return testing::AssertionFailure() << actual.size() << " pixels, expected " << expected.size();
  }
  size_t first = actual.size(), count = 0;
  for (size_t i = 0; i < actual.size(); ++i) {
    if (actual[i] != expected[i]) {
      first = std::min(first, i);
      ++count;
    }
  }
  if (count == 0) return testing::AssertionSuccess();
  char values[64];
  std::snprintf(values, sizeof values, "is %08x and should be %08x", actual[first], expected[first]);
  return testing::AssertionFailure() << count << " pixels differ; the first, pixel " << first << ", " << values;
}

}  // namespace psdcomp::test
