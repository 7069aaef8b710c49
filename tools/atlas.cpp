/*
 * Turns the planned images of one or more documents into an atlas. PlanSprites picks the layer and
 * folder images, CutSprites appends the cut pixels of each document to one shared sprite list,
 * PackSprites gives every sprite a box on a page, and WriteAtlas lays, encodes and lists the
 * result. Sprites and their placements are matched by index alone, so the list must keep its order
 * and length between packing and writing. Large buffers travel with budget reservations that are
 * given up as soon as the pixels are freed.
 */
#include "atlas.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>

#include "output/manifest.h"
#include "psd/error.h"
#include "psd/parallel.h"
#include "psd/tree.h"

namespace psdcomp {
namespace {

namespace fs = std::filesystem;
using zinto::host::Rect;

// Folds ASCII letters only and leaves other bytes alone, so multi-byte characters survive and
// differ by case still.
std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return text;
}

// The region of `image` (relative to `rect`, where it lies in a width x
// height document) that the cuts keep: inside the canvas when clipping,
// the pixels that are not fully transparent when trimming. Empty when
// nothing is left.
Rect Kept(const Pixels& image, const Rect& rect, int32_t width, int32_t height, const AtlasOptions& options) {
  // Bounds are in the image's own coordinates and 64-bit, so negating or subtracting an extreme
  // offset cannot overflow. An image 10 wide at x = -3 on a canvas 5 wide gets left = 3 and right
  // = min(10, 5 + 3) = 8, which keeps 5 columns.
  int64_t left = 0, top = 0, right = rect.width, bottom = rect.height;
  if (options.clip) {
    left = std::max<int64_t>(left, -int64_t{rect.x});
    top = std::max<int64_t>(top, -int64_t{rect.y});
    right = std::min<int64_t>(right, int64_t{width} - rect.x);
    bottom = std::min<int64_t>(bottom, int64_t{height} - rect.y);
  }
  // Catches an image wholly off the canvas before the trim scans start. The zero width returned is
  // what CutSprites tests for.
  if (right <= left || bottom <= top) return {};
  if (options.trim) {
    // The rows from the first to the last with a pixel shown, then in each
    // of them only as far as the columns found so far.
    const auto shown = [&](int64_t x, int64_t y) { return image[static_cast<size_t>(y * rect.width + x)] >> 24 != 0; };
    const auto rowShows = [&](int64_t y) {
      for (int64_t x = left; x < right; ++x) {
        if (shown(x, y)) return true;
      }
      return false;
    };
    while (top < bottom && !rowShows(top)) ++top;
    // Every row was blank. Past this point some row shows a pixel, which is what stops the upward
    // scan below, as it has no bound of its own.
    if (top == bottom) return {};
    while (!rowShows(bottom - 1)) --bottom;
    // Starting from an inverted range makes the first row scan everything, while later rows test
    // only columns that could widen the result. With columns 0 to 7 and a first row showing 3 to
    // 5, first = 3 and last = 6, so the next row tests only 0 to 2 and 7 down to 6.
    int64_t first = right, last = left;  // columns shown: first .. last - 1
    for (int64_t y = top; y < bottom; ++y) {
      for (int64_t x = left; x < first; ++x) {
        if (shown(x, y)) {
          first = x;
          break;
        }
      }
      for (int64_t x = right - 1; x >= last; --x) {
        if (shown(x, y)) {
          last = x + 1;
          break;
        }
      }
    }
    left = first, right = last;
  }
  // The cuts only move the bounds inwards from a 32-bit size, so narrowing loses nothing.
  return {static_cast<int32_t>(left), static_cast<int32_t>(top), static_cast<int32_t>(right - left),
          static_cast<int32_t>(bottom - top)};
}

// Lays `sprite` on a page `width` pixels wide with the top left of its
// extruded box at (x, y): its pixels, then each edge repeated `extrude`
// times outwards, the corners repeating the corner pixels.
void Lay(const Sprite& sprite, int32_t x, int32_t y, int32_t extrude, Pixels& page, int32_t width) {
  // Both sizes must be at least 1, because the edge pixels are read unconditionally; CutSprites
  // keeps no empty sprite.
  const int32_t w = sprite.kept.width, h = sprite.kept.height;
  for (int32_t row = -extrude; row < h + extrude; ++row) {
    // Clamping makes the rows outside the sprite reread its first or last row. With h = 4 and
    // extrude = 2, rows -2 and -1 read row 0, and rows 4 and 5 read row 3.
    const uint32_t* from = sprite.pixels.data() + static_cast<size_t>(std::clamp(row, 0, h - 1)) * static_cast<size_t>(w);
    // The row counter starts at -extrude, so the first row written is y itself and the offset
    // stays non-negative.
    uint32_t* to = page.data() + static_cast<size_t>(y + extrude + row) * static_cast<size_t>(width) + static_cast<size_t>(x);
    std::fill_n(to, extrude, from[0]);
    std::copy_n(from, w, to + extrude);
    std::fill_n(to + extrude + w, extrude, from[w - 1]);
  }
}

std::string Number(int64_t value) { return std::to_string(value); }

std::string RectJson(int64_t x, int64_t y, int64_t w, int64_t h) {
  return "{\"x\": " + Number(x) + ", \"y\": " + Number(y) + ", \"w\": " + Number(w) + ", \"h\": " + Number(h) + "}";
}

std::string SizeJson(int64_t w, int64_t h) { return "{\"w\": " + Number(w) + ", \"h\": " + Number(h) + "}"; }

// An empty list gives "[]".
std::string ListJson(const std::vector<std::string>& items) {
  std::string json = "[";
  for (size_t i = 0; i < items.size(); ++i) json += (i > 0 ? ", " : "") + JsonString(items[i]);
  return json + "]";
}

std::string Plural(size_t count, const std::string& what) {
  return std::to_string(count) + " " + what + (count == 1 ? "" : "s");
}

}  // namespace

// Pages are numbered from zero, so the first is atlas-0.png. The sheets and the manifest take
// their references from these same two functions, which keeps them matching the files written.
std::string PageImageFile(size_t page) { return "atlas-" + std::to_string(page) + ".png"; }
std::string PageDataFile(size_t page) { return "atlas-" + std::to_string(page) + ".json"; }

GroupsPlan PlanSprites(const Document& doc, std::span<const GroupChoice> choices, GroupSelection selection) {
  GroupsPlan plan = PlanGroups(doc, {}, selection);
  // CutSprites uses the record number as an index into the document's layers, so images with a
  // negative one must go.
  std::erase_if(plan.images, [](const PlannedImage& image) { return image.record < 0; });
  plan.canvas.reset();
  if (choices.empty()) return plan;
  // A folder chosen holds the records from its contents' first to itself.
  std::vector<GroupRange> chosen;
  // Choices are resolved against everything, yet `selection` still limits the result, because this
  // second plan only filters the first and adds nothing to it.
  const GroupsPlan choice = PlanGroups(doc, choices, GroupSelection::kAll);
  for (const PlannedImage& image : choice.images) {
    const GroupRange& range = image.request.range;
    // A folder whose contents span records 4 to 7 and which is itself record 8 becomes 4 to 8. A
    // negative record is left out of the union, since it would drag the start below zero.
    chosen.push_back(image.record < 0 ? range
                                      : GroupRange{std::min(range.first, image.record), std::max(range.last, image.record)});
  }
  // Both ends of a range are inclusive. Overlapping choices cannot duplicate an image, since each
  // is kept or erased once.
  std::erase_if(plan.images, [&](const PlannedImage& image) {
    return std::ranges::none_of(chosen, [&](const GroupRange& r) { return image.record >= r.first && image.record <= r.last; });
  });
  return plan;
}

std::vector<std::string> SpritePrefixes(std::span<const std::string> paths) {
  std::vector<std::string> prefixes(paths.size());
  if (paths.size() < 2) return prefixes;
  std::set<std::string> taken;
  for (size_t i = 0; i < paths.size(); ++i) {
    const std::string stem = SafeFileName(fs::path(paths[i]).stem().string(), "document " + std::to_string(i + 1));
    std::string name = stem;
    // Every candidate is checked against all names taken so far, including suffixed ones.
    // "Doc.psd" then "doc.psd" give "Doc/" and "doc (2)/"; had "doc (2)" been taken already, the
    // next try would be "doc (3)".
    for (int n = 2; taken.contains(Lower(name)); ++n) name = stem + " (" + std::to_string(n) + ")";
    taken.insert(Lower(name));
    prefixes[i] = name + "/";
  }
  return prefixes;
}

std::string CutSprites(const Document& doc, size_t document, const std::string& prefix, const GroupsPlan& plan,
                       Converted&& converted, const AtlasOptions& options, int threads, MemoryBudget* budget,
                       std::vector<Sprite>& sprites) {
  const Converted images = std::move(converted);  // given back on return
  // Each image cut on the workers, then the sprites taken in plan order.
  std::vector<Sprite> cut(plan.images.size());
  // Each worker writes only its own slot, so no lock is needed and the sprite order does not
  // depend on the thread count. Slot g, plan image g and converted group g must describe the same
  // image.
  ParallelFor(plan.images.size(), threads, [&](size_t g) {
    const PlannedImage& planned = plan.images[g];
    const GroupImage& image = images.groups[g];
    const auto j = static_cast<size_t>(planned.record);
    Sprite& sprite = cut[g];
    sprite.kept = image.image().empty() ? Rect{} : Kept(image.image(), image.rect, doc.width, doc.height, options);
    // The slot keeps its zero width as the mark of an empty image; none of its other fields are
    // filled in.
    if (sprite.kept.width == 0) return;
    const Rect& kept = sprite.kept;
    sprite.document = document;
    sprite.record = planned.record;
    sprite.name = prefix + planned.file.substr(0, planned.file.size() - 4);  // without ".png"
    sprite.label = doc.LayerName(j);
    sprite.layer = doc.layers[j].name();
    sprite.kind = std::string(KindName(doc.layers[j].record.kind));
    sprite.folders = doc.FolderPath(j);
    sprite.rect = image.rect;
    // Reserved before the resize, so the budget counts the pixels before they are allocated. The
    // reservation lives in the sprite and moves along with it.
    sprite.memory = Reserve(budget, Bytes(4, static_cast<uint64_t>(kept.width), static_cast<uint64_t>(kept.height)),
                            sprite.label + ": cutting its sprite");
    sprite.pixels.resize(static_cast<size_t>(kept.width) * static_cast<size_t>(kept.height));
    for (int32_t row = 0; row < kept.height; ++row) {
      // The source stride is the whole image's width, not the kept width. With a kept corner at
      // (3, 2) in an image 10 wide, row 0 starts at 2 * 10 + 3 = 23.
      const auto from = image.image().begin() + (ptrdiff_t{kept.y} + row) * image.rect.width + kept.x;
      std::copy_n(from, kept.width, sprite.pixels.begin() + ptrdiff_t{row} * kept.width);
    }
  });
  std::vector<std::string> empty;
  for (size_t g = 0; g < cut.size(); ++g) {
    if (cut[g].kept.width > 0) {
      sprites.push_back(std::move(cut[g]));
    } else {
      const auto j = static_cast<size_t>(plan.images[g].record);
      // Built from the document, because the worker returned before setting this slot's label.
      empty.push_back("record " + std::to_string(j) + " '" + doc.layers[j].name() + "'");
    }
  }
  if (empty.empty()) return {};
  constexpr size_t kNamed = 5;
  std::string note = "no sprite for " + Plural(empty.size(), "image") + " with no pixel left" +
                     (options.trim ? " that is not fully transparent" : "") + (options.clip ? " on the canvas" : "") + ": ";
  // At most five images are named; with seven empty ones the note ends in "and 2 more".
  for (size_t i = 0; i < std::min(empty.size(), kNamed); ++i) note += (i > 0 ? ", " : "") + empty[i];
  if (empty.size() > kNamed) note += " and " + std::to_string(empty.size() - kNamed) + " more";
  return note;
}

Packing PackSprites(std::span<const Sprite> sprites, const AtlasOptions& options) {
  // The extrusion is widened to 64 bits so that doubling and adding it cannot overflow. A sprite
  // 100 wide with an extrusion of 2 needs a box of 104.
  const int64_t side = LargestSide(options.pack), extrude = options.extrude;
  std::vector<Box> boxes;
  for (const Sprite& sprite : sprites) {
    const int64_t width = sprite.kept.width + 2 * extrude, height = sprite.kept.height + 2 * extrude;
    if (width > side || height > side) {
      const std::string size = std::to_string(side) + "x" + std::to_string(side);
      throw Error(kExitBadInput,
                  sprite.label + ": its sprite of " + std::to_string(sprite.kept.width) + "x" +
                      std::to_string(sprite.kept.height) + " pixels" +
                      (extrude > 0 ? " (" + std::to_string(width) + "x" + std::to_string(height) + " with --extrude " +
                                         std::to_string(extrude) + ")"
                                   : "") +
                      " does not fit a page of at most " + size +
                      (side < options.pack.maxSize ? " (with --pot, the largest power of two within --max-size)"
                                                   : " (--max-size)"));
    }
    // One box per sprite, none skipped, because WriteAtlas takes placement i for sprite i.
    boxes.push_back({static_cast<int32_t>(width), static_cast<int32_t>(height)});
  }
  return Pack(boxes, options.pack);
}

AtlasWritten WriteAtlas(std::span<const AtlasDocument> documents, std::vector<Sprite>& sprites, const Packing& packing,
                        const AtlasOptions& options, OutputFolder& folder, const PngWriting& png) {
  AtlasWritten written;
  const int32_t extrude = options.extrude;
  // The pages, laid on the workers, each sprite's pixels given back once
  // laid.
  Reservation memory(png.budget);
  std::vector<std::vector<size_t>> onPage(packing.pages.size());
  for (const PageSize& page : packing.pages) {
    // All pages are in memory together, so their sum is reserved before the first is allocated.
    memory.Add(Bytes(4, static_cast<uint64_t>(page.width), static_cast<uint64_t>(page.height)), "the atlas: laying its pages");
    written.pagePixels += int64_t{page.width} * page.height;
  }
  for (size_t i = 0; i < sprites.size(); ++i) {
    // Each page's list is in ascending sprite order, which also fixes the order of entries in its
    // sheet.
    onPage[static_cast<size_t>(packing.places[i].page)].push_back(i);
    written.spritePixels += int64_t{sprites[i].kept.width} * sprites[i].kept.height;
  }
  std::vector<Pixels> pages(packing.pages.size());
  // A sprite is on exactly one page, so no two workers touch the same sprite or page.
  ParallelFor(pages.size(), png.threads, [&](size_t p) {
    // Zero pixels have zero alpha, so the gaps between sprites stay fully transparent.
    pages[p].resize(static_cast<size_t>(packing.pages[p].width) * static_cast<size_t>(packing.pages[p].height), 0);
    for (const size_t i : onPage[p]) {
      Lay(sprites[i], packing.places[i].x, packing.places[i].y, extrude, pages[p], packing.pages[p].width);
      // Swapping with an empty temporary frees the storage, where clear() would keep the capacity.
      // Only then is the reservation dropped.
      Pixels().swap(sprites[i].pixels);
      sprites[i].memory = Reservation();
    }
  });

  // Encoded in parallel, written one at a time as each is ready; each
  // encoder holds one PNG at a time, at worst of the largest pages.
  std::vector<PngImage> images;
  std::vector<uint64_t> sizes;
  for (size_t p = 0; p < pages.size(); ++p) {
    images.push_back({packing.pages[p].width, packing.pages[p].height, pages[p]});
    sizes.push_back(pages[p].size());
  }
  // The worst case is every encoder holding one of the largest pages. For pages of 4, 1 and 3
  // pixels on two threads, 4 + 3 are counted; a thread count below one counts as one.
  std::ranges::sort(sizes, std::greater());
  sizes.resize(std::min(sizes.size(), static_cast<size_t>(std::max(png.threads, 1))));
  uint64_t encoding = 0;
  for (const uint64_t size : sizes) encoding += size * kEncodeBytesPerPixel;
  const Reservation encoders = Reserve(png.budget, encoding, "the atlas: writing its pages");
  int64_t done = 0;
  // The callback updates `done` and the folder without a lock, so it relies on being called for
  // one page at a time. Pages may arrive in any order, since progress adds up their pixels rather
  // than counting indexes.
  EncodePngs(images, png.level, png.threads, [&](size_t p, Png bytes) {
    folder.write(PageImageFile(p), bytes);
    done += static_cast<int64_t>(pages[p].size());
    if (png.progress) png.progress(static_cast<double>(done) / static_cast<double>(std::max<int64_t>(written.pagePixels, 1)));
  });
  // Taken before the vector is emptied, as the loops below still need the count.
  const size_t pageCount = pages.size();
  std::vector<Pixels>().swap(pages);
  memory = Reservation();

  // Each page's sprite sheet, then the manifest.
  Reservation text(png.budget);
  const auto write = [&](const std::string& file, const std::string& json) {
    // Capacity rather than size is charged, since that is what the string holds. The one
    // reservation is resized for each text in turn.
    text.Resize(json.capacity(), "the atlas: listing its sprites");
    folder.write(file, {reinterpret_cast<const uint8_t*>(json.data()), json.size()});
  };
  // A placement is the corner of the extruded box, while the frame names only the sprite proper:
  // placed at (10, 20) with an extrusion of 2, it starts at (12, 22).
  const auto frame = [&](const Sprite& sprite, const Placement& place) {
    return RectJson(place.x + extrude, place.y + extrude, sprite.kept.width, sprite.kept.height);
  };
  const auto source = [](const Sprite& sprite) {
    return RectJson(sprite.kept.x, sprite.kept.y, sprite.kept.width, sprite.kept.height);
  };
  for (size_t p = 0; p < pageCount; ++p) {
    const PageSize& size = packing.pages[p];
    std::string json = "{\n  \"frames\": {";
    bool first = true;
    for (const size_t i : onPage[p]) {
      const Sprite& s = sprites[i];
      // Compares with the whole image, so a cut made by clipping counts as trimmed too.
      const bool trimmed = s.kept.x != 0 || s.kept.y != 0 || s.kept.width != s.rect.width || s.kept.height != s.rect.height;
      // Names serve as object keys here, which is why the prefixes have to keep the documents
      // apart.
      json += std::string(first ? "\n" : ",\n") + "    " + JsonString(s.name) + ": {\"frame\": " + frame(s, packing.places[i]) +
              ", \"rotated\": false, \"trimmed\": " + (trimmed ? "true" : "false") +
              ", \"spriteSourceSize\": " + source(s) + ", \"sourceSize\": " + SizeJson(s.rect.width, s.rect.height) + "}";
      first = false;
    }
    json += "\n  },\n  \"meta\": {\"app\": \"psdcomp\", \"image\": " + JsonString(PageImageFile(p)) +
            ", \"format\": \"RGBA8888\", \"size\": " + SizeJson(size.width, size.height) + ", \"scale\": \"1\"}\n}\n";
    write(PageDataFile(p), json);
    written.lines.push_back(Printable(folder.pathOf(PageImageFile(p))) + ": " + std::to_string(size.width) + "x" +
                            std::to_string(size.height) + ", " + Plural(onPage[p].size(), "sprite") + ", sheet " +
                            PageDataFile(p));
  }

  std::string json = "{\n  \"documents\": [";
  for (size_t d = 0; d < documents.size(); ++d) {
    json += std::string(d > 0 ? ",\n" : "\n") + "    {\"document\": " + JsonString(documents[d].path) +
            ", \"width\": " + Number(documents[d].width) + ", \"height\": " + Number(documents[d].height) + "}";
  }
  // An empty list closes on its own line as "[]"; otherwise the bracket goes on a new line. The
  // two lists below do the same.
  json += documents.empty() ? "],\n  \"pages\": [" : "\n  ],\n  \"pages\": [";
  for (size_t p = 0; p < pageCount; ++p) {
    json += std::string(p > 0 ? ",\n" : "\n") + "    {\"image\": " + JsonString(PageImageFile(p)) +
            ", \"data\": " + JsonString(PageDataFile(p)) +
            ", \"size\": " + SizeJson(packing.pages[p].width, packing.pages[p].height) + "}";
  }
  json += pageCount == 0 ? "],\n  \"sprites\": [" : "\n  ],\n  \"sprites\": [";
  for (size_t i = 0; i < sprites.size(); ++i) {
    const Sprite& s = sprites[i];
    const Placement& place = packing.places[i];
    // "rect" is in document coordinates and "spriteSourceSize" is relative to it, so with rect.x =
    // 100 and kept.x = 3 the sprite's pixels begin at document column 103.
    json += std::string(i > 0 ? ",\n" : "\n") + "    {\"document\": " + JsonString(documents[s.document].path) +
            ", \"index\": " + Number(s.record) + ", \"name\": " + JsonString(s.name) +
            ", \"layer\": " + JsonString(s.layer) + ", \"path\": " + ListJson(s.folders) +
            ", \"kind\": " + JsonString(s.kind) + ", \"image\": " + JsonString(PageImageFile(static_cast<size_t>(place.page))) +
            ", \"frame\": " + frame(s, place) +
            ", \"spriteSourceSize\": " + source(s) + ", \"rect\": " + RectJson(s.rect.x, s.rect.y, s.rect.width, s.rect.height) + "}";
    // The manifest grows with every sprite, so the reservation is raised whenever the string
    // outgrows it, rather than once at the end.
    if (json.capacity() > text.bytes()) text.Resize(json.capacity(), "the atlas: listing its sprites");
  }
  json += sprites.empty() ? "]\n}\n" : "\n  ]\n}\n";
  // Written last, after all the pages and sheets it refers to.
  write(std::string(kAtlasManifestFile), json);
  written.lines.push_back(Printable(folder.pathOf(std::string(kAtlasManifestFile))) + ": " +
                          Plural(sprites.size(), "sprite") + " on " + Plural(pageCount, "page"));
  return written;
}

}  // namespace psdcomp
