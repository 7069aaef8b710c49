#include "render/adjustment.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <span>
#include <vector>

#include "psd/bytes.h"

namespace psdcomp {
namespace {

// An adjustment that maps each colour channel through a table of its own.
class ChannelTables : public Adjustment {
 public:
  ChannelTables(std::string description, const std::array<std::array<uint8_t, 256>, 3>& tables)
      : description_(std::move(description)), tables_(tables) {}
  void Apply(uint32_t* pixels, int32_t count) const override {
    for (int32_t i = 0; i < count; ++i) {
      const uint32_t p = pixels[i];
      pixels[i] = (p & 0xFF000000u) | uint32_t{tables_[0][p & 255]} | uint32_t{tables_[1][p >> 8 & 255]} << 8 |
                  uint32_t{tables_[2][p >> 16 & 255]} << 16;
    }
  }
  std::string Describe() const override { return description_; }

 private:
  std::string description_;
  std::array<std::array<uint8_t, 256>, 3> tables_;
};

using Table = std::array<uint8_t, 256>;
using Tables = std::array<Table, 3>;

// The big-endian number of `size` bytes at `at` of a block, 0 past its end.
uint32_t Number(std::span<const uint8_t> data, size_t at, int size) {
  return at + static_cast<size_t>(size) <= data.size() ? static_cast<uint32_t>(ReadBigEndian(data.data() + at, size)) : 0;
}

uint8_t Clamp(double v) { return static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }

Table Identity() {
  Table table;
  for (int v = 0; v < 256; ++v) table[static_cast<size_t>(v)] = static_cast<uint8_t>(v);
  return table;
}

// first, then second.
Table Then(const Table& first, const Table& second) {
  Table table;
  for (size_t v = 0; v < 256; ++v) table[v] = second[first[v]];
  return table;
}

// Posterize, n levels: k = floor(v n / 256), then k 255 / (n - 1) rounded down.
std::unique_ptr<Adjustment> Posterize(std::span<const uint8_t> data) {
  const uint32_t levels = std::clamp<uint32_t>(Number(data, 0, 2), 2, 255);
  Table table;
  for (uint32_t v = 0; v < 256; ++v) table[v] = static_cast<uint8_t>(v * levels / 256 * 255 / (levels - 1));
  return std::make_unique<ChannelTables>("posterize " + std::to_string(levels) + " levels", Tables{table, table, table});
}

// Threshold: white where the luminosity reaches the level, else black.
class Threshold : public Adjustment {
 public:
  Threshold(uint32_t level, bool gray) : level_(level), gray_(gray) {}
  void Apply(uint32_t* pixels, int32_t count) const override {
    for (int32_t i = 0; i < count; ++i) {
      const uint32_t p = pixels[i], r = p & 255, g = p >> 8 & 255, b = p >> 16 & 255;
      // 30 R + 59 G + 11 B over 100, exact halves rounded down.
      const uint32_t value = gray_ ? r : (30 * r + 59 * g + 11 * b + 49) / 100;
      pixels[i] = (p & 0xFF000000u) | (value >= level_ ? 0xFFFFFFu : 0);
    }
  }
  std::string Describe() const override { return "threshold " + std::to_string(level_); }

 private:
  uint32_t level_;
  bool gray_;
};

// One levels record: the input range stretched to 0..255, the gamma, then
// the output range, each step rounded.
Table LevelsTable(std::span<const uint8_t> data, size_t at) {
  const double inLow = Number(data, at, 2), inHigh = std::max<uint32_t>(Number(data, at + 2, 2), 1),
               outLow = Number(data, at + 4, 2), outHigh = Number(data, at + 6, 2);
  const double gamma = std::clamp(Number(data, at + 8, 2) / 100.0, 0.1, 9.99);
  // Above a gamma of 1 the curve near black is a quadratic through 0 that
  // joins the power curve where the power curve's slope has come down to
  // 1.4 (fitted to the editor's composites).
  constexpr double kJoinSlope = 1.4;
  const double join = gamma > 1 ? std::pow(kJoinSlope * gamma, 1.0 / (1.0 / gamma - 1.0)) : 0.0;
  const double atJoin = std::pow(join, 1.0 / gamma);
  const double square = join > 0 ? (kJoinSlope * join - atJoin) / (join * join) : 0.0,
               linear = kJoinSlope - 2 * square * join;
  const auto curve = [&](double t) { return t < join ? linear * t + square * t * t : std::pow(t, 1.0 / gamma); };
  Table table;
  for (int v = 0; v < 256; ++v) {
    const double stretched = Clamp((v - inLow) * 255.0 / std::max(inHigh - inLow, 1.0)) / 255.0;
    const double curved = Clamp(255.0 * curve(stretched)) / 255.0;
    table[static_cast<size_t>(v)] = Clamp(outLow + curved * (outHigh - outLow));
  }
  return table;
}

bool IsIdentityLevels(std::span<const uint8_t> data, size_t at) {
  return Number(data, at, 2) == 0 && Number(data, at + 2, 2) == 255 && Number(data, at + 4, 2) == 0 &&
         Number(data, at + 6, 2) == 255 && Number(data, at + 8, 2) == 100;
}

// Levels: each channel's own record, then the composite's (record 0; the
// gray channel's is record 1 in a grayscale document).
std::unique_ptr<Adjustment> Levels(std::span<const uint8_t> data, bool gray) {
  constexpr size_t kRecord = 10, kFirst = 2;
  const auto record = [&](size_t i) { return kFirst + i * kRecord; };
  const Table composite = LevelsTable(data, record(0));
  Tables tables;
  for (size_t c = 0; c < 3; ++c) {
    const size_t own = gray ? 1 : c + 1;
    const Table channel = IsIdentityLevels(data, record(own)) || data.size() < record(own) + kRecord
                              ? Identity()
                              : LevelsTable(data, record(own));
    tables[c] = gray ? channel : Then(channel, composite);
  }
  return std::make_unique<ChannelTables>("levels", tables);
}

// A natural cubic spline through the points (input, output), flat beyond
// the end points, clamped to 0..255.
Table CurveTable(std::vector<std::pair<double, double>> points) {
  std::ranges::sort(points);
  points.erase(std::unique(points.begin(), points.end(), [](auto& a, auto& b) { return a.first == b.first; }),
               points.end());
  if (points.size() < 2) return Identity();
  const size_t n = points.size();
  std::vector<double> x(n), y(n), m(n, 0.0);
  for (size_t i = 0; i < n; ++i) x[i] = points[i].first, y[i] = points[i].second;
  // The second derivatives, zero at both ends (tridiagonal solve).
  std::vector<double> c(n, 0.0), d(n, 0.0);
  for (size_t i = 1; i + 1 < n; ++i) {
    const double h0 = x[i] - x[i - 1], h1 = x[i + 1] - x[i];
    const double a = h0 / 6, b = (h0 + h1) / 3, r = (y[i + 1] - y[i]) / h1 - (y[i] - y[i - 1]) / h0;
    const double denominator = b - a * c[i - 1];
    c[i] = (h1 / 6) / denominator;
    d[i] = (r - a * d[i - 1]) / denominator;
  }
  for (size_t i = n - 1; i-- > 1;) m[i] = d[i] - c[i] * m[i + 1];
  Table table;
  for (int v = 0; v < 256; ++v) {
    double out;
    if (v <= x.front()) {
      out = y.front();
    } else if (v >= x.back()) {
      out = y.back();
    } else {
      size_t k = 1;
      while (x[k] < v) ++k;
      const double h = x[k] - x[k - 1], t1 = x[k] - v, t0 = v - x[k - 1];
      out = m[k - 1] * t1 * t1 * t1 / (6 * h) + m[k] * t0 * t0 * t0 / (6 * h) + (y[k - 1] / h - m[k - 1] * h / 6) * t1 +
            (y[k] / h - m[k] * h / 6) * t0;
    }
    table[static_cast<size_t>(v)] = Clamp(out);
  }
  return table;
}

// Curves: per channel, a count and (output, input) points; a channel's
// curve before the composite's.
std::unique_ptr<Adjustment> Curves(std::span<const uint8_t> data, bool gray) {
  const uint32_t channels = Number(data, 3, 4);
  size_t at = 7;
  std::array<Table, 4> curves{Identity(), Identity(), Identity(), Identity()};
  for (uint32_t channel = 0; channel < 32; ++channel) {
    if ((channels & (1u << channel)) == 0) continue;
    const uint32_t count = Number(data, at, 2);
    at += 2;
    if (count > 19 || at + size_t{count} * 4 > data.size()) break;
    std::vector<std::pair<double, double>> points;
    for (uint32_t i = 0; i < count; ++i, at += 4) points.emplace_back(Number(data, at + 2, 2), Number(data, at, 2));
    if (channel < 4) curves[channel] = CurveTable(points);
  }
  Tables tables;
  for (size_t c = 0; c < 3; ++c) tables[c] = gray ? Then(curves[1], curves[0]) : Then(curves[c + 1], curves[0]);
  return std::make_unique<ChannelTables>("curves", tables);
}

int32_t Signed16(std::span<const uint8_t> data, size_t at) { return static_cast<int16_t>(Number(data, at, 2)); }

float Float32(std::span<const uint8_t> data, size_t at) {
  const uint32_t bits = Number(data, at, 4);
  float value;
  std::memcpy(&value, &bits, 4);
  return std::isfinite(value) ? value : 0.0f;
}

// Brightness/contrast in its legacy form (pivot 127): for c > 0,
// (x + b - 127) / (1 - c / 100) + 127; otherwise (x - 127)(1 + c / 100) +
// 127 + b; rounded and clamped.
std::unique_ptr<Adjustment> LegacyBrightness(int32_t brightness, int32_t contrast) {
  const double c = std::clamp(contrast, -100, 99) / 100.0, b = std::clamp(brightness, -255, 255);
  Table table;
  for (int v = 0; v < 256; ++v) {
    table[static_cast<size_t>(v)] = Clamp(c > 0 ? (v + b - 127) / (1 - c) + 127 : (v - 127) * (1 + c) + 127 + b);
  }
  return std::make_unique<ChannelTables>(
      "brightness " + std::to_string(brightness) + ", contrast " + std::to_string(contrast) + " (legacy)",
      Tables{table, table, table});
}

// Exposure, in linear light: decoded with a 2.2 power, times 2^exposure,
// plus the offset, raised to 1 / gamma, encoded again.
std::unique_ptr<Adjustment> Exposure(std::span<const uint8_t> data) {
  const double exposure = std::clamp(Float32(data, 2), -20.0f, 20.0f), offset = std::clamp(Float32(data, 6), -1.0f, 1.0f),
               gamma = std::clamp(Float32(data, 10), 0.01f, 9.99f);
  Table table;
  for (int v = 0; v < 256; ++v) {
    const double linear = std::pow(v / 255.0, 2.2) * std::exp2(exposure) + offset;
    table[static_cast<size_t>(v)] = Clamp(255.0 * std::pow(std::max(linear, 0.0), 1.0 / (gamma * 2.2)));
  }
  char text[64];
  std::snprintf(text, sizeof text, "exposure %+.2f, offset %+.4f, gamma %.2f", exposure, offset, gamma);
  return std::make_unique<ChannelTables>(text, Tables{table, table, table});
}

// HSL as the non-separable formulas have it, each in 0..1.
struct Hsl {
  double h, s, l;
};

Hsl ToHsl(double r, double g, double b) {
  const double max = std::max({r, g, b}), min = std::min({r, g, b}), l = (max + min) / 2, d = max - min;
  if (d == 0) return {0, 0, l};
  const double s = l > 0.5 ? d / (2 - max - min) : d / (max + min);
  double h = max == r ? (g - b) / d + (g < b ? 6 : 0) : max == g ? (b - r) / d + 2 : (r - g) / d + 4;
  return {h / 6, s, l};
}

double HueToChannel(double p, double q, double t) {
  if (t < 0) t += 1;
  if (t > 1) t -= 1;
  if (t < 1.0 / 6) return p + (q - p) * 6 * t;
  if (t < 0.5) return q;
  if (t < 2.0 / 3) return p + (q - p) * (2.0 / 3 - t) * 6;
  return p;
}

void FromHsl(const Hsl& c, double out[3]) {
  if (c.s == 0) {
    out[0] = out[1] = out[2] = c.l;
    return;
  }
  const double q = c.l < 0.5 ? c.l * (1 + c.s) : c.l + c.s - c.l * c.s, p = 2 * c.l - q;
  out[0] = HueToChannel(p, q, c.h + 1.0 / 3), out[1] = HueToChannel(p, q, c.h), out[2] = HueToChannel(p, q, c.h - 1.0 / 3);
}

// Hue/saturation: colorized, every pixel takes the hue and saturation
// given and keeps its lightness, moved by the lightness setting; otherwise
// the master lightness first (on the 8-bit colour), then hue and
// saturation from that colour.
// One of the six colour ranges: its hues a .. d (rising from a to b, whole
// from b to c, falling from c to d, round the circle) and its settings.
struct HueRange {
  int32_t a = 0, b = 0, c = 0, d = 0, hue = 0, saturation = 0, lightness = 0;

  double Weight(double degrees) const {
    const auto around = [&](double v) { return std::fmod(std::fmod(v - a, 360.0) + 360.0, 360.0); };
    const double t = around(degrees), rise = around(b), whole = around(c), fall = around(d);
    if (t <= rise) return rise > 0 ? t / rise : 1;
    if (t <= whole) return 1;
    if (t <= fall) return fall > whole ? (fall - t) / (fall - whole) : 0;
    return 0;
  }
};

// The saturation setting as a factor.
double SaturationFactor(int32_t s) { return s > 0 ? 1 / std::max(1 - s / 100.0, 1e-6) : 1 + s / 100.0; }

class HueSaturation : public Adjustment {
 public:
  HueSaturation(bool colorize, int32_t hue, int32_t saturation, int32_t lightness, std::vector<HueRange> ranges)
      : colorize_(colorize), hue_(hue), saturation_(saturation), lightness_(lightness), ranges_(std::move(ranges)) {}

  void Apply(uint32_t* pixels, int32_t count) const override {
    for (int32_t i = 0; i < count; ++i) {
      const uint32_t p = pixels[i];
      double rgb[3] = {static_cast<double>(p & 255), static_cast<double>(p >> 8 & 255), static_cast<double>(p >> 16 & 255)};
      const double l = lightness_ / 100.0;
      if (!colorize_ && lightness_ != 0) {
        const double m = std::round(2.55 * std::abs(lightness_));
        for (double& v : rgb) v = std::round(lightness_ < 0 ? v * (255 - m) / 255 : v + (255 - v) * m / 255);
      }
      double hueShift = hue_, rangeLightness = 0, rangeSaturation = 1;
      if (!colorize_ && !ranges_.empty()) {
        const double degrees = ToHsl(rgb[0] / 255, rgb[1] / 255, rgb[2] / 255).h * 360;
        for (const HueRange& range : ranges_) {
          const double w = range.Weight(degrees);
          hueShift += w * range.hue;
          rangeLightness += w * range.lightness;
          rangeSaturation += w * (SaturationFactor(range.saturation) - 1);
        }
        // Range lightness pulls each channel towards the pixel's own
        // largest channel (up) or smallest (down).
        rangeLightness = std::clamp(rangeLightness, -100.0, 100.0) / 100;
        const double most = std::max({rgb[0], rgb[1], rgb[2]}), least = std::min({rgb[0], rgb[1], rgb[2]});
        for (double& v : rgb) v += rangeLightness > 0 ? (most - v) * rangeLightness : (v - least) * rangeLightness;
      }
      Hsl hsl = ToHsl(rgb[0] / 255, rgb[1] / 255, rgb[2] / 255);
      if (colorize_) {
        hsl.h = hue_ / 360.0, hsl.s = saturation_ / 100.0;
        hsl.l = l < 0 ? hsl.l * (1 + l) : hsl.l + (1 - hsl.l) * l;
      } else {
        hsl.h = std::fmod(std::fmod(hsl.h + hueShift / 360.0, 1.0) + 1.0, 1.0);
        hsl.s = std::clamp(hsl.s * SaturationFactor(saturation_) * std::max(rangeSaturation, 0.0), 0.0, 1.0);
      }
      double out[3];
      FromHsl(hsl, out);
      pixels[i] = (p & 0xFF000000u) | uint32_t{Clamp(out[0] * 255)} | uint32_t{Clamp(out[1] * 255)} << 8 |
                  uint32_t{Clamp(out[2] * 255)} << 16;
    }
  }
  std::string Describe() const override {
    return std::string(colorize_ ? "colorize" : "hue/saturation") + " hue " + std::to_string(hue_) + ", saturation " +
           std::to_string(saturation_) + ", lightness " + std::to_string(lightness_);
  }

 private:
  bool colorize_;
  int32_t hue_, saturation_, lightness_;
  std::vector<HueRange> ranges_;
};

// Hue/saturation ("hue2"): version, colorize, the colorize settings, the
// master's, then six colour ranges, each four hues and three settings.
std::unique_ptr<Adjustment> ReadHueSaturation(std::span<const uint8_t> data) {
  if (data.size() < 16) return nullptr;
  const bool colorize = data[2] != 0;
  const size_t at = colorize ? 4 : 10;
  std::vector<HueRange> ranges;
  for (size_t r = 0; r < 6 && data.size() >= 16 + (r + 1) * 14; ++r) {
    const size_t start = 16 + r * 14;
    HueRange range{Signed16(data, start),
                   Signed16(data, start + 2),
                   Signed16(data, start + 4),
                   Signed16(data, start + 6),
                   std::clamp(Signed16(data, start + 8), -180, 180),
                   std::clamp(Signed16(data, start + 10), -100, 100),
                   std::clamp(Signed16(data, start + 12), -100, 100)};
    if (range.hue != 0 || range.saturation != 0 || range.lightness != 0) ranges.push_back(range);
  }
  return std::make_unique<HueSaturation>(colorize, std::clamp(Signed16(data, at), -180, 360),
                                         std::clamp(Signed16(data, at + 2), -100, 100),
                                         std::clamp(Signed16(data, at + 4), -100, 100), std::move(ranges));
}

std::unique_ptr<Adjustment> Invert() {
  std::array<std::array<uint8_t, 256>, 3> tables{};
  for (auto& table : tables) {
    for (int v = 0; v < 256; ++v) table[static_cast<size_t>(v)] = static_cast<uint8_t>(255 - v);
  }
  return std::make_unique<ChannelTables>("invert", tables);
}

}  // namespace

std::unique_ptr<Adjustment> ReadAdjustment(const PsdLayerRecord& record, const PsdLayout& layout) {
  const bool gray = layout.colorMode == 1;
  if (FindBlock(record.blocks, "nvrt")) return Invert();
  if (const PsdBlock* block = FindBlock(record.blocks, "post")) return Posterize(block->data);
  if (const PsdBlock* block = FindBlock(record.blocks, "thrs")) {
    return std::make_unique<Threshold>(std::clamp<uint32_t>(Number(block->data, 0, 2), 1, 255), gray);
  }
  if (const PsdBlock* block = FindBlock(record.blocks, "levl")) return Levels(block->data, gray);
  if (const PsdBlock* block = FindBlock(record.blocks, "curv")) return Curves(block->data, gray);
  if (const PsdBlock* block = FindBlock(record.blocks, "expA"); block && !gray) return Exposure(block->data);
  if (const PsdBlock* block = FindBlock(record.blocks, "hue2")) return ReadHueSaturation(block->data);
  // Brightness/contrast: only the legacy form, the one documents without
  // the newer settings block hold.
  if (const PsdBlock* block = FindBlock(record.blocks, "brit"); block && !FindBlock(record.blocks, "CgEd")) {
    return LegacyBrightness(Signed16(block->data, 0), Signed16(block->data, 2));
  }
  return nullptr;
}

}  // namespace psdcomp
