// Shared by the tests of psdcomp: running the tool as a user would, temporary
// folders, reading back the PNGs it wrote, and the sample documents.
#pragma once

#include <Magick++.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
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

struct ToolRun {
  bool exited = false;  // false: ended by a signal
  int exitCode = -1;
  std::string out, err;
};

// Runs psdcomp with `args`, no input, output and errors captured.
inline ToolRun RunTool(const std::vector<std::string>& args) {
  TempFolder capture;
  const std::string outPath = capture / "stdout", errPath = capture / "stderr";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<std::string> command = {PSDCOMP_PATH};
  command.insert(command.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& arg : command) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ToolRun run;
  if (posix_spawn(&pid, PSDCOMP_PATH, &actions, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    run.exited = WIFEXITED(status);
    run.exitCode = run.exited ? WEXITSTATUS(status) : -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  run.out = ReadText(outPath);
  run.err = ReadText(errPath);
  return run;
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

// The document's layers as the plain models take them, in document order.
inline std::vector<zinto::model::Layer> ModelLayers(const Document& doc) {
  std::vector<zinto::model::Layer> layers;
  for (const Layer& layer : doc.layers) {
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
    if (r.width <= 0 || r.height <= 0) continue;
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
