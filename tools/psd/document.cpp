/*
 * Loads a layered PSD or PSB into a Document. The file is read whole and scanned for its layout,
 * the caller's hook sees the layout and a memory estimate, and then the pixels are decoded. The
 * tool's own decoder fills the layers where it can handle the file; otherwise, or on request,
 * ImageMagick does. ImageMagick also supplies the stored composite and its own flatten, so both
 * may run on one document. Hidden layers and blend modes that are laid as normal leave notes in
 * the Document.
 */
#include "psd/document.h"

#include <Magick++.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "error.h"
#include "budget.h"
#include "psd/decode.h"
#include "psd/scan.h"

namespace psdcomp {
namespace {

// Names what a path turned out to be, for an error message. ReadFile has already dealt with
// folders and regular files when it calls this.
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
std::vector<uint8_t> ReadFile(const std::string& path, const std::string& name, const LoadOptions& options) {
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);  // a pipe does not block the open
  if (fd < 0) throw Error(kExitBadInput, name + ": cannot read: " + std::strerror(errno));
  // Closes the descriptor on every way out, the throws below included.
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  struct stat info {};
  // The open descriptor is asked, not the path, so the file examined is the one that is read even
  // if the path is replaced meanwhile.
  if (fstat(fd, &info) != 0) throw Error(kExitBadInput, name + ": cannot read: " + std::strerror(errno));
  if (S_ISDIR(info.st_mode)) throw Error(kExitBadInput, name + ": cannot read: it is a folder, not a document");
  if (!S_ISREG(info.st_mode)) {
    throw Error(kExitBadInput, name + ": cannot read: it is " + KindOf(info.st_mode) + ", not a document file");
  }
  const auto size = static_cast<uint64_t>(info.st_size);
  std::vector<uint8_t> bytes;
  int error = 0;
  // Reads on until `bytes` holds `end` bytes in total, so a second call carries on where the first
  // stopped. It ends early, without an error, when the file has become shorter, and never reads
  // past the size found above when it has grown. A read interrupted by a signal is tried again.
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
  // The order matters: the header is checked on the first few bytes, then the size against the
  // limit, and only then is memory taken for the rest. A file shorter than a header goes to
  // CheckPsdHeader as it is.
  readUpTo(std::min<uint64_t>(size, kPsdHeaderSize));
  if (error == 0) CheckPsdHeader(bytes, name);
  if (error == 0 && options.memoryLimit) CheckMemory(name, "to read it", size, *options.memoryLimit);
  if (error == 0) readUpTo(size);
  if (error != 0) throw Error(kExitBadInput, name + ": cannot read: " + std::strerror(error));
  return bytes;
}

// ImageMagick's messages read "client: reason `file' @ source/function/line";
// keep the reason (the file is a memory blob without a name).
std::string Message(const Magick::Exception& exception) {
  // With the client name "magick", "magick: corrupt image `' @ error/psd.c/1" is cut at " @ ",
  // then loses the empty file name and the client, which leaves "corrupt image".
  std::string text = exception.what();
  if (const size_t at = text.find(" @ "); at != std::string::npos) text.resize(at);
  if (text.ends_with(" `'")) text.resize(text.size() - 3);
  if (const std::string client = std::string(MagickCore::GetClientName()) + ": "; text.starts_with(client)) {
    text.erase(0, client.size());
  }
  // Keeps the message on one line.
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

Pixels ExportRgba(Magick::Image& image) {
  const MagickCore::ColorspaceType space = image.colorSpace();
  // Images in sRGB, RGB or gray are exported without a conversion; others, such as CMYK or Lab,
  // are turned into sRGB first. The conversion changes the image passed in.
  if (space != MagickCore::sRGBColorspace && space != MagickCore::RGBColorspace &&
      space != MagickCore::GRAYColorspace) {
    image.colorSpace(MagickCore::sRGBColorspace);
  }
  Pixels pixels(image.columns() * image.rows());
  if (!pixels.empty()) image.write(0, 0, image.columns(), image.rows(), "RGBA", Magick::CharPixel, pixels.data());
  return pixels;
}

// `client` is the address of a std::function, which must outlive the read that reports to it.
// Returning MagickTrue lets ImageMagick carry on; MagickFalse would cancel its work. An extent of
// zero is skipped, as it gives no fraction.
MagickCore::MagickBooleanType Monitor(const char*, MagickCore::MagickOffsetType offset,
                                      MagickCore::MagickSizeType extent, void* client) {
  const auto& progress = *static_cast<const std::function<void(double)>*>(client);
  if (extent > 0) progress(static_cast<double>(offset) / static_cast<double>(extent));
  return MagickCore::MagickTrue;
}

// Lays the layers over one another in the order given, the first at the bottom, with each blend
// mode replaced by normal. Needs at least one layer, since the first one sets up the canvas.
Pixels FlattenWithImageMagick(std::vector<Magick::Image> layers, int32_t width, int32_t height) {
  for (Magick::Image& layer : layers) {
    // Copies of a Magick::Image share their pixels and settings. This gives the layer its own
    // before the page is written through the raw pointer, which would otherwise change the
    // caller's image too.
    layer.modifyImage();
    // ImageMagick takes the flattened canvas size from the first image's page. Only the page's
    // size is set; its offset still places the layer.
    layer.image()->page.width = static_cast<size_t>(width);
    layer.image()->page.height = static_cast<size_t>(height);
    layer.compose(MagickCore::OverCompositeOp);
  }
  // The canvas is first filled with the first image's background colour, so this keeps places that
  // no layer covers transparent.
  layers.front().backgroundColor(Magick::Color("none"));
  Magick::Image flat;
  Magick::flattenImages(&flat, layers.begin(), layers.end());
  return ExportRgba(flat);
}

// The blend modes' names, for the note that a layer is laid as normal.
std::string BlendName(const char* key) {
  static const std::pair<std::string_view, std::string_view> kNames[] = {
      {"pass", "pass through"}, {"diss", "dissolve"},    {"dark", "darken"},       {"mul ", "multiply"},
      {"idiv", "colour burn"},  {"lbrn", "linear burn"}, {"dkCl", "darker colour"}, {"lite", "lighten"},
      {"scrn", "screen"},       {"div ", "colour dodge"}, {"lddg", "linear dodge"}, {"lgCl", "lighter colour"},
      {"over", "overlay"},      {"sLit", "soft light"},  {"hLit", "hard light"},   {"vLit", "vivid light"},
      {"lLit", "linear light"}, {"pLit", "pin light"},   {"hMix", "hard mix"},     {"diff", "difference"},
      {"smud", "exclusion"},    {"fsub", "subtract"},    {"fdiv", "divide"},       {"hue ", "hue"},
      {"sat ", "saturation"},   {"colr", "colour"},      {"lum ", "luminosity"}};
  for (const auto& [k, name] : kNames) {
    // The whole key is compared, so `key` must end in a null and keep its padding: "mul " matches,
    // "mul" does not. A key outside the table is shown itself, in quotes.
    if (k == key) return std::string(name);
  }
  return "'" + Printable(key) + "'";
}

// The visible layers, decoded by the tool's own decoder straight into their
// buffers. Like ImageMagick's decoder it leaves out layers without pixels.
void DecodeLayersOf(std::span<const uint8_t> bytes, const PsdLayout& layout, const LoadOptions& options,
                    Document& doc) {
  std::vector<const PsdLayerRecord*> records;
  int64_t total = 0;
  for (const PsdLayerRecord& record : layout.layers) {
    // Widened before subtracting, as the difference of two 32-bit edges can overflow 32 bits.
    const int64_t width = int64_t{record.right} - record.left, height = int64_t{record.bottom} - record.top;
    if (width <= 0 || height <= 0) continue;
    if (record.flags & 2) {
      doc.notes.push_back("layer '" + record.name + "' is hidden: left out");
      continue;
    }
    if (std::string_view(record.blendMode) != "norm") {
      doc.notes.push_back("layer '" + record.name + "' blends as " + BlendName(record.blendMode) +
                          " in the document: composited as normal");
    }
    Layer& layer = doc.layers.emplace_back();
    layer.name = record.name;
    layer.rect = {record.left, record.top, static_cast<int32_t>(width), static_cast<int32_t>(height)};
    records.push_back(&record);
    total += width * height;
  }
  if (doc.layers.empty()) throw Error(kExitBadInput, Printable(doc.path) + ": the document has no visible layers");
  // The pixel pointers are taken only now that doc.layers is complete: adding a layer may move the
  // others and leave earlier pointers dangling. Entry j of `records` belongs to layer j, because
  // both grow together.
  std::vector<LayerDecode> decodes;
  for (size_t j = 0; j < records.size(); ++j) {
    decodes.push_back({records[j], &doc.layers[j].pixels, options.bottomUp,
                       "layer " + std::to_string(j) + " '" + doc.layers[j].name + "'"});
  }
  std::function<void(int64_t)> progress;
  // `total` is above zero here, as each layer kept has at least one pixel.
  if (options.progress) progress = [&](int64_t done) { options.progress(static_cast<double>(done) / total); };
  DecodeLayers(bytes, layout, decodes, options.threads, Printable(doc.path), progress);
  doc.bottomUp = options.bottomUp;
}

// With `layers`, the visible layers as Magick++ decodes them; always the
// stored composite, and ImageMagick's flatten of the layers when asked for.
void ReadWithImageMagick(const std::vector<uint8_t>& bytes, const PsdLayout& layout, const LoadOptions& options,
                         bool layers, Document& doc) {
  const std::string path = Printable(doc.path);  // in messages
  std::vector<Magick::Image> images;
  try {
    Magick::ReadOptions read;
    // The blob has no file name to tell its format by, so the format is named outright.
    std::strcpy(read.imageInfo()->magick, layout.version == 1 ? "PSD" : "PSB");
    // Without `layers` the tool's own decoder has already reported this stage, so ImageMagick's
    // reading stays silent. The monitor gets the address of this local, which lives until the read
    // is over.
    std::function<void(double)> progress = layers ? options.progress : nullptr;
    if (progress) MagickCore::SetImageInfoProgressMonitor(read.imageInfo(), Monitor, &progress);
    Magick::readImages(&images, Magick::Blob(bytes.data(), bytes.size()), read);
    // The first image is the stored composite and the layers follow it, so a single image means no
    // layers.
    if (images.size() < 2) throw Error(kExitBadInput, path + ": the document has no layers, only a flattened image");
    if (images[0].columns() != layout.width || images[0].rows() != layout.height) {
      throw Error(kExitBadInput, path + ": corrupt PSD: the stored composite does not have the document's size");
    }
    doc.composite = ExportRgba(images[0]);

    std::vector<Magick::Image> visible;
    for (size_t i = 1; i < images.size(); ++i) {
      Magick::Image& image = images[i];
      const MagickCore::CompositeOperator compose = image.compose();
      Layer layer;
      layer.name = Printable(image.label());
      // Copied before ExportRgba below may convert the layer's colour space, so the flatten starts
      // from the layer as it was read.
      if (compose != MagickCore::NoCompositeOp && options.imageMagickFlatten) visible.push_back(image);
      if (!layers) continue;
      if (compose == MagickCore::NoCompositeOp) {
        doc.notes.push_back("layer '" + layer.name + "' is hidden: left out");
        continue;
      }
      if (compose != MagickCore::OverCompositeOp) {
        doc.notes.push_back("layer '" + layer.name + "' blends as " +
                            MagickCore::CommandOptionToMnemonic(MagickCore::MagickComposeOptions, compose) +
                            " in the document: composited as normal");
      }
      const MagickCore::RectangleInfo& page = image.constImage()->page;
      // Checked before the export takes memory for the pixels. The number is the layer's place
      // among the visible ones, as in DecodeLayersOf.
      CheckPixelCount(path + ": layer " + std::to_string(doc.layers.size()) + " '" + layer.name + "'",
                      static_cast<int64_t>(image.columns()), static_cast<int64_t>(image.rows()));
      layer.rect = {static_cast<int32_t>(page.x), static_cast<int32_t>(page.y), static_cast<int32_t>(image.columns()),
                    static_cast<int32_t>(image.rows())};
      layer.pixels = ExportRgba(image);
      doc.layers.push_back(std::move(layer));
    }
    if (layers && doc.layers.empty()) throw Error(kExitBadInput, path + ": the document has no visible layers");
    if (options.imageMagickFlatten && !visible.empty())
      doc.imageMagickFlatten = FlattenWithImageMagick(std::move(visible), doc.width, doc.height);
  } catch (const Magick::Exception& exception) {
    throw Error(kExitBadInput, path + ": cannot decode: " + ExplainImageMagickLimit(Message(exception)));
  }
}

}  // namespace

// For a 100x100 canvas with one layer of that size in a 5,000 byte file, the tool's own decoder
// counts 5,000 + 40,000 = 45,000 bytes. ImageMagick adds 5,000 + 160,000 + 40,000, making 250,000,
// and its flatten another 120,000.
uint64_t LoadMemory(const PsdLayout& layout, uint64_t fileSize, const LoadOptions& options) {
  const auto area = [](int64_t width, int64_t height) {
    return static_cast<uint64_t>(std::max<int64_t>(0, width) * std::max<int64_t>(0, height));
  };
  const uint64_t canvas = area(layout.width, layout.height);
  uint64_t layers = 0;
  // Hidden layers count too, though they are left out of the document.
  for (const PsdLayerRecord& layer : layout.layers) {
    layers += area(int64_t{layer.right} - layer.left, int64_t{layer.bottom} - layer.top);
  }
  // The file and the layers as RGBA words.
  uint64_t bytes = fileSize + 4 * layers;
  if (!DecodesNatively(layout) || options.imageMagickLayers || options.imageMagickFlatten) {
    // Magick++'s copy of the file, its images of every layer and of the
    // composite (four 16-bit channels), the composite as RGBA words.
    bytes += fileSize + 8 * (layers + canvas) + 4 * canvas;
    if (options.imageMagickFlatten) bytes += (8 + 4) * canvas;  // its flatten, and as RGBA words
  }
  return bytes;
}

// Applies the same tests as DecodeLayersOf in the same order, so rectangle i is that of layer i
// there. A change to one needs the same change in the other.
std::vector<zinto::host::Rect> LayerRects(const PsdLayout& layout) {
  // Both decoders leave out layers without pixels and hidden layers.
  std::vector<zinto::host::Rect> rects;
  for (const PsdLayerRecord& layer : layout.layers) {
    const int64_t width = int64_t{layer.right} - layer.left, height = int64_t{layer.bottom} - layer.top;
    if (width <= 0 || height <= 0 || (layer.flags & 0x02) != 0) continue;
    rects.push_back({layer.left, layer.top, static_cast<int32_t>(width), static_cast<int32_t>(height)});
  }
  return rects;
}

Document LoadDocument(const std::string& path, const LoadOptions& options) {
  const std::string name = Printable(path);
  const std::vector<uint8_t> bytes = ReadFile(path, name, options);
  const PsdLayout layout = ScanPsd(bytes, name);
  // Runs before any pixels are decoded, so an exception from the hook stops the load before that
  // memory is taken.
  if (options.beforeDecode) options.beforeDecode(layout, LoadMemory(layout, bytes.size(), options));

  Document doc;
  doc.path = path;
  doc.width = static_cast<int32_t>(layout.width);
  doc.height = static_cast<int32_t>(layout.height);
  const bool native = DecodesNatively(layout) && !options.imageMagickLayers;
  if (native) DecodeLayersOf(bytes, layout, options, doc);
  // When the layers are already decoded, `layers` is false and ImageMagick adds only the composite
  // and its flatten, not the layers a second time. If it does not run at all, the Document gets no
  // composite.
  if (!native || options.imageMagickFlatten) ReadWithImageMagick(bytes, layout, options, !native, doc);
  return doc;
}

}  // namespace psdcomp
