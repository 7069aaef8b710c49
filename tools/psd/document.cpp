#include "psd/document.h"

#include <Magick++.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "error.h"
#include "psd/scan.h"

namespace psdcomp {
namespace {

std::vector<uint8_t> ReadFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  int error = fd < 0 ? errno : 0;
  std::vector<uint8_t> bytes;
  struct stat info {};
  if (fd >= 0 && fstat(fd, &info) != 0)
    error = errno;
  else if (fd >= 0 && S_ISDIR(info.st_mode))
    error = EISDIR;
  else if (fd >= 0) {
    bytes.reserve(static_cast<size_t>(info.st_size));
    uint8_t chunk[1 << 16];
    for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) != 0;) {
      if (n > 0)
        bytes.insert(bytes.end(), chunk, chunk + n);
      else if (errno != EINTR) {
        error = errno;
        break;
      }
    }
  }
  if (fd >= 0) close(fd);
  if (error != 0) throw Error(kExitBadInput, path + ": cannot read: " + std::strerror(error));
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

}  // namespace

Document LoadDocument(const std::string& path, const LoadOptions& options) {
  const std::vector<uint8_t> bytes = ReadFile(path);
  const PsdLayout layout = ScanPsd(bytes, path);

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
    if (images.size() < 2) throw Error(kExitBadInput, path + ": the document has no layers, only a flattened image");
    if (images[0].columns() != layout.width || images[0].rows() != layout.height) {
      throw Error(kExitBadInput, path + ": corrupt PSD: the stored composite does not have the document's size");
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
      CheckPixelCount(path + ": layer " + std::to_string(doc.layers.size()) + " '" + layer.name + "'",
                      static_cast<int64_t>(image.columns()), static_cast<int64_t>(image.rows()));
      layer.rect = {static_cast<int32_t>(page.x), static_cast<int32_t>(page.y), static_cast<int32_t>(image.columns()),
                    static_cast<int32_t>(image.rows())};
      layer.pixels = ExportRgba(image);
      doc.layers.push_back(std::move(layer));
      if (options.imageMagickFlatten) layers.push_back(image);
    }
    if (doc.layers.empty()) throw Error(kExitBadInput, path + ": the document has no visible layers");
    if (options.imageMagickFlatten)
      doc.imageMagickFlatten = FlattenWithImageMagick(std::move(layers), doc.width, doc.height);
  } catch (const Magick::Exception& exception) {
    throw Error(kExitBadInput, path + ": cannot decode: " + Message(exception));
  }
  return doc;
}

}  // namespace psdcomp
