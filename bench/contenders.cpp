/*
 * Composites the same scene in several ways behind one interface: through the host's jobs, by
 * direct calls to the row kernels, and with pixman, libvips and optionally ImageMagick, next to a
 * plain copy and a floor measurement. Constructors do the preparation, reset() puts the
 * backgrounds back, run() does the work to be measured, and result(c) returns canvas c as
 * straight-alpha words, or nothing where no picture is meant. The contenders built on Work share
 * its output buffers, so a result must be fetched before another of them is reset or run.
 * InitPeers has to come before the libvips and ImageMagick contenders are built.
 */
#include "bench/contenders.h"

#include <pixman.h>
#include <vips/vips.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <span>
#include <stdexcept>
#include <thread>

#include "zinto/host/jobs.h"

#if ZINTO_BENCH_MAGICK
#include <Magick++.h>
#endif

namespace zinto::bench {
namespace {

// Widens before multiplying, so a large canvas does not overflow 32 bits.
size_t Area(const Canvas& c) { return size_t(c.width) * c.height; }

host::Rect RectOf(const Placement& at) { return {at.x, at.y, at.width, at.height}; }
// The span only borrows the layer's pixels, so the scene must outlive every job it is given to.
std::span<const uint32_t> PixelsOf(const Layer& layer) {
  return {layer.pixels, size_t(layer.at.width) * size_t(layer.at.height)};
}

// A contender that composites into the shared work buffers.
class WorkContender : public Contender {
 public:
  // Scene and work are held by reference and must outlive the contender.
  WorkContender(std::string key, const Scene& scene, Work& work)
      : Contender(std::move(key)), scene_(scene), work_(work) {}
  // Layers are blended in place over the background, so without this a second run would composite
  // onto the first run's output.
  void reset() override { work_.reset(scene_); }
  Pixels result(size_t c) override { return work_.outputs[c]; }

 protected:
  const Scene& scene_;
  Work& work_;
};

// The rows of every canvas into its work buffer, canvas after canvas.
std::vector<RowBlend> AllRows(const Scene& scene, Work& work, bool convertRows) {
  // The rows are built from the addresses of the output buffers, so those buffers must not be
  // resized while the rows are in use.
  std::vector<RowBlend> all;
  for (size_t c = 0; c < scene.canvases.size(); ++c) {
    const auto rows = convertRows ? ConvertRows(scene.canvases[c], work.outputs[c].data())
                                  : FlattenRows(scene.canvases[c], work.outputs[c].data());
    all.insert(all.end(), rows.begin(), rows.end());
  }
  return all;
}

// Turns a failed job into an exception, so that a broken run is not measured as a fast one.
void Check(const host::RunResult& result) {
  if (!result) throw std::runtime_error("job failed: " + result.failure->type + ": " + result.failure->message);
}

// Runs the flatten job through the host runtime. Jobs are set up once in the constructor, so run()
// pays for execution and not for adding layers.
class Flatten final : public WorkContender {
 public:
  Flatten(const host::Runtime& runtime, const Scene& scene, Work& work, int workers)
      : WorkContender("flatten", scene, work), runtime_(runtime), options_{.workers = workers, .batchSize = 1} {
    // One job for all canvases when they take the same number of layers,
    // else one job per canvas.
    const bool uniform = std::all_of(scene.canvases.begin(), scene.canvases.end(), [&](const Canvas& c) {
      // Three canvases of 3 layers each share one job with three outputs; canvases of 3 and 2
      // layers get a job each. With no canvases the lambda is not called, so canvases[0] is not
      // touched.
      return c.layers.size() == scene.canvases[0].layers.size();
    });
    for (size_t c = 0; c < scene.canvases.size(); ++c) {
      const Canvas& canvas = scene.canvases[c];
      // The first canvas always opens a job; later ones do so only when the counts differ.
      // Otherwise their layers and output are appended to the same job, in canvas order.
      if (c == 0 || !uniform) jobs_.push_back(std::make_unique<host::FlattenJob>(int32_t(canvas.layers.size()), false));
      for (const Layer& layer : canvas.layers) jobs_.back()->addLayer(PixelsOf(layer), RectOf(layer.at));
      jobs_.back()->addOutput(work.outputs[c], canvas.width, canvas.height);
    }
  }
  void run() override {
    // Jobs run one after another; the workers share out the work within a job, not across jobs.
    for (const auto& job : jobs_) Check(job->run(runtime_, options_));
  }

 private:
  const host::Runtime& runtime_;
  host::RunOptions options_;
  std::vector<std::unique_ptr<host::FlattenJob>> jobs_;
};

// Canvas c is group c; its layers go in top first, since the job blends a
// group from its highest layer index down.
class Convert final : public WorkContender {
 public:
  // Puts all canvases into one job, each as a range of consecutive layer indices.
  Convert(const host::Runtime& runtime, const Scene& scene, Work& work, int workers)
      : WorkContender("convert", scene, work), runtime_(runtime), options_{.workers = workers, .batchSize = 1} {
    int32_t first = 0;
    for (size_t c = 0; c < scene.canvases.size(); ++c) {
      const Canvas& canvas = scene.canvases[c];
      for (auto layer = canvas.layers.rbegin(); layer != canvas.layers.rend(); ++layer) {
        job_.addLayer(PixelsOf(*layer), RectOf(layer->at));
      }
      // The range is inclusive. Canvases with 3 and 2 layers become groups 0..2 and 3..4. A canvas
      // without layers gives last = first - 1, and the next group starts at the same index.
      const int32_t last = first + int32_t(canvas.layers.size()) - 1;
      job_.addGroup(first, last, work.outputs[c], {0, 0, canvas.width, canvas.height});
      first = last + 1;
    }
  }
  void run() override { Check(job_.run(runtime_, options_)); }

 private:
  const host::Runtime& runtime_;
  host::RunOptions options_;
  host::ConvertJob job_;
};

// Hands all rows to the kernel in a single call from the calling thread, leaving out the job
// machinery. Compared with the job contenders, it shows what scheduling and checked reads add.
class Kernel final : public WorkContender {
 public:
  Kernel(const Scene& scene, Work& work, bool convertRows)
      : WorkContender(convertRows ? "kernel_convert" : "kernel_flatten", scene, work),
        rows_(AllRows(scene, work, convertRows)) {}
  void run() override { BlendRows(rows_.data(), rows_.size()); }

 private:
  std::vector<RowBlend> rows_;
};

// Copies the source spans that flattening would blend, a measure of plain memory traffic for the
// same rows.
class Memcpy final : public WorkContender {
 public:
  Memcpy(const Scene& scene, Work& work) : WorkContender("memcpy", scene, work), rows_(AllRows(scene, work, false)) {}
  void run() override {
    // begin and end count pixels and apply to both source and output; outFirst shifts only the
    // output. A span from 10 to 30 copies 80 bytes.
    for (const RowBlend& r : rows_)
      std::memcpy(r.out + r.outFirst + r.begin, r.src + r.begin, size_t(r.end - r.begin) * 4);
  }
  // The buffers hold copied layers, not a composite, so there is no picture to compare.
  Pixels result(size_t) override { return {}; }

 private:
  std::vector<RowBlend> rows_;
};

// Passes each canvas's rows to FloorRows, with the canvas as the unit of work shared between
// threads.
class Floor final : public WorkContender {
 public:
  Floor(const Scene& scene, Work& work, int workers, bool convertRows)
      : WorkContender(convertRows ? "floor_convert" : "floor", scene, work), workers_(workers) {
    for (size_t c = 0; c < scene.canvases.size(); ++c) {
      uint32_t* out = work.outputs[c].data();
      rows_.push_back(convertRows ? ConvertRows(scene.canvases[c], out) : FlattenRows(scene.canvases[c], out));
    }
  }
  void run() override {
    // Each fetch_add hands out a different canvas index, so no canvas is taken twice. Relaxed
    // order is enough because the counter guards no other data: rows_ does not change during a
    // run.
    std::atomic<size_t> next{0};
    auto worker = [&] {
      for (size_t c; (c = next.fetch_add(1, std::memory_order_relaxed)) < rows_.size();) {
        FloorRows(rows_[c].data(), rows_[c].size());
      }
    };
    // A single worker runs on the calling thread, so its time includes no thread start.
    if (workers_ == 1) return worker();
    // The pool is declared after next and worker, so it is destroyed first; each jthread joins
    // there, before the variables it uses go away.
    std::vector<std::jthread> pool;
    for (int w = 0; w < workers_; ++w) pool.emplace_back(worker);
  }
  Pixels result(size_t) override { return {}; }

 private:
  int workers_;
  std::vector<std::vector<RowBlend>> rows_;
};

// pixman's a8b8g8r8 is this project's word layout, premultiplied.
uint32_t Premultiply(uint32_t p) {
  // Adding 127 before the division rounds to nearest: channel 200 at alpha 128 becomes (25600 +
  // 127) / 255 = 100.
  const uint32_t a = p >> 24;
  auto channel = [&](int shift) { return ((p >> shift & 0xFFu) * a + 127) / 255 << shift; };
  return channel(0) | channel(8) | channel(16) | a << 24;
}

// Undoes Premultiply up to rounding: 100 at alpha 128 comes back as (25500 + 64) / 128 = 199, not
// 200, so results can differ slightly from straight-alpha ones. Alpha 0 returns early to avoid
// dividing by zero. The cap at 255 matters when a channel exceeds alpha: 129 at 128 would give 257
// and spill into the next channel.
uint32_t Unpremultiply(uint32_t p) {
  const uint32_t a = p >> 24;
  if (a == 0) return 0;
  auto channel = [&](int shift) { return std::min<uint32_t>(255, ((p >> shift & 0xFFu) * 255 + a / 2) / a) << shift; };
  return channel(0) | channel(8) | channel(16) | a << 24;
}

Pixels Premultiplied(const uint32_t* pixels, size_t count) {
  Pixels out(pixels, pixels + count);
  for (uint32_t& p : out) p = Premultiply(p);
  return out;
}

// Composites with pixman, which needs premultiplied pixels. Layers and backgrounds are converted
// in the constructor and the output is converted back in result(), so run() holds only the
// compositing.
class PixmanOver final : public Contender {
 public:
  explicit PixmanOver(const Scene& scene) : Contender("pixman") {
    for (const Canvas& c : scene.canvases) {
      CanvasImages& images = canvases_.emplace_back();
      images.background = Premultiplied(c.background, Area(c));
      images.output = images.background;
      // pixman works directly on the bits it is given, so the output buffer must keep its address
      // as long as this image exists.
      images.outputImage = Image(c.width, c.height, images.output.data());
      for (const Layer& layer : c.layers) {
        images.layers.push_back(Premultiplied(layer.pixels, size_t(layer.at.width) * layer.at.height));
        images.layerImages.push_back({Image(layer.at.width, layer.at.height, images.layers.back().data()), layer.at});
      }
    }
  }
  // The images go first, while the pixel buffers they point into still exist; those are freed
  // afterwards with the members.
  ~PixmanOver() override {
    for (CanvasImages& images : canvases_) {
      pixman_image_unref(images.outputImage);
      for (auto& [image, at] : images.layerImages) pixman_image_unref(image);
    }
  }
  void reset() override {
    // Copies into the existing buffer instead of replacing it, because outputImage points at that
    // storage.
    for (CanvasImages& images : canvases_)
      std::copy(images.background.begin(), images.background.end(), images.output.begin());
  }
  void run() override {
    for (CanvasImages& images : canvases_) {
      for (auto& [image, at] : images.layerImages) {
        // The output is both destination and backdrop, so layers must be drawn in scene order,
        // bottom first.
        pixman_image_composite32(PIXMAN_OP_OVER, image, nullptr, images.outputImage, 0, 0, 0, 0, at.x, at.y, at.width,
                                 at.height);
      }
    }
  }
  Pixels result(size_t c) override {
    // Converts a copy, so calling this twice does not unpremultiply the output twice.
    Pixels out = canvases_[c].output;
    for (uint32_t& p : out) p = Unpremultiply(p);
    return out;
  }

 private:
  static pixman_image_t* Image(int32_t width, int32_t height, uint32_t* bits) {
    // The last argument is the row stride in bytes, four per pixel.
    return pixman_image_create_bits(PIXMAN_a8b8g8r8, width, height, bits, width * 4);
  }
  struct CanvasImages {
    Pixels background, output;
    std::vector<Pixels> layers;
    pixman_image_t* outputImage = nullptr;
    std::vector<std::pair<pixman_image_t*, Placement>> layerImages;
  };
  std::vector<CanvasImages> canvases_;
};

// Composites with libvips. It keeps its own outputs and reads the scene's pixels in place.
class VipsComposite final : public Contender {
 public:
  explicit VipsComposite(const Scene& scene) : Contender("vips") {
    for (const Canvas& c : scene.canvases) {
      CanvasImages& images = canvases_.emplace_back();
      images.width = c.width;
      images.height = c.height;
      images.background = Image(c.background, c.width, c.height);
      for (const Layer& layer : c.layers) {
        images.layers.push_back({Image(layer.pixels, layer.at.width, layer.at.height), layer.at});
      }
    }
  }
  ~VipsComposite() override {
    // Frees the outputs of the last run.
    reset();
    for (CanvasImages& images : canvases_) {
      g_object_unref(images.background);
      for (auto& [image, at] : images.layers) g_object_unref(image);
    }
  }
  void reset() override {
    for (CanvasImages& images : canvases_) {
      // g_free accepts null, so this works before any run. Clearing the pointer keeps a second
      // reset from freeing the same memory again.
      g_free(images.output);
      images.output = nullptr;
    }
  }
  // Chains one composite per layer, each over the result of the one before. libvips evaluates on
  // demand, so the pixels are computed when the chain is written to memory. reset() must come
  // between runs, since the output pointer is overwritten here.
  void run() override {
    for (CanvasImages& images : canvases_) {
      VipsImage* image = images.background;
      // Takes an extra reference to the background, so the loop can release its input the same way
      // at every step without freeing the stored image.
      g_object_ref(image);
      for (auto& [layer, at] : images.layers) {
        VipsImage* over = nullptr;
        const int failed = vips_composite2(image, layer, &over, VIPS_BLEND_MODE_OVER, "x", at.x, "y", at.y, nullptr);
        // The new image holds its own reference to its input, so ours can go. Releasing before the
        // test covers the failing case as well.
        g_object_unref(image);
        if (failed) throw std::runtime_error(std::string("vips_composite2: ") + vips_error_buffer());
        image = over;
      }
      size_t size = 0;
      images.output = vips_image_write_to_memory(image, &size);
      g_object_unref(image);
      if (!images.output) throw std::runtime_error(std::string("vips: ") + vips_error_buffer());
    }
  }
  // Valid only after run(). The words are copied out because reset() frees the buffer.
  Pixels result(size_t c) override {
    const CanvasImages& images = canvases_[c];
    const auto* words = static_cast<const uint32_t*>(images.output);
    return Pixels(words, words + size_t(images.width) * images.height);
  }

 private:
  static VipsImage* Image(const uint32_t* pixels, int32_t width, int32_t height) {
    // libvips does not copy this memory, so the pixels must outlive the image.
    VipsImage* raw =
        vips_image_new_from_memory(pixels, size_t(width) * height * 4, width, height, 4, VIPS_FORMAT_UCHAR);
    VipsImage* srgb = nullptr;
    // Marks the four bands as sRGB, so the fourth is taken as alpha. The test on raw comes first
    // so that a failed load is not passed on.
    if (!raw || vips_copy(raw, &srgb, "interpretation", VIPS_INTERPRETATION_sRGB, nullptr)) {
      throw std::runtime_error(std::string("vips: ") + vips_error_buffer());
    }
    g_object_unref(raw);
    return srgb;
  }
  struct CanvasImages {
    int32_t width = 0, height = 0;
    VipsImage* background = nullptr;
    std::vector<std::pair<VipsImage*, Placement>> layers;
    void* output = nullptr;
  };
  std::vector<CanvasImages> canvases_;
};

#if ZINTO_BENCH_MAGICK

// Composites with ImageMagick. Layers are imported once in the constructor; the output image is
// rebuilt on every reset because compositing draws into it.
class MagickOver final : public Contender {
 public:
  explicit MagickOver(const Scene& scene) : Contender("magick"), scene_(scene) {
    for (const Canvas& c : scene.canvases) {
      CanvasImages& images = canvases_.emplace_back();
      for (const Layer& layer : c.layers) images.layers.push_back(Image(layer.pixels, layer.at.width, layer.at.height));
    }
  }
  // Needed before the first run too, since the constructor leaves the outputs empty.
  void reset() override {
    for (size_t c = 0; c < canvases_.size(); ++c) {
      const Canvas& canvas = scene_.canvases[c];
      canvases_[c].output = Image(canvas.background, canvas.width, canvas.height);
    }
  }
  void run() override {
    for (size_t c = 0; c < canvases_.size(); ++c) {
      const Canvas& canvas = scene_.canvases[c];
      for (size_t j = 0; j < canvas.layers.size(); ++j) {
        canvases_[c].output.composite(canvases_[c].layers[j], canvas.layers[j].at.x, canvas.layers[j].at.y,
                                      MagickCore::OverCompositeOp);
      }
    }
  }
  Pixels result(size_t c) override {
    const Canvas& canvas = scene_.canvases[c];
    Pixels out(Area(canvas));
    // Exports the pixels as four bytes each in r, g, b, a order, which matches the word layout in
    // memory.
    canvases_[c].output.write(0, 0, canvas.width, canvas.height, "RGBA", MagickCore::CharPixel, out.data());
    return out;
  }

 private:
  static Magick::Image Image(const uint32_t* pixels, int32_t width, int32_t height) {
    return Magick::Image(size_t(width), size_t(height), "RGBA", MagickCore::CharPixel, pixels);
  }
  struct CanvasImages {
    std::vector<Magick::Image> layers;
    Magick::Image output;
  };
  const Scene& scene_;
  std::vector<CanvasImages> canvases_;
};

#endif

}  // namespace

// Only sizes the buffers; reset() fills them with the backgrounds.
Work::Work(const Scene& scene) {
  for (const Canvas& c : scene.canvases) outputs.emplace_back(Area(c));
}

// Expects the scene the buffers were sized for, as the length copied comes from the buffer and not
// from the canvas.
void Work::reset(const Scene& scene) {
  for (size_t c = 0; c < outputs.size(); ++c) {
    std::memcpy(outputs[c].data(), scene.canvases[c].background, outputs[c].size() * 4);
  }
}

std::unique_ptr<Contender> MakeFlatten(const host::Runtime& runtime, const Scene& scene, Work& work, int workers) {
  return std::make_unique<Flatten>(runtime, scene, work, workers);
}
std::unique_ptr<Contender> MakeConvert(const host::Runtime& runtime, const Scene& scene, Work& work, int workers) {
  return std::make_unique<Convert>(runtime, scene, work, workers);
}
std::unique_ptr<Contender> MakeKernel(const Scene& scene, Work& work, bool convertRows) {
  return std::make_unique<Kernel>(scene, work, convertRows);
}
std::unique_ptr<Contender> MakeMemcpy(const Scene& scene, Work& work) { return std::make_unique<Memcpy>(scene, work); }
std::unique_ptr<Contender> MakeFloor(const Scene& scene, Work& work, int workers, bool convertRows) {
  return std::make_unique<Floor>(scene, work, workers, convertRows);
}
// The contender keeps its own premultiplied copies, so the scene is needed only during this call.
std::unique_ptr<Contender> MakePixman(const Scene& scene) { return std::make_unique<PixmanOver>(scene); }
std::unique_ptr<Contender> MakeVips(const Scene& scene) { return std::make_unique<VipsComposite>(scene); }

#if ZINTO_BENCH_MAGICK
std::unique_ptr<Contender> MakeMagick(const Scene& scene) { return std::make_unique<MagickOver>(scene); }
#else
// Without ImageMagick there is no contender, so callers must test for null.
std::unique_ptr<Contender> MakeMagick(const Scene&) { return nullptr; }
#endif

// Limits the peers to one thread each, so they compare with single-threaded runs.
void InitPeers(const char* argv0) {
  if (VIPS_INIT(argv0)) throw std::runtime_error("vips: cannot start");
  vips_concurrency_set(1);
  // Turns off the operation cache; with it, a repeated run could reuse an earlier result instead
  // of compositing again.
  vips_cache_set_max(0);
#if ZINTO_BENCH_MAGICK
  Magick::InitializeMagick(argv0);
  Magick::ResourceLimits::thread(1);
#endif
}

std::string PeerVersions() {
  std::string text = std::string("pixman ") + pixman_version_string() + ", libvips " + vips_version_string();
#if ZINTO_BENCH_MAGICK
  const std::string magick = MagickCore::GetMagickVersion(nullptr);  // "ImageMagick 6.9.11-60 Q16 ... https://..."
  // Cuts the text before the web address. If none is found, find gives npos and the whole string
  // is kept.
  text += ", " + magick.substr(0, magick.find(" http"));
#endif
  return text;
}

}  // namespace zinto::bench
