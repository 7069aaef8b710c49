#include "psd/document.h"

#include <Magick++.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "error.h"
#include "budget.h"
#include "psd/scan.h"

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
std::vector<uint8_t> ReadFile(const std::string& path, const std::string& name, const LoadOptions& options) {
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
  if (error == 0 && options.memoryLimit) CheckMemory(name, "to read it", size, *options.memoryLimit);
  if (error == 0) readUpTo(size);
  if (error != 0) throw Error(kExitBadInput, name + ": cannot read: " + std::strerror(error));
  return bytes;
}

// ImageMagick's messages read "client: reason `file' @ source/function/line";
// keep the reason (the file is a memory blob without a name).
std::string Message(const Magick::Exception& exception) {
  std::string text = exception.what();
  if (const size_t at = text.find(" @ "); at != std::string::npos) text.resize(at);
  if (text.ends_with(" `'")) text.resize(text.size() - 3);
  if (const std::string client = std::string(MagickCore::GetClientName()) + ": "; text.starts_with(client)) {
    text.erase(0, client.size());
  }
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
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

Pixels FlattenWithImageMagick(std::vector<Magick::Image> layers, int32_t width, int32_t height) {
  for (Magick::Image& layer : layers) {
    layer.modifyImage();
    layer.image()->page.width = static_cast<size_t>(width);
    layer.image()->page.height = static_cast<size_t>(height);
    layer.compose(MagickCore::OverCompositeOp);
  }
  layers.front().backgroundColor(Magick::Color("none"));
  Magick::Image flat;
  Magick::flattenImages(&flat, layers.begin(), layers.end());
  return ExportRgba(flat);
}

// ImageMagick's resource policy (policy.xml, or lower limits from MAGICK_*
// variables) stops a decode with these reasons; say where they come from.
std::string ExplainPolicy(const std::string& reason) {
  const bool size = reason.find("width or height exceeds limit") != std::string::npos;
  if (!size && reason.find("cache resources exhausted") == std::string::npos) return reason;
  std::string text = "ImageMagick's resource policy stopped it (" + reason + "): raise its " +
                     (size ? "width and height" : "memory, map, area and disk") +
                     " limits in its policy.xml (identify -list resource shows them)";
  for (const char* variable : {"MAGICK_AREA_LIMIT", "MAGICK_DISK_LIMIT", "MAGICK_MEMORY_LIMIT", "MAGICK_MAP_LIMIT",
                               "MAGICK_WIDTH_LIMIT", "MAGICK_HEIGHT_LIMIT"}) {
    if (std::getenv(variable)) text += std::string(", or unset ") + variable;
  }
  return text;
}

}  // namespace

uint64_t LoadMemory(const PsdLayout& layout, uint64_t fileSize, bool imageMagickFlatten) {
  // The file and the decoder's copy of it; every image as the decoder holds
  // it (four 16-bit channels) and as RGBA words beside it.
  constexpr uint64_t kPerPixel = 8 + 4;
  const uint64_t canvas = uint64_t{layout.width} * layout.height;
  uint64_t pixels = canvas * (imageMagickFlatten ? 2 : 1);
  for (const PsdLayerRecord& layer : layout.layers) {
    pixels += static_cast<uint64_t>(std::max<int64_t>(0, int64_t{layer.right} - layer.left)) *
              static_cast<uint64_t>(std::max<int64_t>(0, int64_t{layer.bottom} - layer.top));
  }
  return 2 * fileSize + pixels * kPerPixel;
}

std::vector<zinto::host::Rect> LayerRects(const PsdLayout& layout) {
  // The decoder leaves out hidden layers and layers without pixels.
  std::vector<zinto::host::Rect> rects;
  for (const PsdLayerRecord& layer : layout.layers) {
    const int64_t width = int64_t{layer.right} - layer.left, height = int64_t{layer.bottom} - layer.top;
    if ((layer.flags & 0x02) != 0 || width <= 0 || height <= 0) continue;
    rects.push_back({layer.left, layer.top, static_cast<int32_t>(width), static_cast<int32_t>(height)});
  }
  return rects;
}

Document LoadDocument(const std::string& path, const LoadOptions& options) {
  const std::string name = Printable(path);
  const std::vector<uint8_t> bytes = ReadFile(path, name, options);
  const PsdLayout layout = ScanPsd(bytes, name);
  if (options.beforeDecode) {
    options.beforeDecode(layout, LoadMemory(layout, bytes.size(), options.imageMagickFlatten));
  }

  Document doc;
  doc.path = path;
  doc.width = static_cast<int32_t>(layout.width);
  doc.height = static_cast<int32_t>(layout.height);
  std::vector<Magick::Image> images;
  try {
    Magick::ReadOptions read;
    std::strcpy(read.imageInfo()->magick, layout.version == 1 ? "PSD" : "PSB");
    std::function<void(double)> progress = options.progress;
    if (progress) MagickCore::SetImageInfoProgressMonitor(read.imageInfo(), Monitor, &progress);
    Magick::readImages(&images, Magick::Blob(bytes.data(), bytes.size()), read);
    if (images.size() < 2) throw Error(kExitBadInput, name + ": the document has no layers, only a flattened image");
    if (images[0].columns() != layout.width || images[0].rows() != layout.height) {
      throw Error(kExitBadInput, name + ": corrupt PSD: the stored composite does not have the document's size");
    }
    doc.composite = ExportRgba(images[0]);

    std::vector<Magick::Image> layers;
    for (size_t i = 1; i < images.size(); ++i) {
      Magick::Image& image = images[i];
      Layer layer;
      layer.name = Printable(image.label());
      const MagickCore::CompositeOperator compose = image.compose();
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
      CheckPixelCount(name + ": layer " + std::to_string(doc.layers.size()) + " '" + layer.name + "'",
                      static_cast<int64_t>(image.columns()), static_cast<int64_t>(image.rows()));
      layer.rect = {static_cast<int32_t>(page.x), static_cast<int32_t>(page.y), static_cast<int32_t>(image.columns()),
                    static_cast<int32_t>(image.rows())};
      layer.pixels = ExportRgba(image);
      doc.layers.push_back(std::move(layer));
      if (options.imageMagickFlatten) layers.push_back(image);
    }
    if (doc.layers.empty()) throw Error(kExitBadInput, name + ": the document has no visible layers");
    if (options.imageMagickFlatten)
      doc.imageMagickFlatten = FlattenWithImageMagick(std::move(layers), doc.width, doc.height);
  } catch (const Magick::Exception& exception) {
    throw Error(kExitBadInput, name + ": cannot decode: " + ExplainPolicy(Message(exception)));
  }
  return doc;
}

}  // namespace psdcomp
