// The PNG encoder: every level gives back the same pixels, as ImageMagick
// reads them, higher levels smaller files; several images encode at once,
// each handed over once.

#include "output/png.h"

#include <set>

#include "tool_test_support.h"

namespace psdcomp::test {
namespace {

// An odd-sized image with every alpha, smooth runs and noise.
Image Sample(int32_t width, int32_t height, uint32_t seed) {
  Image image{width, height, Pixels(size_t(width) * size_t(height))};
  uint32_t noise = seed;
  for (int32_t y = 0; y < height; ++y) {
    for (int32_t x = 0; x < width; ++x) {
      noise = noise * 1664525 + 1013904223;
      const uint32_t r = uint32_t(x * 255 / width), g = uint32_t(y * 255 / height), b = x < width / 2 ? noise >> 24 : 40;
      image.pixels[size_t(y) * size_t(width) + size_t(x)] = r | g << 8 | b << 16 | uint32_t((x + y) % 256) << 24;
    }
  }
  return image;
}

Image Decode(const std::vector<uint8_t>& png) {
  Magick::Image image(Magick::Blob(png.data(), png.size()));
  return ExportImage(image);
}

TEST(EncodePng, EveryLevelGivesBackThePixels) {
  const Image image = Sample(301, 77, 1);
  size_t stored = 0, smallest = SIZE_MAX;
  for (const int level : {0, 1, 6, 9}) {
    SCOPED_TRACE("level " + std::to_string(level));
    const std::vector<uint8_t> png = EncodePng(image.width, image.height, image.pixels, level);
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

TEST(EncodePngs, HandsOverEveryImageOnceOnAnyNumberOfWorkers) {
  std::vector<Image> images;
  for (uint32_t i = 0; i < 7; ++i) images.push_back(Sample(int32_t(20 + i * 13), int32_t(9 + i), i));
  std::vector<PngImage> views;
  for (const Image& image : images) views.push_back({image.width, image.height, image.pixels});
  for (const int threads : {1, 3, 16}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    std::set<size_t> seen;
    EncodePngs(views, 1, threads, [&](size_t i, std::vector<uint8_t> png) {
      EXPECT_TRUE(seen.insert(i).second) << "image " << i << " twice";
      EXPECT_TRUE(SamePixels(Decode(png).pixels, images[i].pixels)) << "image " << i;
    });
    EXPECT_EQ(seen.size(), images.size());
  }
  // A failure of the caller's step stops the rest and reaches the caller.
  size_t calls = 0;
  EXPECT_THROW(EncodePngs(views, 1, 1, [&](size_t, std::vector<uint8_t>) { ++calls, throw std::runtime_error("full"); }),
               std::runtime_error);
  EXPECT_EQ(calls, 1u);
}

}  // namespace
}  // namespace psdcomp::test
