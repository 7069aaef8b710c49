// The PNG encoder: every level gives back the same pixels, as ImageMagick
// reads them, higher levels smaller files; an image encoded in bands reads
// back the same in libspng, ImageMagick and PIL whatever the bands, in the
// same bytes on any number of workers; several images encode at once, each
// handed over once.

#include "output/png.h"

#include <spng.h>

#include <mutex>
#include <set>

#include "tool_test_support.h"

namespace psdcomp::test {
namespace {

// An image with every alpha, smooth runs and, in its left third, noise
// (whole pixels of it: a noisy byte in every pixel makes level 9 crawl).
Image Sample(int32_t width, int32_t height, uint32_t seed) {
  Image image{width, height, Pixels(size_t(width) * size_t(height))};
  uint32_t noise = seed;
  for (int32_t y = 0; y < height; ++y) {
    for (int32_t x = 0; x < width; ++x) {
      noise = noise * 1664525 + 1013904223;
      const uint32_t r = uint32_t(x * 255 / width), g = uint32_t(y * 255 / height);
      image.pixels[size_t(y) * size_t(width) + size_t(x)] =
          x < width / 3 ? noise : r | g << 8 | 40 << 16 | uint32_t((x + y) % 256) << 24;
    }
  }
  return image;
}

Image Decode(const Png& png) {
  Magick::Image image(Magick::Blob(png.data(), png.size()));
  return ExportImage(image);
}

// libspng's reading, CRCs and the stream's Adler-32 checked.
Image DecodeWithSpng(const Png& png) {
  const std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> context(spng_ctx_new(0), spng_ctx_free);
  spng_ctx* ctx = context.get();
  spng_ihdr header{};
  size_t size = 0;
  int status = spng_set_png_buffer(ctx, png.data(), png.size());
  if (status == 0) status = spng_set_image_limits(ctx, 1 << 30, 1 << 30);
  if (status == 0) status = spng_get_ihdr(ctx, &header);
  if (status == 0) status = spng_decoded_image_size(ctx, SPNG_FMT_RGBA8, &size);
  Image image{int32_t(header.width), int32_t(header.height), Pixels(size / 4)};
  if (status == 0) status = spng_decode_image(ctx, image.pixels.data(), size, SPNG_FMT_RGBA8, 0);
  if (status != 0) ADD_FAILURE() << "libspng: " << spng_strerror(status);
  return image;
}

bool SameBytes(const Png& a, const Png& b) {
  return std::ranges::equal(std::span<const uint8_t>(a), std::span<const uint8_t>(b));
}

TEST(EncodePng, EveryLevelGivesBackThePixels) {
  const Image image = Sample(301, 77, 1);
  size_t stored = 0, smallest = SIZE_MAX;
  for (const int level : {0, 1, 6, 9}) {
    SCOPED_TRACE("level " + std::to_string(level));
    const Png png = EncodePng(image.width, image.height, image.pixels, level);
    const Image back = Decode(png);
    EXPECT_EQ(back.width, image.width);
    EXPECT_EQ(back.height, image.height);
    EXPECT_TRUE(SamePixels(back.pixels, image.pixels));
    if (level == 0) stored = png.size();
    EXPECT_LE(png.size(), level == 0 ? stored : smallest);
    smallest = std::min(smallest, png.size());
  }
  EXPECT_LT(smallest, stored / 2);
}

struct BandCase {
  const char* name;
  int32_t width, height, bandRows;
};

// Enough pixels for eight workers in the last three.
const BandCase kBandCases[] = {
    {"one pixel wide, bands of one row", 1, 300, 1},
    {"bands of one row", 301, 77, 1},
    {"bands of eight rows, the last one short", 301, 77, 8},
    {"one band a row short of the image", 301, 77, 76},
    {"one band of the whole image", 301, 77, 77},
    {"one band taller than the image", 301, 77, 500},
    {"many bands of three rows", 1030, 520, 3},
    {"bands of the height EncodePng takes, the last one short", 4099, 131, PngBandRows(4099)},
    {"rows wider than a band: a row in each", 140000, 4, PngBandRows(140000)},
};

// Writes each RGBA PNG of `folder` as NAME.rgba, its pixels as PIL reads them.
void DecodeWithPil(const TempFolder& folder) {
  WriteBytes(folder / "decode.py",
             "import glob, sys\n"
             "from PIL import Image\n"
             "for path in glob.glob(sys.argv[1] + '/*.png'):\n"
             "    with Image.open(path) as image:\n"
             "        assert image.mode == 'RGBA', image.mode\n"
             "        open(path[:-4] + '.rgba', 'wb').write(image.tobytes())\n");
  const std::string command = "/usr/bin/python3 '" + folder / "decode.py" + "' '" + folder.path().string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

TEST(EncodePngInBands, EveryDecoderReadsBackThePixelsInTheSameBytesOnAnyNumberOfWorkers) {
  const TempFolder folder;
  std::vector<std::pair<std::string, const Image*>> written;
  std::vector<Image> images;
  images.reserve(std::size(kBandCases));
  for (const BandCase& c : kBandCases) {
    SCOPED_TRACE(c.name);
    const Image& image = images.emplace_back(Sample(c.width, c.height, uint32_t(images.size())));
    for (const int level : {0, 1, 6, 9}) {
      SCOPED_TRACE("level " + std::to_string(level));
      const Png png = EncodePngInBands(image.width, image.height, image.pixels, level, 1, c.bandRows);
      for (const int threads : {2, 3, 8}) {
        const Png again = EncodePngInBands(image.width, image.height, image.pixels, level, threads, c.bandRows);
        EXPECT_TRUE(SameBytes(again, png)) << threads << " workers";
      }
      const Image spng = DecodeWithSpng(png);
      EXPECT_EQ(spng.width, image.width);
      EXPECT_EQ(spng.height, image.height);
      EXPECT_TRUE(SamePixels(spng.pixels, image.pixels)) << "libspng";
      // Debian's ImageMagick policy refuses very wide images.
      if (uint64_t(image.width) <= Magick::ResourceLimits::width()) {
        EXPECT_TRUE(SamePixels(Decode(png).pixels, image.pixels)) << "ImageMagick";
      }
      const std::string name = std::to_string(written.size());
      WriteBytes(folder / (name + ".png"), std::string(reinterpret_cast<const char*>(png.data()), png.size()));
      written.emplace_back(c.name + (", level " + std::to_string(level)), &image);
    }
  }
  DecodeWithPil(folder);
  for (size_t i = 0; i < written.size(); ++i) {
    const std::string bytes = ReadText(folder / (std::to_string(i) + ".rgba"));
    Pixels pixels(bytes.size() / 4);
    std::memcpy(pixels.data(), bytes.data(), pixels.size() * 4);
    EXPECT_TRUE(SamePixels(pixels, written[i].second->pixels)) << "PIL: " << written[i].first;
  }
}

TEST(EncodePng, TellsTheFractionOfRowsEncoded) {
  // Through libspng, and in bands on several workers.
  for (const auto& [width, height] : {std::pair{301, 77}, std::pair{1030, 520}}) {
    SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
    const Image image = Sample(width, height, 3);
    std::mutex mutex;
    std::vector<double> told;
    EncodePng(image.width, image.height, image.pixels, 1, 4, [&](double fraction) {
      const std::lock_guard lock(mutex);
      told.push_back(fraction);
    });
    ASSERT_GE(told.size(), 2u);
    EXPECT_TRUE(std::ranges::is_sorted(told));
    EXPECT_GT(told.front(), 0);
    EXPECT_EQ(told.back(), 1);
  }
}

TEST(EncodePngs, HandsOverEveryImageOnceOnAnyNumberOfWorkers) {
  std::vector<Image> images;
  for (uint32_t i = 0; i < 7; ++i) images.push_back(Sample(int32_t(20 + i * 13), int32_t(9 + i), i));
  // Large enough for bands, which spread over the workers too.
  images.insert(images.begin() + 3, Sample(1030, 520, 7));
  std::vector<PngImage> views;
  for (const Image& image : images) views.push_back({image.width, image.height, image.pixels});
  for (const int threads : {1, 3, 16}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    std::set<size_t> seen;
    EncodePngs(views, 1, threads, [&](size_t i, Png png) {
      EXPECT_TRUE(seen.insert(i).second) << "image " << i << " twice";
      EXPECT_TRUE(SamePixels(Decode(png).pixels, images[i].pixels)) << "image " << i;
      EXPECT_TRUE(SameBytes(png, EncodePng(images[i].width, images[i].height, images[i].pixels, 1))) << "image " << i;
    });
    EXPECT_EQ(seen.size(), images.size());
  }
  // A failure of the caller's step stops the rest and reaches the caller.
  size_t calls = 0;
  EXPECT_THROW(EncodePngs(views, 1, 1, [&](size_t, Png) { ++calls, throw std::runtime_error("full"); }),
               std::runtime_error);
  EXPECT_EQ(calls, 1u);
}

}  // namespace
}  // namespace psdcomp::test
