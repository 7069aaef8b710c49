// Pixel-buffer helpers for tests that run the jobs through the host.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <vector>

namespace zinto::test {

using Pixels = std::vector<uint32_t>;

inline uint32_t Rgba(uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
  return r | g << 8 | b << 16 | uint32_t(a) << 24;
}

// Pixels of the kinds real layers have: transparent, opaque, soft edges,
// and anything else.
inline uint32_t RandomPixel(std::mt19937& rng) {
  const uint32_t bits = rng();
  switch (rng() % 4) {
    case 0: return bits & 0x00FFFFFFu;
    case 1: return bits | 0xFF000000u;
    default: return bits;
  }
}

inline Pixels RandomPixels(std::mt19937& rng, size_t count) {
  Pixels pixels(count);
  for (uint32_t& p : pixels) p = RandomPixel(rng);
  return pixels;
}

// Pixels in runs of 1 to 24 of one kind, as layers and backgrounds have them:
// transparent with some colour, all zero, opaque, soft (alpha 1 to 254), or
// mixed pixel by pixel. Runs of 8 and more give whole groups of one kind.
inline Pixels RandomRuns(std::mt19937& rng, size_t count) {
  Pixels pixels(count);
  for (size_t at = 0; at < count;) {
    const size_t end = std::min(count, at + 1 + rng() % 24);
    const uint32_t kind = rng() % 5;
    for (; at < end; ++at) {
      const uint32_t bits = rng();
      switch (kind) {
        case 0:
          pixels[at] = bits & 0x00FFFFFFu;
          break;
        case 1:
          pixels[at] = 0;
          break;
        case 2:
          pixels[at] = bits | 0xFF000000u;
          break;
        case 3:
          pixels[at] = (bits & 0x00FFFFFFu) | (1 + rng() % 254) << 24;
          break;
        default:
          pixels[at] = RandomPixel(rng);
          break;
      }
    }
  }
  return pixels;
}

// An output buffer with guard pixels on both sides, so that a test can tell
// that a job wrote nothing outside it.
class GuardedPixels {
 public:
  static constexpr size_t kGuard = 24;

  explicit GuardedPixels(const Pixels& initial) : size_(initial.size()), storage_(initial.size() + 2 * kGuard) {
    for (size_t k = 0; k < storage_.size(); ++k) storage_[k] = GuardValue(k);
    std::copy(initial.begin(), initial.end(), storage_.begin() + kGuard);
  }

  uint32_t* data() { return storage_.data() + kGuard; }
  const uint32_t* data() const { return storage_.data() + kGuard; }
  size_t size() const { return size_; }
  Pixels pixels() const { return Pixels(data(), data() + size_); }

  bool guardsIntact() const {
    for (size_t k = 0; k < kGuard; ++k) {
      if (storage_[k] != GuardValue(k)) return false;
      const size_t after = kGuard + size_ + k;
      if (storage_[after] != GuardValue(after)) return false;
    }
    return true;
  }

 private:
  static uint32_t GuardValue(size_t k) { return 0x9E3779B9u * uint32_t(k + 1) ^ 0x5A5A5A5Au; }

  size_t size_;
  Pixels storage_;
};

// `count` pixels flush against an inaccessible page, after them or (with
// fenceBefore) before them, with a further inaccessible page on the other
// side: a read or write one pixel past the fenced end faults.
class FencedPixels {
 public:
  FencedPixels(size_t count, bool fenceBefore) : count_(count) {
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    const size_t dataBytes = std::max<size_t>(page, (count * 4 + page - 1) / page * page);
    mapped_ = dataBytes + 2 * page;
    void* base = mmap(nullptr, mapped_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) throw std::runtime_error("mmap failed");
    base_ = static_cast<uint8_t*>(base);
    if (mprotect(base_ + page, dataBytes, PROT_READ | PROT_WRITE) != 0) throw std::runtime_error("mprotect failed");
    data_ = reinterpret_cast<uint32_t*>(fenceBefore ? base_ + page : base_ + page + dataBytes - count * 4);
  }
  ~FencedPixels() { munmap(base_, mapped_); }
  FencedPixels(const FencedPixels&) = delete;
  FencedPixels& operator=(const FencedPixels&) = delete;

  uint32_t* data() { return data_; }
  size_t size() const { return count_; }

 private:
  size_t count_;
  size_t mapped_ = 0;
  uint8_t* base_ = nullptr;
  uint32_t* data_ = nullptr;
};

}  // namespace zinto::test
