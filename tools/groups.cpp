#include "groups.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <set>

#include "psd/error.h"
#include "render/render.h"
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

// The shortest a name may be cut to so that a deep tree's files fit in the
// file system's paths: room for a few characters and " (32768)".
constexpr int64_t kShortestName = 12;

// `name` (a SafeFileName) cut to at most `size` bytes, not inside a
// character, without the trailing dots and spaces a cut may leave; its
// first character stays, so it is never empty.
std::string Shortened(std::string name, size_t size) {
  if (name.size() <= size) return name;
  while (size > 1 && (static_cast<unsigned char>(name[size]) & 0xC0) == 0x80) --size;
  name.resize(std::max<size_t>(size, 1));
  while (name.size() > 1 && (name.back() == '.' || name.back() == ' ')) name.pop_back();
  return name;
}

// Names taken in one folder of the output, compared as a case-blind file
// system compares them (ASCII letters).
class FolderNames {
 public:
  void Reserve(const std::string& name) { taken_.insert(Lower(name)); }

  // `stem`, or "stem (2)", "stem (3)", ...: the first whose STEM and
  // STEM.png are both free, of at most `size` bytes (the stem cut to fit);
  // takes both.
  std::string Claim(const std::string& stem, size_t size) {
    int& tried = tried_[Lower(stem)];  // numbers below it are taken: many layers may share a name
    for (int n = std::max(tried, 1);; ++n) {
      tried = n;
      const std::string suffix = n == 1 ? "" : " (" + std::to_string(n) + ")";
      const std::string candidate = Shortened(stem, size > suffix.size() ? size - suffix.size() : 1) + suffix;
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
// not depend on what is written. Every file's path fits in `room`: where
// the folders nest too deep for whole names, the deepest are shortened,
// each folder leaving room for the folders below it; a tree too deep for
// even short names is refused.
std::vector<std::string> RecordFiles(const Document& doc, FolderNames& root, const PathRoom& room) {
  const size_t count = doc.layers.size();
  std::vector<std::string> files(count), folders(count);
  // Per folder, how many levels of folders lie inside it: its contents lie
  // below it, so each is counted before the folder holding it.
  std::vector<int64_t> below(count, 0);
  for (size_t j = 0; j < count; ++j) {
    const int32_t parent = doc.layers[j].place.parent;
    if (doc.layers[j].isFolder() && parent >= 0) {
      below[static_cast<size_t>(parent)] = std::max(below[static_cast<size_t>(parent)], below[j] + 1);
    }
  }
  constexpr int64_t kPng = 4;  // ".png"
  const auto path = static_cast<int64_t>(room.path), name = static_cast<int64_t>(room.name) - kPng;
  std::map<int32_t, FolderNames> inside;  // by folder record
  for (auto j = static_cast<int32_t>(count) - 1; j >= 0; --j) {
    const Layer& layer = doc.layers[static_cast<size_t>(j)];
    if (layer.record.kind == PsdKind::kFolderEnd) continue;
    const int32_t parent = layer.place.parent;
    const std::string prefix = parent < 0 ? "" : folders[static_cast<size_t>(parent)] + "/";
    // The name's room: the path's, less the folders above, and for a folder
    // the shortest names of the folders below it and of a file in the
    // deepest.
    int64_t size = path - static_cast<int64_t>(prefix.size()) - kPng;
    if (layer.isFolder()) size -= below[static_cast<size_t>(j)] * (kShortestName + 1) + 1 + kShortestName;
    size = std::min(size, name);
    if (size < kShortestName) {
      const int64_t levels = below[static_cast<size_t>(j)];
      throw Error(kExitBadInput, doc.LayerName(static_cast<size_t>(j)) +
                                     (layer.isFolder() && levels > 0 ? " holds folders " + std::to_string(levels) + " levels deep"
                                                                     : " lies " + std::to_string(layer.place.depth) +
                                                                           " folders deep") +
                                     ": too deep for the file names and paths of the output folder (at most " +
                                     std::to_string(room.path) + " bytes below it)");
    }
    FolderNames& names = parent < 0 ? root : inside[parent];
    const std::string fallback = (layer.isFolder() ? "group " : "layer ") + std::to_string(j);
    const std::string stem = names.Claim(SafeFileName(layer.name(), fallback), static_cast<size_t>(size));
    files[static_cast<size_t>(j)] = prefix + stem + ".png";
    if (layer.isFolder()) folders[static_cast<size_t>(j)] = prefix + stem;
  }
  return files;
}

// A folder record for messages: "record 3 'b' in 'a'".
std::string Described(const Document& doc, int32_t j) {
  std::string text = "record " + std::to_string(j) + " '" + doc.layers[static_cast<size_t>(j)].name() + "'";
  for (int32_t up = doc.layers[static_cast<size_t>(j)].place.parent; up >= 0;
       up = doc.layers[static_cast<size_t>(up)].place.parent) {
    text += " in '" + doc.layers[static_cast<size_t>(up)].name() + "'";
  }
  return text;
}

// The folder a --group names: by its path, else by its name when only one
// folder has it. Names may hold '/' too, so that one path may name several
// folders: each is told with its record number, which names it alone.
int32_t FindFolder(const Document& doc, const std::string& wanted) {
  std::vector<int32_t> byPath, byName;
  for (auto j = static_cast<int32_t>(doc.layers.size()) - 1; j >= 0; --j) {
    const Layer& layer = doc.layers[static_cast<size_t>(j)];
    if (!layer.isFolder()) continue;
    std::vector<std::string> path = doc.FolderPath(static_cast<size_t>(j));
    path.push_back(layer.name());
    if (Joined(path) == wanted) byPath.push_back(j);
    if (layer.name() == wanted) byName.push_back(j);
  }
  const std::vector<int32_t>& found = byPath.empty() ? byName : byPath;
  if (found.size() == 1) return found[0];
  const std::string choice = doc.path + ": --group '" + wanted + "': ";
  if (found.empty()) {
    throw Error(kExitBadUsage,
                choice + "the document has no folder of that name or path, and it is not FIRST-LAST or N");
  }
  std::string list;
  for (const int32_t j : found) list += (list.empty() ? "" : ", ") + Described(doc, j);
  throw Error(kExitBadUsage, choice + std::to_string(found.size()) + " folders have that " +
                                 (byPath.empty() ? "name" : "path") + " (" + list +
                                 "): give the folder's record number instead");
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

GroupsPlan PlanGroups(const Document& doc, std::span<const GroupChoice> choices, GroupSelection selection,
                      const PathRoom& room) {
  GroupsPlan plan;
  FolderNames root;
  root.Reserve(std::string(kManifestFile));
  root.Reserve(std::string(kCanvasFile));
  plan.files = RecordFiles(doc, root, room);
  const auto count = static_cast<int32_t>(doc.layers.size());

  // A record's image; one that shows nothing only when asked for by name.
  // Only an image to draw is bounded by 32-bit pixel indexing.
  const auto addRecord = [&](int32_t j, bool asked) {
    const Layer& layer = doc.layers[static_cast<size_t>(j)];
    const bool contents = layer.isFolder() && layer.place.first <= layer.place.last;
    const GroupRange range = contents ? GroupRange{layer.place.first, layer.place.last} : GroupRange{j, j};
    const bool shows = layer.isFolder() ? layer.place.visible && doc.ImageBounds(static_cast<size_t>(j)).width > 0
                                        : layer.drawn();
    if (shows || asked) {
      plan.images.push_back({{range, doc.ImageRect(static_cast<size_t>(j))}, j, plan.files[static_cast<size_t>(j)]});
    }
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
  // Each choice is one image: a folder (by its name, its path, or its
  // record number alone) or a range of records. Two that name one image
  // are refused, as an option given twice is.
  std::map<std::pair<int32_t, int32_t>, std::string> chosen;  // folder record (as j, j) or range, and its spelling
  for (const GroupChoice& choice : choices) {
    const std::string spelling =
        choice.range ? std::to_string(choice.range->first) +
                           (choice.range->last > choice.range->first ? "-" + std::to_string(choice.range->last) : "")
                     : choice.folder;
    if (choice.range && choice.range->last >= count) {
      throw Error(kExitBadUsage, doc.path + ": group " + std::to_string(choice.range->first) + "-" +
                                     std::to_string(choice.range->last) + " is outside the document's records 0-" +
                                     std::to_string(count - 1));
    }
    const bool folder =
        !choice.range || (choice.range->first == choice.range->last &&
                          doc.layers[static_cast<size_t>(choice.range->first)].isFolder());
    const int32_t record = !choice.range ? FindFolder(doc, choice.folder) : choice.range->first;
    const std::pair<int32_t, int32_t> key = folder ? std::pair{record, record} : std::pair{choice.range->first, choice.range->last};
    if (const auto [at, added] = chosen.try_emplace(key, spelling); !added) {
      throw Error(kExitBadUsage, doc.path + ": --group '" + at->second + "' and --group '" + spelling + "' name the same " +
                                     (folder ? "folder" : "records") + ": give each image once");
    }
    if (folder) {
      addRecord(record, true);
      continue;
    }
    const GroupRange& range = *choice.range;
    const std::string name = "records " + std::to_string(range.first) + "-" + std::to_string(range.last);
    plan.images.push_back({{range, std::nullopt}, -1, root.Claim(name, room.name - 4) + ".png"});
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
  std::vector<int32_t> records;
  std::vector<GroupRequest> ranges;
  const auto drawn = [&](const PlannedImage& image) {
    return image.record >= 0 || plan.canvas == static_cast<size_t>(&image - plan.images.data());
  };
  for (const PlannedImage& image : plan.images) {
    if (drawn(image)) {
      records.push_back(image.record);
    } else {
      ranges.push_back(image.request);
    }
  }
  std::vector<Rendered> rendered = RenderRecords(
      runtime, doc, records, {.threads = options.threads, .progress = options.progress, .budget = options.budget});
  Converted converted =
      ranges.empty() ? Converted{} : ConvertGroups(runtime, doc, ranges, {.threads = options.threads, .budget = options.budget});
  std::vector<GroupImage> images;
  size_t nextRecord = 0, nextRange = 0;
  for (const PlannedImage& image : plan.images) {
    if (drawn(image)) {
      Rendered& r = rendered[nextRecord++];
      images.push_back({image.request.range, r.rect, std::move(r.pixels), r.shared});
      converted.memory.Absorb(std::move(r.memory));
      converted.stats.seconds += r.stats.librarySeconds;
      converted.stats.blendedPixels += r.stats.libraryPixels;
      converted.stats.workers = std::max(converted.stats.workers, r.stats.workers);
    } else {
      images.push_back(std::move(converted.groups[nextRange++]));
    }
  }
  converted.groups = std::move(images);
  return converted;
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
    if (group.image().empty()) {
      lines.push_back(Printable(folder.pathOf(prefix + image.file)) + ": shows nothing, no file written");
      continue;
    }
    write(image.file, group.image(), group.rect);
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
  // Into the folder that appears whole on its commit, one file at a time;
  // each encoder holds one PNG at a time, at worst of the largest images.
  int64_t total = 0, done = 0;
  std::vector<uint64_t> sizes;
  for (const PngImage& image : images) {
    total += static_cast<int64_t>(image.pixels.size());
    sizes.push_back(image.pixels.size());
  }
  std::ranges::sort(sizes, std::greater());
  sizes.resize(std::min(sizes.size(), static_cast<size_t>(std::max(png.threads, 1))));
  uint64_t encoding = 0;
  for (const uint64_t size : sizes) encoding += size * kEncodeBytesPerPixel;
  const Reservation encoders = Reserve(png.budget, encoding, Printable(doc.path) + ": writing its images");
  EncodePngs(images, png.level, png.threads, [&](size_t i, Png bytes) {
    folder.write(names[i], bytes);
    done += static_cast<int64_t>(images[i].pixels.size());
    if (png.progress) png.progress(static_cast<double>(done) / static_cast<double>(std::max<int64_t>(total, 1)));
  });
  Reservation text(png.budget);
  const std::string json = ManifestJson(doc, &files, &text);
  const std::string manifest = prefix + std::string(kManifestFile);
  folder.write(manifest, {reinterpret_cast<const uint8_t*>(json.data()), json.size()});
  lines.push_back(Printable(folder.pathOf(manifest)) + ": " + std::to_string(doc.layers.size()) +
                  (doc.layers.size() == 1 ? " record" : " records"));
  return lines;
}

}  // namespace psdcomp
