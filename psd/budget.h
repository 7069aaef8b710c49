// The memory a run may take, and ImageMagick's own limits. Every buffer that
// reading, decoding and compositing a document allocate is reserved under
// the run's budget where it is allocated, with the size it is allocated
// with, and given back when it is freed: the budget is the sum of what the
// run really holds, from any thread, and a run that would pass its limit
// stops with one line before it allocates the buffer that would.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

namespace Magick {
class Exception;
}

namespace psdcomp {

// A share of the machine's memory: half of what it has, or of the control
// group's limit when that is smaller.
uint64_t DefaultMemoryLimit();

class MemoryBudget;

// Bytes held under a budget (none: counted nowhere), given back when it
// ends. Moves, never copies.
class Reservation {
 public:
  Reservation() = default;
  explicit Reservation(MemoryBudget* budget) : budget_(budget) {}
  Reservation(Reservation&& other) noexcept;
  Reservation& operator=(Reservation&& other) noexcept;
  ~Reservation() { Release(bytes_); }

  MemoryBudget* budget() const { return budget_; }
  uint64_t bytes() const { return bytes_; }
  // Holds `bytes` more; throws as MemoryBudget::Reserve does, holding
  // nothing more then.
  void Add(uint64_t bytes, std::string_view purpose);
  // Gives back `bytes` of those held (at most all of them).
  void Release(uint64_t bytes);
  // Holds exactly `bytes` (a buffer that grew or shrank).
  void Resize(uint64_t bytes, std::string_view purpose);
  // Takes over what `other` holds, under the same budget (a reservation
  // of none takes `other`'s).
  void Absorb(Reservation&& other);

 private:
  MemoryBudget* budget_ = nullptr;
  uint64_t bytes_ = 0;
};

class MemoryBudget {
 public:
  explicit MemoryBudget(uint64_t limit) : limit_(limit) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // `bytes` more held for `purpose` ("doc.psd: decoding it"). Throws Error
  // (bad input) when what is held with them passes the limit, in one line
  // naming both: "<purpose> needs at least 2.1 GiB of memory, more than the
  // limit of 1.0 GiB (--max-memory changes it)".
  Reservation Reserve(uint64_t bytes, std::string_view purpose);

  uint64_t limit() const { return limit_; }
  uint64_t held() const { return held_; }
  uint64_t peak() const { return peak_; }  // the most held at once

 private:
  friend class Reservation;
  void Take(uint64_t bytes, std::string_view purpose);
  void Give(uint64_t bytes) { held_ -= bytes; }

  uint64_t limit_;
  std::atomic<uint64_t> held_ = 0, peak_ = 0;
};

// `budget` may be null: nothing is counted then.
inline Reservation Reserve(MemoryBudget* budget, uint64_t bytes, std::string_view purpose) {
  Reservation reservation(budget);
  reservation.Add(bytes, purpose);
  return reservation;
}

// a x b, or UINT64_MAX when the product passes 64 bits: the size of a
// buffer or of data to read, computed so that no size wraps around. Every
// size that more than one count makes is computed with it; UINT64_MAX is
// more than any file holds and than any budget allows.
constexpr uint64_t Bytes(uint64_t a, uint64_t b) {
  uint64_t product = 0;
  return __builtin_mul_overflow(a, b, &product) ? UINT64_MAX : product;
}
constexpr uint64_t Bytes(uint64_t a, uint64_t b, uint64_t c) { return Bytes(Bytes(a, b), c); }

// ImageMagick's reason for a failure, one line without its source, saying
// so when its resource policy (policy.xml, or lower limits from
// MAGICK_*_LIMIT variables) stopped it, and how to raise the limits.
std::string ImageMagickReason(const Magick::Exception& exception);

// "1.5 GiB", "300 KiB", "12 bytes".
std::string ByteSize(uint64_t bytes);

}  // namespace psdcomp
