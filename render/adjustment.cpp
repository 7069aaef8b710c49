#include "render/adjustment.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "psd/bytes.h"
#include "psd/color.h"
#include "psd/descriptor.h"
#include "psd/fill.h"
#include "render/adjustment_kernels.h"
#include "render/fill.h"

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

// A colour for each luminosity (30 R + 59 G + 11 B over 100).
class GradientLookup : public Adjustment {
 public:
  GradientLookup(std::string description, const Tables& colours)
      : description_(std::move(description)), colours_(colours) {}
  void Apply(uint32_t* pixels, int32_t count) const override {
    for (int32_t i = 0; i < count; ++i) {
      const uint32_t p = pixels[i];
      const uint32_t l = (30 * (p & 255) + 59 * (p >> 8 & 255) + 11 * (p >> 16 & 255) + 50) / 100;
      pixels[i] = (p & 0xFF000000u) | uint32_t{colours_[0][l]} | uint32_t{colours_[1][l]} << 8 |
                  uint32_t{colours_[2][l]} << 16;
    }
  }
  std::string Describe() const override { return description_; }

 private:
  std::string description_;
  Tables colours_;
};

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

// Posterize, n levels. In 8 bits k = floor(v n / 256), then k 255 / (n - 1)
// rounded down. Deeper documents are posterized on the editor's 15-bit
// scale (0..32768): the 8-bit value rounded to it, k = floor(v n / 32768),
// then k 32768 / (n - 1) rounded down, rounded back to 8 bits.
Table Posterize(uint32_t levels, int depth) {
  Table table;
  for (uint32_t v = 0; v < 256; ++v) {
    if (depth <= 8) {
      table[v] = static_cast<uint8_t>(v * levels / 256 * 255 / (levels - 1));
    } else {
      const uint32_t wide = (v * 32768 + 127) / 255, k = std::min(wide * levels / 32768, levels - 1);
      table[v] = static_cast<uint8_t>((k * 32768 / (levels - 1) * 255 + 16384) / 32768);
    }
  }
  return table;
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
// gray channel's is record 1 in a grayscale document). One table per
// colour channel of the document.
std::vector<Table> Levels(std::span<const uint8_t> data, size_t channels) {
  constexpr size_t kRecord = 10, kFirst = 2;
  const auto record = [&](size_t i) { return kFirst + i * kRecord; };
  const Table composite = LevelsTable(data, record(0));
  std::vector<Table> tables(channels);
  for (size_t c = 0; c < channels; ++c) {
    const Table own = IsIdentityLevels(data, record(c + 1)) || data.size() < record(c + 1) + kRecord
                          ? Identity()
                          : LevelsTable(data, record(c + 1));
    tables[c] = channels == 1 ? own : Then(own, composite);
  }
  return tables;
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
// curve before the composite's. One table per colour channel.
std::vector<Table> Curves(std::span<const uint8_t> data, size_t channels) {
  const uint32_t stored = Number(data, 3, 4);
  size_t at = 7;
  std::array<Table, 5> curves{Identity(), Identity(), Identity(), Identity(), Identity()};
  for (uint32_t channel = 0; channel < 32; ++channel) {
    if ((stored & (1u << channel)) == 0) continue;
    const uint32_t count = Number(data, at, 2);
    at += 2;
    if (count > 19 || at + size_t{count} * 4 > data.size()) break;
    std::vector<std::pair<double, double>> points;
    for (uint32_t i = 0; i < count; ++i, at += 4) points.emplace_back(Number(data, at + 2, 2), Number(data, at, 2));
    if (channel < curves.size()) curves[channel] = CurveTable(points);
  }
  std::vector<Table> tables(channels);
  for (size_t c = 0; c < channels; ++c) tables[c] = Then(curves[c + 1], curves[0]);
  return tables;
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
Table LegacyBrightness(int32_t brightness, int32_t contrast) {
  const double c = std::clamp(contrast, -100, 99) / 100.0, b = std::clamp(brightness, -255, 255);
  Table table;
  for (int v = 0; v < 256; ++v) {
    table[static_cast<size_t>(v)] = Clamp(c > 0 ? (v + b - 127) / (1 - c) + 127 : (v - 127) * (1 + c) + 127 + b);
  }
  return table;
}

// Brightness/contrast in its newer form ("CgEd": Brgh -150..150, Cntr
// -100..100, "means" the pivot): a curve keeping black and white where they
// are. The editor's formula is not known; this is a fitted approximation
// (docs/adjustments.md: within 7-12 steps, 4-6 on average, of the editor's
// four tables). Brightness is a soft knee, tanh(s x) / tanh(s) with s
// growing with |b| (its mirror image about the diagonal for b < 0), then
// contrast a sigmoid through the pivot, scaled to keep 0 and 1 (its
// inverse for c < 0).
Table ModernBrightness(int32_t brightness, int32_t contrast, double mean) {
  const double u = std::abs(brightness) / 100.0, knee = 3.285 * u - 0.895 * u * u;
  const double beta = 7.987 * std::abs(contrast) / 100.0, pivot = std::clamp(mean, 1.0, 254.0) / 255;
  const auto bright = [&](double x) {
    if (knee < 1e-6) return x;
    return brightness > 0 ? std::tanh(knee * x) / std::tanh(knee)
                          : std::atanh(std::min(x * std::tanh(knee), 1 - 1e-12)) / knee;
  };
  const auto sigmoid = [&](double v) { return 1 / (1 + std::exp(beta * (pivot - v))); };
  const double low = sigmoid(0), high = sigmoid(1);
  const auto contrasted = [&](double x) {
    if (beta < 1e-6) return x;
    if (contrast > 0) return (sigmoid(x) - low) / (high - low);
    const double s = std::clamp(low + x * (high - low), 1e-12, 1 - 1e-12);
    return pivot - std::log(1 / s - 1) / beta;
  };
  Table table;
  for (int v = 0; v < 256; ++v) table[static_cast<size_t>(v)] = Clamp(255 * contrasted(bright(v / 255.0)));
  return table;
}

// A document's tone curve: from the value stored (0..1) to linear light.
using ToneCurve = std::function<double(double)>;

// The gray tone curve ("kTRC") of the ICC profile a grayscale document
// embeds (image resource 1039), when it has one: a gamma or a table.
std::optional<ToneCurve> GrayToneCurve(const PsdLayout& layout) {
  const PsdBlock* profile = FindBlock(layout.resources, "1039");
  if (!profile) return std::nullopt;
  const std::span<const uint8_t> icc = profile->data;
  const uint32_t tags = Number(icc, 128, 4);
  for (uint32_t i = 0; i < tags && i < 1024; ++i) {
    const size_t entry = 132 + size_t{i} * 12;
    if (Number(icc, entry, 4) != 0x6B545243u) continue;  // 'kTRC'
    const size_t at = Number(icc, entry + 4, 4);
    if (Number(icc, at, 4) != 0x63757276u) return std::nullopt;  // only 'curv'
    const uint32_t count = Number(icc, at + 8, 4);
    if (count == 0) return ToneCurve([](double v) { return v; });
    if (count == 1) {
      const double gamma = Number(icc, at + 12, 2) / 256.0;
      return ToneCurve([gamma](double v) { return std::pow(v, gamma); });
    }
    if (count > 4096 || at + 12 + size_t{count} * 2 > icc.size()) return std::nullopt;
    std::vector<double> table(count);
    for (uint32_t k = 0; k < count; ++k) table[k] = Number(icc, at + 12 + size_t{k} * 2, 2) / 65535.0;
    return ToneCurve([table](double v) {
      const double x = std::clamp(v, 0.0, 1.0) * static_cast<double>(table.size() - 1);
      const auto k = std::min(static_cast<size_t>(x), table.size() - 2);
      return table[k] + (table[k + 1] - table[k]) * (x - static_cast<double>(k));
    });
  }
  return std::nullopt;
}

// Exposure, in linear light: decoded by the document's tone curve (a 2.2
// power for RGB), times 2^exposure, plus the offset, raised to 1 / gamma,
// encoded again.
Table Exposure(std::span<const uint8_t> data, const ToneCurve& decode) {
  const double exposure = std::clamp(Float32(data, 2), -20.0f, 20.0f), offset = std::clamp(Float32(data, 6), -1.0f, 1.0f),
               gamma = std::clamp(Float32(data, 10), 0.01f, 9.99f);
  // The curve sampled finely, to encode by searching it.
  std::vector<double> curve(4097);
  for (size_t k = 0; k < curve.size(); ++k) curve[k] = decode(static_cast<double>(k) / 4096);
  const auto encode = [&](double linear) {
    const auto at = std::lower_bound(curve.begin(), curve.end(), linear);
    if (at == curve.begin()) return 0.0;
    if (at == curve.end()) return 1.0;
    const auto k = static_cast<double>(at - curve.begin());
    return (k - 1 + (linear - *(at - 1)) / std::max(*at - *(at - 1), 1e-12)) / 4096;
  };
  Table table;
  for (int v = 0; v < 256; ++v) {
    const double linear = decode(v / 255.0) * std::exp2(exposure) + offset;
    table[static_cast<size_t>(v)] = Clamp(255.0 * encode(std::pow(std::max(linear, 0.0), 1.0 / gamma)));
  }
  return table;
}

std::string DescribeExposure(std::span<const uint8_t> data) {
  char text[64];
  std::snprintf(text, sizeof text, "exposure %+.2f, offset %+.4f, gamma %.2f", std::clamp(Float32(data, 2), -20.0f, 20.0f),
                std::clamp(Float32(data, 6), -1.0f, 1.0f), std::clamp(Float32(data, 10), 0.01f, 9.99f));
  return text;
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

// One of the six colour ranges: its hues a .. d (rising from a to b, whole
// from b to c, falling from c to d, round the circle) and its settings.
struct HueRange {
  int32_t a = 0, b = 0, c = 0, d = 0, hue = 0, saturation = 0, lightness = 0;
};

// The saturation setting as a factor: 1 / (1 - s / 100) above 0, at most
// 128 (what +100 gives: a range at +100 under a master at -97 multiplies
// saturation by 0.03 x 128 where the range is whole), 1 + s / 100 below.
double SaturationFactor(int32_t s) { return s > 0 ? 1 / std::max(1 - s / 100.0, 1.0 / 128) : 1 + s / 100.0; }

// Hue/saturation: colorized, every pixel takes the hue and saturation
// given and keeps its lightness, moved by the lightness setting; otherwise
// the master lightness first (on the 8-bit colour, in whole steps), then
// the colour ranges, hue and saturation from that colour. Drawn by the
// float kernel (render/adjustment_kernels.h).
class HueSaturation : public Adjustment {
 public:
  HueSaturation(bool colorize, int32_t hue, int32_t saturation, int32_t lightness, const std::vector<HueRange>& ranges)
      : colorize_(colorize), hue_(hue), saturation_(saturation), lightness_(lightness) {
    HueSaturationKernel& k = kernel_;
    k.colorize = colorize;
    const double m = std::abs(lightness) * 255 / 100;  // whole steps, rounded down
    for (int v = 0; v < 256; ++v) {
      k.lightness[v] = static_cast<uint32_t>(colorize || lightness == 0 ? v
                                             : lightness < 0       ? std::round(v * (255 - m) / 255)
                                                                   : std::round(v + (255 - v) * m / 255));
    }
    k.hueShift = static_cast<float>(hue);
    k.saturation = static_cast<float>(SaturationFactor(saturation));
    k.colorHue = static_cast<float>(hue / 360.0), k.colorSaturation = static_cast<float>(saturation / 100.0);
    k.colorLightness = static_cast<float>(lightness / 100.0);
    // A range's hues measured from half a degree past its stored start (a
    // fit: the dark and fully saturated pixels of two documents at the
    // ranges' edges land right only so).
    for (const HueRange& range : ranges) {
      if (k.ranges == 6) break;
      const auto around = [&](double v) { return std::fmod(std::fmod(v - range.a, 360.0) + 360.0, 360.0); };
      k.range[k.ranges++] = {static_cast<float>(range.a + 0.5),   static_cast<float>(around(range.b)),
                             static_cast<float>(around(range.c)), static_cast<float>(around(range.d)),
                             static_cast<float>(range.hue),       static_cast<float>(range.lightness),
                             static_cast<float>(SaturationFactor(range.saturation) - 1)};
    }
  }

  void Apply(uint32_t* pixels, int32_t count) const override { HueSaturationRow(kernel_, pixels, count); }
  const HueSaturationKernel& kernel() const { return kernel_; }
  std::string Describe() const override {
    return std::string(colorize_ ? "colorize" : "hue/saturation") + " hue " + std::to_string(hue_) + ", saturation " +
           std::to_string(saturation_) + ", lightness " + std::to_string(lightness_) +
           (kernel_.ranges > 0 ? ", " + std::to_string(kernel_.ranges) + " colour ranges" : "");
  }

 private:
  bool colorize_;
  int32_t hue_, saturation_, lightness_;
  HueSaturationKernel kernel_;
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
                                         std::clamp(Signed16(data, at + 4), -100, 100), ranges);
}

// A pixel's colour through a function of its three channels (0..255).
class PerPixel : public Adjustment {
 public:
  using Function = std::function<void(double rgb[3])>;
  PerPixel(std::string description, Function function)
      : description_(std::move(description)), function_(std::move(function)) {}
  void Apply(uint32_t* pixels, int32_t count) const override {
    for (int32_t i = 0; i < count; ++i) {
      const uint32_t p = pixels[i];
      double rgb[3] = {static_cast<double>(p & 255), static_cast<double>(p >> 8 & 255), static_cast<double>(p >> 16 & 255)};
      function_(rgb);
      pixels[i] = (p & 0xFF000000u) | uint32_t{Clamp(rgb[0])} | uint32_t{Clamp(rgb[1])} << 8 | uint32_t{Clamp(rgb[2])} << 16;
    }
  }
  std::string Describe() const override { return description_; }

 private:
  std::string description_;
  Function function_;
};

double Luminosity(const double rgb[3]) { return 0.3 * rgb[0] + 0.59 * rgb[1] + 0.11 * rgb[2]; }

// Moves the colour's luminosity back to `target`, keeping its hue.
void KeepLuminosity(double rgb[3], double target) {
  const double shift = target - Luminosity(rgb);
  for (int c = 0; c < 3; ++c) rgb[c] += shift;
  const double l = Luminosity(rgb), lo = std::min({rgb[0], rgb[1], rgb[2]}), hi = std::max({rgb[0], rgb[1], rgb[2]});
  for (int c = 0; c < 3; ++c) {
    if (lo < 0) rgb[c] = l + (rgb[c] - l) * l / std::max(l - lo, 1e-9);
    if (hi > 255) rgb[c] = l + (rgb[c] - l) * (255 - l) / std::max(hi - l, 1e-9);
  }
}

// Colour balance: per tone (shadows, midtones, highlights) a shift along
// cyan-red, magenta-green and yellow-blue, weighted by the pixel's
// lightness; optionally keeping the luminosity.
std::unique_ptr<Adjustment> ColorBalance(std::span<const uint8_t> data) {
  std::array<std::array<double, 3>, 3> shifts{};
  for (size_t tone = 0; tone < 3; ++tone) {
    for (size_t c = 0; c < 3; ++c) shifts[tone][c] = std::clamp(Signed16(data, (tone * 3 + c) * 2), -100, 100);
  }
  const bool keep = data.size() > 18 && data[18] != 0;
  return std::make_unique<PerPixel>("color balance", [shifts, keep](double rgb[3]) {
    const double lum = Luminosity(rgb);
    const double l = (std::max({rgb[0], rgb[1], rgb[2]}) + std::min({rgb[0], rgb[1], rgb[2]})) / 510;
    // Tone weights: shadows fade out above a third, highlights fade in
    // above two thirds, midtones between.
    constexpr double a = 0.25, b = 0.333, scale = 0.7;
    const double weight[3] = {std::clamp((l - b) / -a + 0.5, 0.0, 1.0) * scale,
                              std::clamp((l - b) / a + 0.5, 0.0, 1.0) * std::clamp((l + b - 1) / -a + 0.5, 0.0, 1.0) * scale,
                              std::clamp((l + b - 1) / a + 0.5, 0.0, 1.0) * scale};
    for (size_t tone = 0; tone < 3; ++tone) {
      for (size_t c = 0; c < 3; ++c) rgb[c] += shifts[tone][c] * weight[tone] * 255 / 100;
    }
    if (keep) KeepLuminosity(rgb, lum);
  });
}

// Channel mixer: each output channel a weighted sum of the three plus a
// constant (percentages); monochrome, the first for all three.
std::unique_ptr<Adjustment> ChannelMixer(std::span<const uint8_t> data) {
  const bool mono = Number(data, 2, 2) != 0;
  std::array<std::array<double, 5>, 3> mix{};
  for (size_t out = 0; out < 3; ++out) {
    for (size_t k = 0; k < 5; ++k) mix[out][k] = Signed16(data, 4 + ((mono ? 0 : out) * 5 + k) * 2) / 100.0;
  }
  return std::make_unique<PerPixel>(mono ? "channel mixer (monochrome)" : "channel mixer", [mix](double rgb[3]) {
    const double in[3] = {rgb[0], rgb[1], rgb[2]};
    for (size_t c = 0; c < 3; ++c) rgb[c] = mix[c][0] * in[0] + mix[c][1] * in[1] + mix[c][2] * in[2] + mix[c][4] * 255;
  });
}

// Selective colour: per colour range (reds .. magentas, whites, neutrals,
// blacks) amounts of cyan, magenta, yellow and black added to the inks
// (1 - channel), relative to the ink there or absolute.
std::unique_ptr<Adjustment> SelectiveColor(std::span<const uint8_t> data) {
  const bool relative = Number(data, 2, 2) == 0;
  std::array<std::array<double, 4>, 9> amounts{};
  for (size_t range = 0; range < 9; ++range) {
    for (size_t k = 0; k < 4; ++k) amounts[range][k] = std::clamp(Signed16(data, 4 + ((range + 1) * 4 + k) * 2), -100, 100) / 100.0;
  }
  return std::make_unique<PerPixel>(relative ? "selective color (relative)" : "selective color (absolute)",
                                    [amounts, relative](double rgb[3]) {
    const double hi = std::max({rgb[0], rgb[1], rgb[2]}) / 255, lo = std::min({rgb[0], rgb[1], rgb[2]}) / 255;
    const double mid = rgb[0] / 255 + rgb[1] / 255 + rgb[2] / 255 - hi - lo;
    const double r = rgb[0] / 255, g = rgb[1] / 255, b = rgb[2] / 255;
    // How much of each range the pixel holds.
    double weight[9] = {};
    const double chroma = hi - mid, secondary = mid - lo;
    if (r == hi) weight[0] = chroma;
    if (g == hi) weight[2] = chroma;
    if (b == hi) weight[4] = chroma;
    if (b == lo) weight[1] = secondary;  // yellow: red and green over blue
    if (r == lo) weight[3] = secondary;  // cyan
    if (g == lo) weight[5] = secondary;  // magenta
    weight[6] = std::max(0.0, (lo - 0.5) * 2);
    weight[7] = std::max(0.0, 1 - (std::abs(hi - 0.5) + std::abs(lo - 0.5)));
    weight[8] = std::max(0.0, (0.5 - hi) * 2);
    for (int c = 0; c < 3; ++c) {
      double ink = 1 - rgb[c] / 255;
      double change = 0;
      for (size_t range = 0; range < 9; ++range) {
        if (weight[range] == 0) continue;
        const double add = amounts[range][static_cast<size_t>(c)], black = amounts[range][3];
        const double amount = relative ? ((add + 1) * (black + 1) - 1) * ink : add + black;
        change += weight[range] * amount;
      }
      ink = std::clamp(ink + change, 0.0, 1.0);
      rgb[c] = 255 * (1 - ink);
    }
  });
}

// Photo filter: the colour multiplied in at the density, keeping the
// luminosity when asked.
std::unique_ptr<Adjustment> PhotoFilter(std::span<const uint8_t> data) {
  const uint32_t version = Number(data, 0, 2);
  double colour[3] = {255, 255, 255};
  const auto SetColour = [&](const FillColor& c) { colour[0] = c.r, colour[1] = c.g, colour[2] = c.b; };
  size_t at = 2;
  if (version == 3) {
    SetColour(LabToRgb(static_cast<int32_t>(Number(data, 2, 4)) / 100.0, static_cast<int32_t>(Number(data, 6, 4)) / 100.0,
                       static_cast<int32_t>(Number(data, 10, 4)) / 100.0));
    at = 14;
  } else {
    const uint32_t space = Number(data, 2, 2);
    if (space == 7) {
      SetColour(LabToRgb(Number(data, 4, 2) / 100.0, Signed16(data, 6) / 100.0, Signed16(data, 8) / 100.0));
    } else {
      for (int c = 0; c < 3; ++c) colour[c] = Number(data, 4 + 2 * static_cast<size_t>(c), 2) / 257.0;
    }
    at = 12;
  }
  const double density = std::clamp<uint32_t>(Number(data, at, 4), 0, 100) / 100.0;
  const bool keep = data.size() > at + 4 && data[at + 4] != 0;
  return std::make_unique<PerPixel>("photo filter " + std::to_string(static_cast<int>(density * 100)) + " %",
                                    [=](double rgb[3]) {
    const double lum = Luminosity(rgb);
    for (int c = 0; c < 3; ++c) rgb[c] = rgb[c] * (1 - density) + rgb[c] * colour[c] / 255 * density;
    if (keep) KeepLuminosity(rgb, lum);
  });
}

// Gradient map ("grdm"): version, reverse, dither, (version 3: the
// method), the gradient's name, its colour stops (location and midpoint in
// 4096ths and percent, a colour), its opacity stops, then the smoothness.
// Each pixel's luminosity looks up the gradient's colour, mixed between
// stops as a gradient fill mixes them.
std::unique_ptr<Adjustment> GradientMap(std::span<const uint8_t> data) {
  const uint32_t version = Number(data, 0, 2);
  GradientFill gradient;
  gradient.reverse = data.size() > 2 && data[2] != 0;
  if (version == 3) {
    const uint32_t method = Number(data, 4, 4);
    gradient.method = method == 0x4C6E7220u   ? GradientMethod::kLinear      // 'Lnr '
                      : method == 0x50726370u ? GradientMethod::kPerceptual  // 'Prcp'
                                              : GradientMethod::kClassic;
  }
  size_t at = version == 3 ? 8 : 4;
  const size_t nameLength = Number(data, at, 4);
  if (nameLength > 4096) return nullptr;
  at += 4 + nameLength * 2;
  const uint32_t stops = Number(data, at, 2);
  at += 2;
  if (stops < 1 || stops > 1024 || at + size_t{stops} * 20 > data.size()) return nullptr;
  for (uint32_t i = 0; i < stops; ++i, at += 20) {
    gradient.colors.push_back({std::clamp(Number(data, at, 4) / 4096.0, 0.0, 1.0),
                               std::clamp(Number(data, at + 4, 4) / 100.0, 0.0, 1.0),
                               {Number(data, at + 10, 2) / 257.0, Number(data, at + 12, 2) / 257.0,
                                Number(data, at + 14, 2) / 257.0}});
  }
  const uint32_t opacities = Number(data, at, 2);
  at += 2;
  if (opacities <= 1024 && at + size_t{opacities} * 10 <= data.size()) {
    for (uint32_t i = 0; i < opacities; ++i, at += 10) {
      gradient.opacities.push_back({std::clamp(Number(data, at, 4) / 4096.0, 0.0, 1.0),
                                    std::clamp(Number(data, at + 4, 4) / 100.0, 0.0, 1.0),
                                    std::min(Number(data, at + 8, 2), 255u) / 255.0});
    }
    if (at + 4 <= data.size()) gradient.smoothness = std::min(Number(data, at + 2, 2), 4096u) / 4096.0;
  }
  if (gradient.opacities.empty()) gradient.opacities.push_back({});
  const auto byLocation = [](auto& stops) { std::ranges::stable_sort(stops, {}, [](auto& s) { return s.location; }); };
  byLocation(gradient.colors);
  byLocation(gradient.opacities);
  Tables tables;
  for (int v = 0; v < 256; ++v) {
    const GradientSample colour = SampleGradient(gradient, gradient.reverse ? 1 - v / 255.0 : v / 255.0);
    tables[0][static_cast<size_t>(v)] = Clamp(colour.r);
    tables[1][static_cast<size_t>(v)] = Clamp(colour.g);
    tables[2][static_cast<size_t>(v)] = Clamp(colour.b);
  }
  char text[80];
  static constexpr const char* kMethods[] = {"classic", "perceptual", "linear"};
  std::snprintf(text, sizeof text, "gradient map, %u stops, %s%s", stops, kMethods[static_cast<int>(gradient.method)],
                gradient.reverse ? ", reversed" : "");
  return std::make_unique<GradientLookup>(text, tables);
}

// Vibrance ("vibA", a descriptor): "vibrance" raises the saturation of
// dull colours more than of vivid ones, "Strt" scales every colour's
// saturation as hue/saturation does; both -100..100.
std::unique_ptr<Adjustment> Vibrance(std::span<const uint8_t> data) {
  const Descriptor d = ReadVersionedDescriptor(data);
  const int32_t vibrance = static_cast<int32_t>(std::clamp(d.root.Number("vibrance"), -100.0, 100.0));
  const int32_t saturation = static_cast<int32_t>(std::clamp(d.root.Number("Strt"), -100.0, 100.0));
  return std::make_unique<PerPixel>(
      "vibrance " + std::to_string(vibrance) + ", saturation " + std::to_string(saturation),
      [vibrance, saturation](double rgb[3]) {
        if (vibrance == 0 && saturation == 0) return;
        Hsl hsl = ToHsl(rgb[0] / 255, rgb[1] / 255, rgb[2] / 255);
        const double v = vibrance / 100.0;
        // Vibrance weighs the change by how dull the colour is.
        const double factor = SaturationFactor(saturation) * (1 + v * (1 - hsl.s));
        hsl.s = std::clamp(hsl.s * factor, 0.0, 1.0);
        double out[3];
        FromHsl(hsl, out);
        for (int c = 0; c < 3; ++c) rgb[c] = out[c] * 255;
      });
}

// Black & white ("blwh", a descriptor): the grey is the smallest channel
// plus, above it, the share of the secondary colour (the two largest
// channels' mix: yellow, cyan or magenta) up to the middle channel and the
// share of the primary (the largest channel's) up to the largest, each
// weighted by its setting (percent; red 40, yellow 60, green 40, cyan 60,
// blue 20, magenta 80 by default). A tint then gives the grey the tint
// colour's hue and saturation, keeping its luminosity.
std::unique_ptr<Adjustment> BlackAndWhite(std::span<const uint8_t> data) {
  const Descriptor d = ReadVersionedDescriptor(data);
  const auto weight = [&](const char* key, double fallback) {
    return std::clamp(d.root.Number(key, fallback), -200.0, 300.0) / 100;
  };
  // Red, yellow, green, cyan, blue, magenta: round the hue circle.
  const std::array<double, 6> w{weight("Rd  ", 40), weight("Yllw", 60), weight("Grn ", 40),
                                weight("Cyn ", 60), weight("Bl  ", 20), weight("Mgnt", 80)};
  std::optional<FillColor> tint;
  if (d.root.Bool("useTint")) tint = ReadFillColor(d.root["tintColor"]);
  char text[192];
  std::snprintf(text, sizeof text, "black & white, red %g, yellow %g, green %g, cyan %g, blue %g, magenta %g%s",
                w[0] * 100, w[1] * 100, w[2] * 100, w[3] * 100, w[4] * 100, w[5] * 100, tint ? ", tinted" : "");
  return std::make_unique<PerPixel>(text, [w, tint](double rgb[3]) {
    const double r = rgb[0], g = rgb[1], b = rgb[2];
    const double hi = std::max({r, g, b}), lo = std::min({r, g, b}), mid = r + g + b - hi - lo;
    // The primary: the largest channel; the secondary: it and the middle one.
    const size_t primary = hi == r ? 0 : hi == g ? 2 : 4;
    const size_t second = mid == (primary == 0 ? g : primary == 2 ? b : r) ? primary + 1 : (primary + 5) % 6;
    const double grey = std::clamp(lo + (mid - lo) * w[second] + (hi - mid) * w[primary], 0.0, 255.0);
    rgb[0] = rgb[1] = rgb[2] = grey;
    if (tint) {
      const double colour[3] = {tint->r, tint->g, tint->b};
      std::copy_n(colour, 3, rgb);
      KeepLuminosity(rgb, grey);
    }
  });
}

// A 3D colour table, n x n x n entries of red, green and blue (0..1), red
// changing fastest, looked up with trilinear interpolation.
class Lookup3d : public Adjustment {
 public:
  Lookup3d(std::string description, int32_t n, std::vector<float> table)
      : description_(std::move(description)), n_(n), table_(std::move(table)) {}
  void Apply(uint32_t* pixels, int32_t count) const override {
    const double scale = (n_ - 1) / 255.0;
    for (int32_t i = 0; i < count; ++i) {
      const uint32_t p = pixels[i];
      double at[3];
      int32_t k[3];
      for (int c = 0; c < 3; ++c) {
        at[c] = (p >> (8 * c) & 255) * scale;
        k[c] = std::min(static_cast<int32_t>(at[c]), n_ - 2);
        at[c] -= k[c];
      }
      double out[3] = {0, 0, 0};
      for (int corner = 0; corner < 8; ++corner) {
        double w = 1;
        size_t index = 0, stride = 1;
        for (int c = 0; c < 3; ++c) {
          const int32_t bit = corner >> c & 1;
          w *= bit ? at[c] : 1 - at[c];
          index += static_cast<size_t>(k[c] + bit) * stride;
          stride *= static_cast<size_t>(n_);
        }
        for (int c = 0; c < 3; ++c) out[c] += w * table_[index * 3 + static_cast<size_t>(c)];
      }
      pixels[i] = (p & 0xFF000000u) | uint32_t{Clamp(out[0] * 255)} | uint32_t{Clamp(out[1] * 255)} << 8 |
                  uint32_t{Clamp(out[2] * 255)} << 16;
    }
  }
  std::string Describe() const override { return description_; }

 private:
  std::string description_;
  int32_t n_;
  std::vector<float> table_;
};

// A table in the .cube text form ("LUT_3D_SIZE n", optional DOMAIN_MIN and
// DOMAIN_MAX, then n^3 lines of red, green, blue, red fastest), or in the
// .3dl form (a line of the n input positions, then n^3 lines of whole
// numbers, blue fastest, scaled by the largest position's bit depth).
std::optional<std::pair<int32_t, std::vector<float>>> ReadLookupText(std::span<const uint8_t> bytes) {
  std::string text(bytes.begin(), bytes.end());
  std::vector<std::vector<double>> rows;
  int32_t size = 0;
  double low = 0, high = 1;
  size_t at = 0;
  while (at < text.size() && rows.size() <= 300000) {
    const size_t end = std::min(text.find_first_of("\r\n", at), text.size());
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    if (line.empty() || line[0] == '#') continue;
    if (line.rfind("LUT_3D_SIZE", 0) == 0) {
      size = std::atoi(line.c_str() + 11);
    } else if (line.rfind("DOMAIN_MIN", 0) == 0) {
      low = std::strtod(line.c_str() + 10, nullptr);
    } else if (line.rfind("DOMAIN_MAX", 0) == 0) {
      high = std::strtod(line.c_str() + 10, nullptr);
    } else if (std::isdigit(static_cast<unsigned char>(line[0])) || line[0] == '-' || line[0] == '.') {
      std::vector<double> values;
      const char* p = line.c_str();
      for (char* next = nullptr; values.size() < 64; p = next) {
        const double v = std::strtod(p, &next);
        if (next == p) break;
        values.push_back(v);
      }
      rows.push_back(std::move(values));
    }
  }
  std::vector<float> table;
  if (size >= 2 && size <= 65 && rows.size() >= static_cast<size_t>(size) * size * size) {
    // .cube: red fastest already.
    const double span = high > low ? high - low : 1;
    for (size_t i = 0; i < static_cast<size_t>(size) * size * size; ++i) {
      if (rows[i].size() < 3) return std::nullopt;
      for (int c = 0; c < 3; ++c) table.push_back(static_cast<float>((rows[i][static_cast<size_t>(c)] - low) / span));
    }
    return std::make_pair(size, std::move(table));
  }
  if (size == 0 && !rows.empty() && rows[0].size() >= 2 && rows[0].size() <= 65) {
    // .3dl: the first row lists the input positions; blue changes fastest.
    const auto n = static_cast<int32_t>(rows[0].size());
    const size_t cells = static_cast<size_t>(n) * n * n;
    if (rows.size() < cells + 1) return std::nullopt;
    double top = 1;
    for (size_t i = 1; i <= cells; ++i) {
      if (rows[i].size() < 3) return std::nullopt;
      for (int c = 0; c < 3; ++c) top = std::max(top, rows[i][static_cast<size_t>(c)]);
    }
    const double full = std::exp2(std::ceil(std::log2(top + 1))) - 1;
    table.resize(cells * 3);
    for (size_t i = 0; i < cells; ++i) {
      const size_t r = i / (static_cast<size_t>(n) * n), g = i / static_cast<size_t>(n) % static_cast<size_t>(n),
                   b = i % static_cast<size_t>(n);
      const size_t to = (b * static_cast<size_t>(n) * n + g * static_cast<size_t>(n) + r) * 3;
      for (int c = 0; c < 3; ++c) table[to + static_cast<size_t>(c)] = static_cast<float>(rows[i + 1][static_cast<size_t>(c)] / full);
    }
    return std::make_pair(n, std::move(table));
  }
  return std::nullopt;
}

// Colour lookup ("clrL": a version, then a descriptor): drawn from the 3D
// table it stores ("LUT3DFileData", the table file's text), or from the
// abstract or device-link profile it stores ("profile"); null when it
// stores neither (it names a file on the editor's machine only).
std::unique_ptr<Adjustment> ColorLookup(std::span<const uint8_t> data) {
  const Descriptor d = ReadVersionedDescriptor(data.size() > 2 ? data.subspan(2) : std::span<const uint8_t>{});
  std::string name(d.root.Text("LUT3DFileName"));
  if (name.empty()) name = std::string(d.root.Text("Nm  "));
  const std::string description = "color lookup" + (name.empty() ? std::string() : " '" + name + "'");
  if (const DescriptorValue* file = d.root.Find("LUT3DFileData"); file && !file->bytes.empty()) {
    if (auto table = ReadLookupText(file->bytes)) {
      return std::make_unique<Lookup3d>(description, table->first, std::move(table->second));
    }
  }
  if (const DescriptorValue* profile = d.root.Find("profile"); profile && !profile->bytes.empty()) {
    constexpr int32_t kGrid = 33;
    std::vector<float> table = SampleProfileLookup(profile->bytes, kGrid);
    if (!table.empty()) return std::make_unique<Lookup3d>(description, kGrid, std::move(table));
  }
  return nullptr;
}

Table Invert() {
  Table table;
  for (int v = 0; v < 256; ++v) table[static_cast<size_t>(v)] = static_cast<uint8_t>(255 - v);
  return table;
}

// A CMYK document's per-channel adjustment: the colours below taken to the
// document's CMYK samples, each channel through its table, and back; the
// change is added to the colours below, so that what the tables leave
// alone stays exactly as it was.
class CmykTables : public Adjustment {
 public:
  CmykTables(std::string description, std::vector<Table> tables, std::shared_ptr<const CmykRoundTrip> colours)
      : description_(std::move(description)), tables_(std::move(tables)), colours_(std::move(colours)) {}
  void Apply(uint32_t* pixels, int32_t count) const override {
    constexpr int32_t kStep = 256;
    uint8_t rgb[kStep * 3], cmyk[kStep * 4], base[kStep * 3], now[kStep * 3];
    for (int32_t at = 0; at < count; at += kStep) {
      const int32_t n = std::min(kStep, count - at);
      for (int32_t i = 0; i < n; ++i) {
        for (int c = 0; c < 3; ++c) rgb[3 * i + c] = static_cast<uint8_t>(pixels[at + i] >> (8 * c));
      }
      colours_->ToCmyk(rgb, cmyk, static_cast<size_t>(n));
      colours_->ToRgb(cmyk, base, static_cast<size_t>(n));
      for (int32_t i = 0; i < 4 * n; ++i) cmyk[i] = tables_[static_cast<size_t>(i % 4)][cmyk[i]];
      colours_->ToRgb(cmyk, now, static_cast<size_t>(n));
      for (int32_t i = 0; i < n; ++i) {
        uint32_t& p = pixels[at + i];
        uint32_t out = p & 0xFF000000u;
        for (int c = 0; c < 3; ++c) {
          const int32_t v = rgb[3 * i + c] + now[3 * i + c] - base[3 * i + c];
          out |= static_cast<uint32_t>(std::clamp(v, 0, 255)) << (8 * c);
        }
        p = out;
      }
    }
  }
  std::string Describe() const override { return description_; }

 private:
  std::string description_;
  std::vector<Table> tables_;
  std::shared_ptr<const CmykRoundTrip> colours_;
};

// Threshold in a CMYK document: the luminosity of the colour the inks make
// when each of cyan, magenta and yellow simply takes its share off red,
// green and blue and black off all three (not the profile's colour); the
// dark side becomes the black ink alone.
class CmykThreshold : public Adjustment {
 public:
  CmykThreshold(uint32_t level, std::shared_ptr<const CmykRoundTrip> colours)
      : level_(level), colours_(std::move(colours)) {
    const uint8_t ink[4] = {255, 255, 255, 0};  // as stored: 0 is full ink
    uint8_t rgb[3];
    colours_->ToRgb(ink, rgb, 1);
    black_ = uint32_t{rgb[0]} | uint32_t{rgb[1]} << 8 | uint32_t{rgb[2]} << 16;
  }
  void Apply(uint32_t* pixels, int32_t count) const override {
    constexpr int32_t kStep = 256;
    uint8_t rgb[kStep * 3], cmyk[kStep * 4];
    for (int32_t at = 0; at < count; at += kStep) {
      const int32_t n = std::min(kStep, count - at);
      for (int32_t i = 0; i < n; ++i) {
        for (int c = 0; c < 3; ++c) rgb[3 * i + c] = static_cast<uint8_t>(pixels[at + i] >> (8 * c));
      }
      colours_->ToCmyk(rgb, cmyk, static_cast<size_t>(n));
      for (int32_t i = 0; i < n; ++i) {
        const uint8_t* s = cmyk + 4 * i;
        const auto share = [&](int c) { return (uint32_t{s[c]} * s[3] + 127) / 255; };
        const uint32_t value = (30 * share(0) + 59 * share(1) + 11 * share(2) + 49) / 100;
        uint32_t& p = pixels[at + i];
        p = (p & 0xFF000000u) | (value >= level_ ? 0xFFFFFFu : black_);
      }
    }
  }
  std::string Describe() const override { return "threshold " + std::to_string(level_); }

 private:
  uint32_t level_, black_ = 0;
  std::shared_ptr<const CmykRoundTrip> colours_;
};

// The adjustment that maps each of the document's colour channels through
// its table: the gray table for all three of a grayscale document's, the
// CMYK channels of a CMYK document's.
std::unique_ptr<Adjustment> PerChannel(std::string description, std::vector<Table> tables, const PsdLayout& layout) {
  if (layout.colorMode == kModeCmyk) {
    std::shared_ptr<const CmykRoundTrip> colours = CmykRoundTrip::For(layout);
    if (!colours) return nullptr;
    tables.resize(4, Identity());
    return std::make_unique<CmykTables>(std::move(description), std::move(tables), std::move(colours));
  }
  tables.resize(std::min<size_t>(tables.size(), 3));
  while (tables.size() < 3) tables.push_back(tables.empty() ? Identity() : tables.front());
  return std::make_unique<ChannelTables>(std::move(description), Tables{tables[0], tables[1], tables[2]});
}

// The colour channels a document's per-channel adjustments hold tables for.
size_t ColourChannels(const PsdLayout& layout) {
  return layout.colorMode == kModeGrayscale ? 1 : layout.colorMode == kModeCmyk ? 4 : 3;
}

}  // namespace

std::optional<HueSaturationKernel> ReadHueSaturationKernel(std::span<const uint8_t> block) {
  const std::unique_ptr<Adjustment> adjustment = ReadHueSaturation(block);
  if (!adjustment) return std::nullopt;
  return static_cast<const HueSaturation&>(*adjustment).kernel();
}

void HueSaturationRowScalar(const HueSaturationKernel& settings, uint32_t* pixels, int32_t count) {
  for (int32_t i = 0; i < count; ++i) {
    const uint32_t p = pixels[i];
    auto r = static_cast<float>(settings.lightness[p & 255]), g = static_cast<float>(settings.lightness[p >> 8 & 255]),
         b = static_cast<float>(settings.lightness[p >> 16 & 255]);
    kernels::HueSaturationLanes<float, bool>(settings, r, g, b);
    pixels[i] = (p & 0xFF000000u) | static_cast<uint32_t>(r) | static_cast<uint32_t>(g) << 8 |
                static_cast<uint32_t>(b) << 16;
  }
}

bool HasAvx2() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return has;
}

void HueSaturationRow(const HueSaturationKernel& settings, uint32_t* pixels, int32_t count) {
  int32_t done = 0;
  if (HasAvx2()) {
    done = count / 8 * 8;
    HueSaturationRowAvx2(settings, pixels, done);
  }
  HueSaturationRowScalar(settings, pixels + done, count - done);
}

std::unique_ptr<Adjustment> ReadAdjustment(const PsdLayerRecord& record, const PsdLayout& layout) {
  const bool gray = layout.colorMode == kModeGrayscale;
  const size_t channels = ColourChannels(layout);
  const auto same = [&](const Table& table) { return std::vector<Table>(channels, table); };
  if (FindBlock(record.blocks, "nvrt")) return PerChannel("invert", same(Invert()), layout);
  if (const PsdBlock* block = FindBlock(record.blocks, "post")) {
    const uint32_t levels = std::clamp<uint32_t>(Number(block->data, 0, 2), 2, 255);
    return PerChannel("posterize " + std::to_string(levels) + " levels", same(Posterize(levels, layout.depth)), layout);
  }
  if (const PsdBlock* block = FindBlock(record.blocks, "thrs")) {
    const uint32_t level = std::clamp<uint32_t>(Number(block->data, 0, 2), 1, 255);
    if (layout.colorMode == kModeCmyk) {
      std::shared_ptr<const CmykRoundTrip> colours = CmykRoundTrip::For(layout);
      return colours ? std::make_unique<CmykThreshold>(level, std::move(colours)) : nullptr;
    }
    return std::make_unique<Threshold>(level, gray);
  }
  if (const PsdBlock* block = FindBlock(record.blocks, "levl")) {
    return PerChannel("levels", Levels(block->data, channels), layout);
  }
  if (const PsdBlock* block = FindBlock(record.blocks, "curv")) {
    return PerChannel("curves", Curves(block->data, channels), layout);
  }
  if (const PsdBlock* block = FindBlock(record.blocks, "expA")) {
    const std::optional<ToneCurve> tone = gray ? GrayToneCurve(layout) : std::nullopt;
    if (gray && !tone) return nullptr;
    const Table table = Exposure(block->data, tone.value_or([](double v) { return std::pow(v, 2.2); }));
    return PerChannel(DescribeExposure(block->data), same(table), layout);
  }
  if (const PsdBlock* block = FindBlock(record.blocks, "hue2")) return ReadHueSaturation(block->data);
  if (const PsdBlock* block = FindBlock(record.blocks, "blnc")) return ColorBalance(block->data);
  if (const PsdBlock* block = FindBlock(record.blocks, "mixr")) return ChannelMixer(block->data);
  if (const PsdBlock* block = FindBlock(record.blocks, "selc")) return SelectiveColor(block->data);
  if (const PsdBlock* block = FindBlock(record.blocks, "phfl")) return PhotoFilter(block->data);
  if (const PsdBlock* block = FindBlock(record.blocks, "grdm")) return GradientMap(block->data);
  if (const PsdBlock* block = FindBlock(record.blocks, "vibA")) return Vibrance(block->data);
  if (const PsdBlock* block = FindBlock(record.blocks, "blwh")) return BlackAndWhite(block->data);
  if (const PsdBlock* block = FindBlock(record.blocks, "clrL")) return ColorLookup(block->data);
  // Brightness/contrast: the legacy form in documents without the newer
  // settings block, or with it and "useLegacy" set.
  if (const PsdBlock* block = FindBlock(record.blocks, "brit")) {
    const PsdBlock* modern = FindBlock(record.blocks, "CgEd");
    if (!modern) {
      const int32_t b = Signed16(block->data, 0), c = Signed16(block->data, 2);
      return PerChannel("brightness " + std::to_string(b) + ", contrast " + std::to_string(c) + " (legacy)",
                        same(LegacyBrightness(b, c)), layout);
    }
    const Descriptor settings = ReadVersionedDescriptor(modern->data);
    const auto b = static_cast<int32_t>(std::clamp(settings.root.Number("Brgh"), -150.0, 150.0)),
               c = static_cast<int32_t>(std::clamp(settings.root.Number("Cntr"), -100.0, 100.0));
    const std::string named = "brightness " + std::to_string(b) + ", contrast " + std::to_string(c);
    if (settings.root.Bool("useLegacy")) return PerChannel(named + " (legacy)", same(LegacyBrightness(b, c)), layout);
    return PerChannel(named, same(ModernBrightness(b, c, settings.root.Number("means", 127))), layout);
  }
  return nullptr;
}

}  // namespace psdcomp
