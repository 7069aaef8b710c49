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
// is added to `memory`: a device, a pipe or a huge file of something
// else is never read to its end.
std::vector<uint8_t> ReadFile(const std::string& path, const std::string& name, Reservation& memory) {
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
  if (error == 0) memory.Add(size, name + ": reading it");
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

Bounds Document::ImageBounds(size_t index) const {
  const Layer& folder = layers[index];
  if (!folder.isFolder()) return {folder.rect.x, folder.rect.y, folder.rect.width, folder.rect.height};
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
  return {left, top, right - left, bottom - top};
}

zinto::host::Rect Document::ImageRect(size_t index) const {
  const Bounds b = ImageBounds(index);
  CheckPixelCount(LayerName(index), b.width, b.height);
  if (b.x < INT32_MIN || b.y < INT32_MIN || b.x + b.width - 1 > INT32_MAX || b.y + b.height - 1 > INT32_MAX) {
    throw Error(kExitBadInput, LayerName(index) + " reaches beyond 32-bit coordinates");
  }
  return {static_cast<int32_t>(b.x), static_cast<int32_t>(b.y), static_cast<int32_t>(b.width),
          static_cast<int32_t>(b.height)};
}

namespace {

// A shown folder's or adjustment layer's enabled layer mask, decoded as the
// transparency of a record of the mask's size.
void DecodeRecordMask(Document& doc, size_t j) {
  Layer& folder = doc.layers[j];
  const PsdMask& mask = folder.record.mask;
  // A fill or shape layer without stored pixels is drawn from its settings,
  // its mask applied by the renderer; so is the mask of a layer whose mask
  // hides its effects.
  const bool drawnFromSettings =
      (folder.record.kind == PsdKind::kFill || folder.record.kind == PsdKind::kShape) && folder.pixels.empty();
  // A clipping base whose transparency does not shape it ("tsly" off)
  // clips the layers above it to its mask alone: the mask is kept apart
  // too (and stays in its pixels).
  const bool applies = folder.isFolder() || folder.record.kind == PsdKind::kAdjustment || drawnFromSettings ||
                       (folder.bare && folder.effects.layerMaskHides && (mask.flags & 8) == 0) || folder.featherApart ||
                       ((mask.flags & 8) == 0 && !RecordFlag(folder.record, "tsly", true) && IsClippingBase(doc, j));
  if (!applies || !folder.place.visible || !mask.present || (mask.flags & 2) != 0) return;
  const auto channel = std::ranges::find(folder.record.channels, int16_t{-2}, &PsdChannel::id);
  if (channel == folder.record.channels.end() || mask.rect.width() <= 0 || mask.rect.height() <= 0) return;
  PsdLayerRecord record;
  record.top = mask.rect.top, record.left = mask.rect.left, record.bottom = mask.rect.bottom, record.right = mask.rect.right;
  record.channels = {{-1, channel->offset, channel->length}};
  CheckPixelCount(doc.LayerName(j) + "'s mask", record.width(), record.height());
  // Held as words while decoding, then kept as bytes.
  const auto area = static_cast<uint64_t>(record.width() * record.height());
  const Reservation decoding = Reserve(doc.memory.budget(), 4 * area, Printable(doc.path) + ": decoding it");
  doc.memory.Add(area, Printable(doc.path) + ": decoding it");
  Pixels pixels(area);
  // Only the transparency lane is kept: colours read as grey, never through
  // a palette's transparent index.
  PsdLayout grey = doc.layout;
  grey.colorMode = kModeGrayscale;
  grey.depth = std::max<uint16_t>(grey.depth, 8);
  DecodeLayerRows(doc.file, grey, record, 0, static_cast<int32_t>(record.height()), {pixels.data(), false},
                  Printable(doc.path), "the mask of layer " + std::to_string(j), ColorConversion(grey, Printable(doc.path)),
                  doc.memory.budget());
  folder.mask.resize(pixels.size());
  std::ranges::transform(pixels, folder.mask.begin(), [](uint32_t p) { return static_cast<uint8_t>(p >> 24); });
  folder.maskRect = {record.left, record.top, static_cast<int32_t>(record.width()), static_cast<int32_t>(record.height())};
  folder.maskDefault = mask.defaultColor;
}

// Whether layer j is decoded bare: a clipping base whose opacity or fill is
// below 100 %, as its transparency without them is what the layers clipped
// to it are clipped to (and its opacity applies to them all while its fill
// applies to its own pixels alone); a layer whose fill the renderer applies
// inside its blend mode's formula.
bool KeepsOpacityApart(const Document& doc, size_t j) {
  const Layer& layer = doc.layers[j];
  return (layer.record.opacity * uint32_t{layer.record.fill} != 255 * 255 && !layer.record.clipping &&
          IsClippingBase(doc, j)) ||
         (layer.record.fill != 255 && FillInsideBlend(layer.record));
}

// Whether the record's enabled layer mask (its own, not one rendered from
// its vector mask) is feathered.
bool FeathersMask(const PsdLayerRecord& record) {
  const PsdMask& mask = record.mask;
  return mask.present && mask.feather > 0 && (mask.flags & 10) == 0 && mask.rect.width() > 0 && mask.rect.height() > 0;
}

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
  // Bare layers decode from a copy of their record without the opacity
  // (and without the mask when it hides the effects).
  std::vector<PsdLayerRecord> bare;
  bare.reserve(doc.layers.size());
  int64_t total = composite ? int64_t{doc.width} * doc.height : 0;
  for (size_t j = 0; j < doc.layers.size(); ++j) {
    Layer& layer = doc.layers[j];
    if (!layer.drawn()) continue;
    const PsdLayerRecord* record = &layer.record;
    // A layer with effects keeps a feathered mask in its pixels, not feathered.
    const bool effects = DecodesBare(doc.layout, layer, layer.effects);
    layer.bare = (effects || KeepsOpacityApart(doc, j)) && !options.bottomUp;
    layer.featherApart = FeathersMask(layer.record) && !effects && !options.bottomUp;
    if (layer.bare || layer.featherApart) {
      PsdLayerRecord& copy = bare.emplace_back(layer.record);
      copy.blocks.clear();
      if (layer.bare) copy.opacity = 255;
      if ((layer.bare && layer.effects.layerMaskHides && (copy.mask.flags & 8) == 0) || layer.featherApart) {
        copy.mask.present = false;
      }
      record = &copy;
    }
    decodes.push_back({record, &layer.pixels, options.bottomUp,
                       "layer " + std::to_string(j) + " '" + Printable(layer.name()) + "'"});
    total += int64_t{layer.rect.width} * layer.rect.height;
  }
  int64_t before = 0;  // the pixels decoded in the steps before
  std::function<void(int64_t)> progress;
  if (options.progress) {
    progress = [&](int64_t done) { options.progress(static_cast<double>(before + done) / static_cast<double>(total)); };
  }
  const ColorConversion conversion(doc.layout, Printable(doc.path));  // made once: a CMYK one takes a while
  DecodeLayers(doc.file, doc.layout, decodes, options.threads, Printable(doc.path), progress, &doc.memory, &conversion);
  doc.bottomUp = options.bottomUp;
  for (size_t j = 0; j < doc.layers.size(); ++j) DecodeRecordMask(doc, j);
  before = total - (composite ? int64_t{doc.width} * doc.height : 0);
  if (composite) {
    const Reservation decoding = Reserve(doc.memory.budget(), MergedMemory(doc.layout, doc.file.size()),
                                         Printable(doc.path) + ": decoding it");
    doc.memory.Add(4 * uint64_t{doc.layout.width} * doc.layout.height, Printable(doc.path) + ": decoding it");
    doc.composite =
        DecodeMerged(doc.file, doc.layout, options.threads, Printable(doc.path), false, progress, &conversion);
  }
}

// ImageMagick's images of the file: the stored composite first, then one per
// record with pixels; with `compositeOnly` the composite alone, which its
// reader then reads without decoding any layer. A complaint that still
// leaves the composite at the document's size is not fatal to it.
std::vector<Magick::Image> ReadImages(const Document& doc, const std::function<void(double)>& progress,
                                      bool compositeOnly) {
  std::vector<Magick::Image> images;
  Magick::ReadOptions read;
  std::strcpy(read.imageInfo()->magick, doc.layout.version == 1 ? "PSD" : "PSB");
  if (compositeOnly) {
    read.imageInfo()->scene = 0;
    read.imageInfo()->number_scenes = 1;
  }
  std::function<void(double)> monitor = progress;
  if (monitor) MagickCore::SetImageInfoProgressMonitor(read.imageInfo(), Monitor, &monitor);
  const auto sized = [&] {
    return !images.empty() && images[0].columns() == doc.layout.width && images[0].rows() == doc.layout.height;
  };
  try {
    Magick::readImages(&images, Magick::Blob(doc.file.data(), doc.file.size()), read);
  } catch (const Magick::Exception&) {
    if (!compositeOnly || !sized()) throw;
  }
  if (!sized()) {
    throw Error(kExitBadInput,
                Printable(doc.path) + ": corrupt PSD: the stored composite does not have the document's size");
  }
  if (compositeOnly) images.resize(1);
  return images;
}

// The stored composite, with `layers` the shown layers as Magick++ decodes
// them, and ImageMagick's flatten when asked for. ImageMagick is started on
// this first use: a run that does not need it does not wait for it. Where
// the tool decodes the layers, ImageMagick failing on a layer costs only
// its flatten.
void ReadWithImageMagick(Document& doc, const LoadOptions& options, bool layers) {
  static std::once_flag started;
  std::call_once(started, [] { Magick::InitializeMagick(nullptr); });
  const std::string path = Printable(doc.path);  // in messages
  const bool nativeComposite = NativeComposite(doc, options);
  try {
    const bool composite = options.storedComposite || doc.layers.empty();
    if (!layers && composite && !nativeComposite) doc.composite = ExportRgba(ReadImages(doc, {}, true)[0]);
    if (!layers && !options.imageMagickFlatten) return;
    std::vector<Magick::Image> images;
    try {
      images = ReadImages(doc, layers ? options.progress : nullptr, false);
    } catch (const Magick::Exception& exception) {
      // Asked for its flatten alone, a document that ImageMagick cannot read
      // is compared with the stored composite only; its resource policy
      // still stops the run.
      const std::string reason = ImageMagickReason(exception);
      if (layers || reason.starts_with("ImageMagick's resource policy")) throw;
      doc.imageMagickFailure = reason;
      return;
    }
    if (layers) doc.composite = ExportRgba(images[0]);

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
      try {
        if (images.size() < 2) {
          doc.imageMagickFlatten = ExportRgba(images[0]);
          doc.imageMagickReadNoLayers = !doc.layers.empty();
        } else {
          doc.imageMagickFlatten = FlattenWithImageMagick({images.begin() + 1, images.end()}, doc.layout);
        }
      } catch (const Magick::Exception& exception) {
        // Its flatten is beside the tool's: failing costs only the comparison.
        if (layers) throw;
        doc.imageMagickFailure = ImageMagickReason(exception);
      }
    }
  } catch (const Magick::Exception& exception) {
    throw Error(kExitBadInput, path + ": cannot decode: " + ImageMagickReason(exception));
  }
}

}  // namespace

bool FillInsideBlend(const PsdLayerRecord& record) {
  static constexpr std::string_view kModes[] = {"idiv", "lbrn", "div ", "lddg", "vLit", "lLit", "hMix", "diff"};
  return std::ranges::find(kModes, std::string_view(record.blendMode, 4)) != std::end(kModes);
}

bool IsClippingBase(const Document& doc, size_t j) {
  const int32_t parent = doc.layers[j].place.parent;
  for (size_t k = j + 1; k < doc.layers.size(); ++k) {
    const Layer& above = doc.layers[k];
    if (above.place.parent != parent || above.record.kind == PsdKind::kFolderEnd) continue;
    return above.record.clipping != 0;
  }
  return false;
}

bool DecodesBare(const PsdLayout& layout, const Layer& layer, const LayerEffects& effects) {
  return layer.drawn() && DecodesNatively(layout) && effects.drawn();
}

Document ReadDocument(const std::string& path, MemoryBudget* budget) {
  Document doc;
  doc.path = path;
  doc.memory = Reservation(budget);
  doc.file = ReadFile(path, Printable(path), doc.memory);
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
  return doc;
}

// Whether DecodeDocument reads the document with Magick++ too.
static bool ReadsWithImageMagick(const Document& doc, const LoadOptions& options) {
  return !Native(doc, options) || options.imageMagickFlatten ||
         ((options.storedComposite || doc.layers.empty()) && !NativeComposite(doc, options));
}

// What Magick++ holds while it reads the document, which it allocates where
// no budget sees: its copy of the file, its images of every layer and of
// the composite (four 16-bit channels), the composite as RGBA words, and
// its flatten when asked for.
static uint64_t ImageMagickMemory(const Document& doc, const LoadOptions& options) {
  const auto area = [](const zinto::host::Rect& r) {
    return static_cast<uint64_t>(std::max(r.width, 0)) * static_cast<uint64_t>(std::max(r.height, 0));
  };
  const uint64_t canvas = area({0, 0, doc.width, doc.height});
  uint64_t all = 0;
  for (const Layer& layer : doc.layers) all += area(layer.rect);
  uint64_t bytes = doc.file.size() + 8 * (all + canvas) + 4 * canvas;
  if (options.imageMagickFlatten) bytes += (8 + 4) * canvas;
  return bytes;
}

void DecodeDocument(Document& doc, const LoadOptions& options) {
  const bool native = Native(doc, options);
  const GlobalLight light = ReadGlobalLight(doc.layout);
  for (Layer& layer : doc.layers) {
    if (layer.drawn()) layer.effects = ReadLayerEffects(layer.record, light);
  }
  if (native) DecodeNatively(doc, options);
  if (ReadsWithImageMagick(doc, options)) {
    // Its images are held while it reads; the pixels it hands over stay.
    {
      const Reservation reading =
          Reserve(doc.memory.budget(), ImageMagickMemory(doc, options), Printable(doc.path) + ": decoding it");
      ReadWithImageMagick(doc, options, !native);
    }
    uint64_t kept = 4 * ((NativeComposite(doc, options) ? 0 : doc.composite.size()) + doc.imageMagickFlatten.size());
    for (const Layer& layer : doc.layers) kept += native ? 0 : 4 * layer.pixels.size();
    doc.memory.Add(kept, Printable(doc.path) + ": decoding it");
  }
  for (Layer& layer : doc.layers) {
    if (!layer.bare) ApplyFill(layer.pixels, layer.record.fill);
  }
  doc.memory.Release(doc.file.size());
  doc.file = std::vector<uint8_t>();  // freed: assigning {} would keep the capacity
}

Document LoadDocument(const std::string& path, const LoadOptions& options) {
  Document doc = ReadDocument(path);
  DecodeDocument(doc, options);
  return doc;
}

}  // namespace psdcomp
