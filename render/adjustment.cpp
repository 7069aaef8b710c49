#include "render/adjustment.h"

#include <algorithm>
#include <array>
#include <cmath>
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
  Table table;
  for (int v = 0; v < 256; ++v) {
    const double stretched = Clamp((v - inLow) * 255.0 / std::max(inHigh - inLow, 1.0)) / 255.0;
    const double curved = Clamp(255.0 * std::pow(stretched, 1.0 / gamma)) / 255.0;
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
  return nullptr;
}

}  // namespace psdcomp
