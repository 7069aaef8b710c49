#include "groups.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <set>

#include "psd/error.h"
#include "output/manifest.h"
#include "output/output.h"

namespace psdcomp {
namespace {

namespace fs = std::filesystem;

bool IsRangeText(const std::string& text) {
  if (text.empty() || text.front() == '-' || text.back() == '-') return false;
  return std::ranges::count(text, '-') <= 1 &&
         std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || c == '-'; });
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return text;
}

// Names taken in one folder of the output, compared as a case-blind file
// system compares them (ASCII letters).
class FolderNames {
 public:
  void Reserve(const std::string& name) { taken_.insert(Lower(name)); }

  // `stem`, or "stem (2)", "stem (3)", ...: the first whose STEM and
  // STEM.png are both free; takes both.
  std::string Claim(const std::string& stem) {
    int& tried = tried_[Lower(stem)];  // numbers below it are taken: many layers may share a name
    for (int n = std::max(tried, 1);; ++n) {
      tried = n;
      const std::string candidate = n == 1 ? stem : stem + " (" + std::to_string(n) + ")";
      const std::string key = Lower(candidate);
      if (taken_.contains(key) || taken_.contains(key + ".png")) continue;
      taken_.insert(key);
      taken_.insert(key + ".png");
      return candidate;
    }
  }

 private:
  std::set<std::string> taken_;
  std::map<std::string, int> tried_;
};

std::string Joined(const std::vector<std::string>& parts) {
  std::string path;
  for (const std::string& part : parts) path += (path.empty() ? "" : "/") + part;
  return path;
}

// Each record's file, and each folder's sub-folder: names claimed from the
// top of each folder down, as the editor lists them, so that the names do
// not depend on what is written.
std::vector<std::string> RecordFiles(const Document& doc, FolderNames& root) {
  std::vector<std::string> files(doc.layers.size()), folders(doc.layers.size());
  std::map<int32_t, FolderNames> inside;  // by folder record
  for (auto j = static_cast<int32_t>(doc.layers.size()) - 1; j >= 0; --j) {
    const Layer& layer = doc.layers[static_cast<size_t>(j)];
    if (layer.record.kind == PsdKind::kFolderEnd) continue;
    const int32_t parent = layer.place.parent;
    FolderNames& names = parent < 0 ? root : inside[parent];
    const std::string fallback = (layer.isFolder() ? "group " : "layer ") + std::to_string(j);
    const std::string stem = names.Claim(SafeFileName(layer.name(), fallback));
    const std::string prefix = parent < 0 ? "" : folders[static_cast<size_t>(parent)] + "/";
    files[static_cast<size_t>(j)] = prefix + stem + ".png";
    if (layer.isFolder()) folders[static_cast<size_t>(j)] = prefix + stem;
  }
  return files;
}

// The folder a --group names: by its path, else by its name when only one
// folder has it.
int32_t FindFolder(const Document& doc, const std::string& wanted) {
  std::vector<int32_t> byName;
  std::vector<std::string> paths;
  for (auto j = static_cast<int32_t>(doc.layers.size()) - 1; j >= 0; --j) {
    const Layer& layer = doc.layers[static_cast<size_t>(j)];
    if (!layer.isFolder()) continue;
    std::vector<std::string> path = doc.FolderPath(static_cast<size_t>(j));
    path.push_back(layer.name());
    if (Joined(path) == wanted) return j;
    if (layer.name() == wanted) {
      byName.push_back(j);
      paths.push_back("'" + Printable(Joined(path)) + "'");
    }
  }
  if (byName.size() == 1) return byName[0];
  if (byName.empty()) {
    throw Error(kExitBadUsage, Printable(doc.path) + ": --group '" + Printable(wanted) +
                                   "': the document has no folder of that name or path, and it is not FIRST-LAST or N");
  }
  std::string list;
  for (const std::string& path : paths) list += (list.empty() ? "" : ", ") + path;
  throw Error(kExitBadUsage, Printable(doc.path) + ": --group '" + Printable(wanted) + "': several folders have that name (" +
                                 list + "): give its path");
}

}  // namespace

GroupChoice ParseGroupChoice(const std::string& text) {
  if (IsRangeText(text)) return {ParseGroupRange(text), {}};
  return {std::nullopt, text};
}

std::string SafeFileName(const std::string& name, const std::string& fallback) {
  std::string safe;
  for (const char c : name) {
    const auto u = static_cast<unsigned char>(c);
    safe += u < 0x20 || u == 0x7F || std::string_view("/\\:*?\"<>|").find(c) != std::string_view::npos ? '_' : c;
  }
  if (safe.size() > 200) {
    size_t cut = 200;
    while (cut > 0 && (static_cast<unsigned char>(safe[cut]) & 0xC0) == 0x80) --cut;  // not inside a character
    safe.resize(cut);
  }
  while (!safe.empty() && (safe.back() == '.' || safe.back() == ' ')) safe.pop_back();
  while (!safe.empty() && safe.front() == ' ') safe.erase(0, 1);
  if (!safe.empty() && safe.front() == '.') safe[0] = '_';
  // Names that some file systems keep for devices.
  static const std::set<std::string> kDevices = {"con",  "prn",  "aux",  "nul",  "com1", "com2", "com3", "com4",
                                                 "com5", "com6", "com7", "com8", "com9", "lpt1", "lpt2", "lpt3",
                                                 "lpt4", "lpt5", "lpt6", "lpt7", "lpt8", "lpt9"};
  if (kDevices.contains(Lower(safe))) safe += "_";
  return safe.empty() ? fallback : safe;
}

GroupsPlan PlanGroups(const Document& doc, std::span<const GroupChoice> choices, GroupSelection selection) {
  GroupsPlan plan;
  FolderNames root;
  root.Reserve(std::string(kManifestFile));
  root.Reserve(std::string(kCanvasFile));
  plan.files = RecordFiles(doc, root);
  const auto count = static_cast<int32_t>(doc.layers.size());

  // A record's image; one that shows nothing only when asked for by name.
  const auto addRecord = [&](int32_t j, bool asked) {
    const Layer& layer = doc.layers[static_cast<size_t>(j)];
    const zinto::host::Rect rect = doc.ImageRect(static_cast<size_t>(j));
    const bool contents = layer.isFolder() && layer.place.first <= layer.place.last;
    const GroupRange range = contents ? GroupRange{layer.place.first, layer.place.last} : GroupRange{j, j};
    const bool shows = layer.isFolder() ? layer.place.visible && rect.width > 0 : layer.drawn();
    if (shows || asked) plan.images.push_back({{range, rect}, j, plan.files[static_cast<size_t>(j)]});
  };

  if (choices.empty()) {
    if (count == 0) return plan;  // the stored composite is the canvas
    for (int32_t j = count - 1; j >= 0; --j) {
      const bool folder = doc.layers[static_cast<size_t>(j)].isFolder();
      if (selection == GroupSelection::kAll || folder == (selection == GroupSelection::kGroupsOnly)) addRecord(j, false);
    }
    if (selection != GroupSelection::kLayersOnly) {
      plan.canvas = plan.images.size();
      plan.images.push_back({{{0, count - 1}, zinto::host::Rect{0, 0, doc.width, doc.height}}, -1, std::string(kCanvasFile)});
    }
    return plan;
  }
  for (const GroupChoice& choice : choices) {
    if (!choice.range) {
      addRecord(FindFolder(doc, choice.folder), true);
      continue;
    }
    const GroupRange& range = *choice.range;
    if (range.last >= count) {
      throw Error(kExitBadUsage, Printable(doc.path) + ": group " + std::to_string(range.first) + "-" +
                                     std::to_string(range.last) + " is outside the document's records 0-" +
                                     std::to_string(count - 1));
    }
    const std::string name = "records " + std::to_string(range.first) + "-" + std::to_string(range.last);
    plan.images.push_back({{range, std::nullopt}, -1, root.Claim(name) + ".png"});
  }
  return plan;
}

std::vector<GroupRequest> Requests(const GroupsPlan& plan) {
  std::vector<GroupRequest> requests;
  for (const PlannedImage& image : plan.images) requests.push_back(image.request);
  return requests;
}

Converted DrawGroups(const zinto::host::Runtime& runtime, const Document& doc, const GroupsPlan& plan,
                     const RunOptions& options) {
  if (plan.images.empty()) return {};
  return ConvertGroups(runtime, doc, Requests(plan), options);
}

std::vector<std::string> WriteGroups(const Document& doc, const GroupsPlan& plan, const Converted& converted,
                                     OutputFolder& folder, const std::string& prefix, const PngWriting& png) {
  ManifestFiles files;
  files.records.resize(doc.layers.size());
  std::vector<std::string> lines, names;
  std::vector<PngImage> images;
  const auto write = [&](const std::string& relative, const Pixels& pixels, zinto::host::Rect rect) {
    names.push_back(prefix + relative);
    images.push_back({rect.width, rect.height, pixels});
    char place[64];
    std::snprintf(place, sizeof place, ": %dx%d at %+d%+d", rect.width, rect.height, rect.x, rect.y);
    lines.push_back(Printable(folder.pathOf(prefix + relative)) + place);
  };
  for (size_t g = 0; g < plan.images.size(); ++g) {
    const PlannedImage& image = plan.images[g];
    const GroupImage& group = converted.groups[g];
    if (group.pixels.empty()) {
      lines.push_back(Printable(folder.pathOf(prefix + image.file)) + ": shows nothing, no file written");
      continue;
    }
    write(image.file, group.pixels, group.rect);
    if (image.record >= 0) {
      files.records[static_cast<size_t>(image.record)] = image.file;
    } else if (plan.canvas == g) {
      files.canvas = image.file;
    } else {
      files.ranges.push_back({image.request.range.first, image.request.range.last, group.rect, image.file});
    }
  }
  if (doc.layers.empty()) {
    write(std::string(kCanvasFile), doc.composite, {0, 0, doc.width, doc.height});
    files.canvas = std::string(kCanvasFile);
  }
  // Into the folder that appears whole on its commit, one file at a time.
  int64_t total = 0, done = 0;
  for (const PngImage& image : images) total += static_cast<int64_t>(image.pixels.size());
  EncodePngs(images, png.level, png.threads, [&](size_t i, Png bytes) {
    folder.write(names[i], bytes);
    done += static_cast<int64_t>(images[i].pixels.size());
    if (png.progress) png.progress(static_cast<double>(done) / static_cast<double>(std::max<int64_t>(total, 1)));
  });
  const std::string json = ManifestJson(doc, &files);
  const std::string manifest = prefix + std::string(kManifestFile);
  folder.write(manifest, {reinterpret_cast<const uint8_t*>(json.data()), json.size()});
  lines.push_back(Printable(folder.pathOf(manifest)) + ": " + std::to_string(doc.layers.size()) +
                  (doc.layers.size() == 1 ? " record" : " records"));
  return lines;
}

}  // namespace psdcomp
