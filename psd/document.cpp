#include "psd/document.h"

#include <Magick++.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cctype>
#include <cstring>
#include <algorithm>
#include <mutex>
#include <utility>

#include "psd/budget.h"
#include "psd/color.h"
#include "psd/error.h"
#include "psd/decode.h"
#include "psd/merged.h"
#include "psd/scan.h"
#include "psd/tree.h"

namespace psdcomp {
namespace {

const char* KindOf(mode_t mode) {
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISFIFO(mode)) return "a pipe";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

// Reads a regular file whole, after its first bytes show a PSD and its size
// fits in the memory limit: a device, a pipe or a huge file of something
// else is never read to its end.
std::vector<uint8_t> ReadFile(const std::string& path, const std::string& name, std::optional<uint64_t> memoryLimit) {
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);  // a pipe does not block the open
  if (fd < 0) throw Error(kExitBadInput, name + ": cannot read: " + std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  struct stat info {};
  if (fstat(fd, &info) != 0) throw Error(kExitBadInput, name + ": cannot read: " + std::strerror(errno));
  if (S_ISDIR(info.st_mode)) throw Error(kExitBadInput, name + ": cannot read: it is a folder, not a document");
  if (!S_ISREG(info.st_mode)) {
    throw Error(kExitBadInput, name + ": cannot read: it is " + KindOf(info.st_mode) + ", not a document file");
  }
  const auto size = static_cast<uint64_t>(info.st_size);
  std::vector<uint8_t> bytes;
  int error = 0;
  const auto readUpTo = [&](uint64_t end) {
    bytes.reserve(end);
    uint8_t chunk[1 << 16];
    while (error == 0 && bytes.size() < end) {
      const ssize_t n = read(fd, chunk, std::min<uint64_t>(sizeof chunk, end - bytes.size()));
      if (n > 0)
        bytes.insert(bytes.end(), chunk, chunk + n);
      else if (n == 0)
        break;
      else if (errno != EINTR)
        error = errno;
    }
  };
  readUpTo(std::min<uint64_t>(size, kPsdHeaderSize));
  if (error == 0) CheckPsdHeader(bytes, name);
  if (error == 0 && memoryLimit) CheckMemory(name, "to read it", size, *memoryLimit);
  if (error == 0) readUpTo(size);
  if (error != 0) throw Error(kExitBadInput, name + ": cannot read: " + std::strerror(error));
  return bytes;
}

Pixels ExportRgba(Magick::Image& image) {
  const MagickCore::ColorspaceType space = image.colorSpace();
  if (space != MagickCore::sRGBColorspace && space != MagickCore::RGBColorspace &&
      space != MagickCore::GRAYColorspace) {
    image.colorSpace(MagickCore::sRGBColorspace);
  }
  Pixels pixels(image.columns() * image.rows());
  if (!pixels.empty()) image.write(0, 0, image.columns(), image.rows(), "RGBA", Magick::CharPixel, pixels.data());
  return pixels;
}

MagickCore::MagickBooleanType Monitor(const char*, MagickCore::MagickOffsetType offset,
                                      MagickCore::MagickSizeType extent, void* client) {
  const auto& progress = *static_cast<const std::function<void(double)>*>(client);
  if (extent > 0) progress(static_cast<double>(offset) / static_cast<double>(extent));
  return MagickCore::MagickTrue;
}

// ImageMagick's flatten of the document as ImageMagick composites it: the
// layers as it reads them, with its blend modes; hidden ones it leaves out.
Pixels FlattenWithImageMagick(std::vector<Magick::Image> layers, const PsdLayout& layout) {
  for (Magick::Image& layer : layers) {
    layer.modifyImage();
    layer.image()->page.width = layout.width;
    layer.image()->page.height = layout.height;
  }
  layers.front().backgroundColor(Magick::Color("none"));
  Magick::Image flat;
  Magick::flattenImages(&flat, layers.begin(), layers.end());
  return ExportRgba(flat);
}

// Alpha times fill opacity, rounded (the decoders apply the opacity).
void ApplyFill(Pixels& pixels, uint32_t fill) {
  if (fill == 255) return;
  for (uint32_t& p : pixels) {
    const uint32_t alpha = ((p >> 24) * fill + 127) / 255;
    p = (p & 0xFFFFFFu) | alpha << 24;
  }
}

std::string Plural(int count, const std::string& what) {
  return std::to_string(count) + " " + what + (count == 1 ? "" : "s");
}

// What the library cannot reproduce of each layer the editor shows, in its
// notes, and all of it in one line for the document.
void NoteUnreproduced(Document& doc) {
  // Per kind of loss, the things lost in order of first appearance and their counts.
  std::vector<std::pair<std::string, std::vector<std::pair<std::string, int>>>> lost = {
      {"not drawn", {}}, {"laid as normal", {}}, {"laid unclipped", {}}, {"not applied", {}}, {"opacity not applied", {}}};
  const auto add = [&](size_t kind, const std::string& what) {
    auto& counts = lost[kind].second;
    const auto it = std::ranges::find(counts, what, &std::pair<std::string, int>::first);
    if (it == counts.end())
      counts.emplace_back(what, 1);
    else
      ++it->second;
  };
  for (Layer& layer : doc.layers) {
    const PsdLayerRecord& r = layer.record;
    if (!layer.place.visible || r.kind == PsdKind::kFolderEnd) continue;
    const std::string noun = layer.isFolder() ? "group" : "layer";
    for (const PsdEffect& effect : r.effects) {
      if (!effect.enabled) continue;
      layer.unreproduced.push_back(effect.name + " not drawn");
      add(0, effect.name);
    }
    if (r.effectsUnread) {
      layer.unreproduced.push_back("effects not drawn");
      add(0, "unread effects block");
    }
    const std::string blend = BlendName(r.blendMode);
    if (blend != "normal" && blend != "pass through") {
      std::string shown = blend;
      shown[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(shown[0])));
      layer.unreproduced.push_back(blend + " blend laid as normal");
      add(1, shown + " " + noun);
    }
    if (r.clipping != 0 && !layer.isFolder()) {
      layer.unreproduced.push_back("laid unclipped");
      add(2, "clipped layer");
    }
    if (r.kind == PsdKind::kAdjustment) {
      layer.unreproduced.push_back("adjustment not applied");
      add(3, "adjustment layer");
    }
    if (layer.isFolder() && (r.opacity < 255 || r.fill < 255)) {
      layer.unreproduced.push_back("group opacity not applied");
      add(4, "group at " + std::to_string((std::min(r.opacity, r.fill) * 100 + 127) / 255) + " %");
    }
  }
  for (const auto& [kind, counts] : lost) {
    if (counts.empty()) continue;
    std::string part = kind + ": ";
    for (size_t i = 0; i < counts.size(); ++i) {
      const auto& [what, count] = counts[i];
      // "1 Color layer", "2 Color layers", "1 group at 50 %"
      const size_t space = what.find(" at ");
      part += (i > 0 ? ", " : "") + (space == std::string::npos
                                          ? Plural(count, what)
                                          : Plural(count, what.substr(0, space)) + what.substr(space));
    }
    doc.unreproduced += (doc.unreproduced.empty() ? "" : "; ") + part;
  }
}

}  // namespace

std::string Document::LayerName(size_t index) const {
  return Printable(path) + ": layer " + std::to_string(index) + " '" + Printable(layers[index].name()) + "'";
}

std::vector<std::string> Document::FolderPath(size_t index) const {
  std::vector<std::string> path;
  for (int32_t folder = layers[index].place.parent; folder >= 0; folder = layers[static_cast<size_t>(folder)].place.parent)
    path.push_back(layers[static_cast<size_t>(folder)].name());
  std::ranges::reverse(path);
  return path;
}

zinto::host::Rect Document::ImageRect(size_t index) const {
  const Layer& folder = layers[index];
  if (!folder.isFolder()) return folder.rect;
  int64_t left = INT64_MAX, top = INT64_MAX, right = INT64_MIN, bottom = INT64_MIN;
  for (int32_t j = folder.place.first; j <= folder.place.last; ++j) {
    const Layer& layer = layers[static_cast<size_t>(j)];
    if (!layer.drawn()) continue;
    const zinto::host::Rect& r = layer.rect;
    left = std::min<int64_t>(left, r.x), top = std::min<int64_t>(top, r.y);
    right = std::max<int64_t>(right, int64_t{r.x} + r.width);
    bottom = std::max<int64_t>(bottom, int64_t{r.y} + r.height);
  }
  if (right <= left) return {};
  CheckPixelCount(LayerName(index), right - left, bottom - top);
  if (left < INT32_MIN || top < INT32_MIN || right - 1 > INT32_MAX || bottom - 1 > INT32_MAX) {
    throw Error(kExitBadInput, LayerName(index) + " reaches beyond 32-bit coordinates");
  }
  return {static_cast<int32_t>(left), static_cast<int32_t>(top), static_cast<int32_t>(right - left),
          static_cast<int32_t>(bottom - top)};
}

namespace {

// Whether DecodeDocument decodes with the tool's own decoder, and the stored
// composite with it.
bool Native(const Document& doc, const LoadOptions& options) {
  return DecodesNatively(doc.layout) && !options.imageMagickLayers;
}
bool NativeComposite(const Document& doc, const LoadOptions& options) {
  return Native(doc, options) && (options.storedComposite || doc.layers.empty());
}

// The layers the editor shows, decoded by the tool's own decoder straight
// into their buffers, and the stored composite when asked for.
void DecodeNatively(Document& doc, const LoadOptions& options) {
  std::vector<LayerDecode> decodes;
  const bool composite = NativeComposite(doc, options);
  int64_t total = composite ? int64_t{doc.width} * doc.height : 0;
  for (size_t j = 0; j < doc.layers.size(); ++j) {
    Layer& layer = doc.layers[j];
    if (!layer.drawn()) continue;
    decodes.push_back({&layer.record, &layer.pixels, options.bottomUp,
                       "layer " + std::to_string(j) + " '" + Printable(layer.name()) + "'"});
    total += int64_t{layer.rect.width} * layer.rect.height;
  }
  int64_t before = 0;  // the pixels decoded in the steps before
  std::function<void(int64_t)> progress;
  if (options.progress) {
    progress = [&](int64_t done) { options.progress(static_cast<double>(before + done) / static_cast<double>(total)); };
  }
  const ColorConversion conversion(doc.layout, Printable(doc.path));  // made once: a CMYK one takes a while
  DecodeLayers(doc.file, doc.layout, decodes, options.threads, Printable(doc.path), progress, &conversion);
  doc.bottomUp = options.bottomUp;
  before = total - (composite ? int64_t{doc.width} * doc.height : 0);
  if (composite) {
    doc.composite =
        DecodeMerged(doc.file, doc.layout, options.threads, Printable(doc.path), false, progress, &conversion);
  }
}

// The stored composite unless the tool's decoder gave it, with `layers` the
// shown layers as Magick++ decodes them, and ImageMagick's flatten when
// asked for. ImageMagick is started on this first use: a run that does not
// need it does not wait for it.
void ReadWithImageMagick(Document& doc, const LoadOptions& options, bool layers) {
  static std::once_flag started;
  std::call_once(started, [] { Magick::InitializeMagick(nullptr); });
  const std::string path = Printable(doc.path);  // in messages
  std::vector<Magick::Image> images;
  try {
    Magick::ReadOptions read;
    std::strcpy(read.imageInfo()->magick, doc.layout.version == 1 ? "PSD" : "PSB");
    std::function<void(double)> progress = layers ? options.progress : nullptr;
    if (progress) MagickCore::SetImageInfoProgressMonitor(read.imageInfo(), Monitor, &progress);
    Magick::readImages(&images, Magick::Blob(doc.file.data(), doc.file.size()), read);
    if (images.empty() || images[0].columns() != doc.layout.width || images[0].rows() != doc.layout.height) {
      throw Error(kExitBadInput, path + ": corrupt PSD: the stored composite does not have the document's size");
    }
    Pixels composite = ExportRgba(images[0]);

    // ImageMagick gives an image for every record with pixels, in order.
    size_t next = 1;
    for (size_t j = 0; j < doc.layers.size() && layers; ++j) {
      Layer& layer = doc.layers[j];
      if (layer.rect.width == 0 || layer.rect.height == 0 || next >= images.size()) continue;
      Magick::Image& image = images[next++];
      const MagickCore::RectangleInfo& page = image.constImage()->page;
      if (image.columns() != static_cast<size_t>(layer.rect.width) ||
          image.rows() != static_cast<size_t>(layer.rect.height) || page.x != layer.rect.x || page.y != layer.rect.y) {
        throw Error(kExitBadInput, path + ": cannot decode: ImageMagick reads layer " + std::to_string(j) +
                                       " at another place or size than its record gives");
      }
      if (layer.drawn()) layer.pixels = ExportRgba(image);
    }
    if (layers && next != images.size()) {
      throw Error(kExitBadInput, path + ": cannot decode: ImageMagick reads " + std::to_string(images.size() - 1) +
                                     " layers where the document has " + std::to_string(next - 1) + " with pixels");
    }
    if (options.imageMagickFlatten) {
      doc.imageMagickFlatten = images.size() < 2 ? composite
                                                 : FlattenWithImageMagick({images.begin() + 1, images.end()}, doc.layout);
    }
    if (!NativeComposite(doc, options)) doc.composite = std::move(composite);
  } catch (const Magick::Exception& exception) {
    // Asked for its flatten alone, a document that ImageMagick cannot read
    // is compared with the stored composite only; its resource policy still
    // stops the run.
    const std::string reason = ImageMagickReason(exception);
    if (!layers && !reason.starts_with("ImageMagick's resource policy")) {
      doc.imageMagickFailure = reason;
      return;
    }
    throw Error(kExitBadInput, path + ": cannot decode: " + reason);
  }
}

}  // namespace

Document ReadDocument(const std::string& path, std::optional<uint64_t> memoryLimit) {
  Document doc;
  doc.path = path;
  doc.file = ReadFile(path, Printable(path), memoryLimit);
  doc.layout = ScanPsd(doc.file, Printable(path));
  doc.width = static_cast<int32_t>(doc.layout.width);
  doc.height = static_cast<int32_t>(doc.layout.height);
  std::vector<PsdLayerRecord> records = std::move(doc.layout.layers);
  doc.layout.layers.clear();
  const std::vector<TreePlace> tree = BuildTree(records);
  for (size_t j = 0; j < records.size(); ++j) {
    Layer& layer = doc.layers.emplace_back();
    layer.record = std::move(records[j]);
    layer.place = tree[j];
    const PsdLayerRecord& r = layer.record;
    layer.rect = {r.left, r.top, static_cast<int32_t>(r.width()), static_cast<int32_t>(r.height())};
  }
  NoteUnreproduced(doc);
  return doc;
}

// Whether DecodeDocument reads the document with Magick++ too.
static bool ReadsWithImageMagick(const Document& doc, const LoadOptions& options) {
  return !Native(doc, options) || options.imageMagickFlatten;
}

uint64_t DecodeMemory(const Document& doc, const LoadOptions& options) {
  const auto area = [](const zinto::host::Rect& r) {
    return static_cast<uint64_t>(std::max(r.width, 0)) * static_cast<uint64_t>(std::max(r.height, 0));
  };
  const uint64_t canvas = area({0, 0, doc.width, doc.height});
  uint64_t drawn = 0, all = 0;
  for (const Layer& layer : doc.layers) {
    all += area(layer.rect);
    if (layer.drawn()) drawn += area(layer.rect);
  }
  uint64_t bytes = doc.file.size() + 4 * drawn;  // the file, the layers as RGBA words
  if (NativeComposite(doc, options)) bytes += MergedMemory(doc.layout, doc.file.size());
  if (ReadsWithImageMagick(doc, options)) {
    // Magick++'s copy of the file, its images of every layer and of the
    // composite (four 16-bit channels), the composite as RGBA words.
    bytes += doc.file.size() + 8 * (all + canvas) + 4 * canvas;
    if (options.imageMagickFlatten) bytes += (8 + 4) * canvas;  // its flatten, and as RGBA words
  }
  return bytes;
}

void DecodeDocument(Document& doc, const LoadOptions& options) {
  const bool native = Native(doc, options);
  if (native) DecodeNatively(doc, options);
  if (ReadsWithImageMagick(doc, options)) ReadWithImageMagick(doc, options, !native);
  for (Layer& layer : doc.layers) ApplyFill(layer.pixels, layer.record.fill);
  doc.file = std::vector<uint8_t>();  // freed: assigning {} would keep the capacity
}

Document LoadDocument(const std::string& path, const LoadOptions& options) {
  Document doc = ReadDocument(path);
  DecodeDocument(doc, options);
  return doc;
}

}  // namespace psdcomp
