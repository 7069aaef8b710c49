/*
 * Counts the memory a run holds against a limit and words the messages for running out of it. A
 * reservation is one owner's share: it passes each growth to the budget's Take and each shrinkage
 * to Give. The budget's counters are atomic, so reservations on different threads can share one
 * budget, but a single reservation has no locking of its own.
 */
#include "psd/budget.h"

#include <Magick++.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "psd/error.h"

namespace psdcomp {

uint64_t DefaultMemoryLimit() {
  const long pages = sysconf(_SC_PHYS_PAGES), pageSize = sysconf(_SC_PAGESIZE);
  // When the system does not report its memory, 4 GiB is assumed, which makes the default limit 2
  // GiB unless the control group's is lower.
  uint64_t memory = pages > 0 && pageSize > 0 ? uint64_t(pages) * uint64_t(pageSize) : uint64_t{4} << 30;
  std::ifstream group("/sys/fs/cgroup/memory.max");
  uint64_t groupLimit = 0;
  if (group >> groupLimit && groupLimit > 0) memory = std::min(memory, groupLimit);  // "max" reads as no number
  return memory / 2;
}

std::string ByteSize(uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
  const char* const units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  double value = static_cast<double>(bytes) / 1024;
  size_t unit = 0;
  while (value >= 1024 && unit + 1 < std::size(units)) value /= 1024, ++unit;
  char text[32];
  // One decimal below 10, none from there on: 1536 bytes give "1.5 KiB", 20480 give "20 KiB".
  std::snprintf(text, sizeof text, value < 10 ? "%.1f %s" : "%.0f %s", value, units[unit]);
  return text;
}

Reservation::Reservation(Reservation&& other) noexcept : budget_(other.budget_), bytes_(other.bytes_) {
  other.bytes_ = 0;
}

Reservation& Reservation::operator=(Reservation&& other) noexcept {
  if (this != &other) {
    // What this one held goes back to its old budget before the pointer is replaced; the source is
    // then zeroed so that its destructor gives back nothing.
    Release(bytes_);
    budget_ = other.budget_, bytes_ = other.bytes_;
    other.bytes_ = 0;
  }
  return *this;
}

void Reservation::Add(uint64_t bytes, std::string_view purpose) {
  // Take comes first because it may throw: bytes_ then still matches what the budget counts.
  if (budget_) budget_->Take(bytes, purpose);
  bytes_ += bytes;
}

void Reservation::Release(uint64_t bytes) {
  // Clamped so that the budget's unsigned count is never lowered by more than this reservation
  // added.
  bytes = std::min(bytes, bytes_);
  if (budget_) budget_->Give(bytes);
  bytes_ -= bytes;
}

void Reservation::Resize(uint64_t bytes, std::string_view purpose) {
  if (bytes > bytes_)
    Add(bytes - bytes_, purpose);
  else
    Release(bytes_ - bytes);
}

void Reservation::Absorb(Reservation&& other) {
  // The bytes change owner without Take or Give, so the budget's total stays the same and the
  // limit cannot be hit here.
  if (!budget_ && bytes_ == 0) budget_ = other.budget_;
  bytes_ += other.bytes_;
  other.bytes_ = 0;
}

Reservation MemoryBudget::Reserve(uint64_t bytes, std::string_view purpose) { return psdcomp::Reserve(this, bytes, purpose); }

void MemoryBudget::Take(uint64_t bytes, std::string_view purpose) {
  uint64_t held = held_.load();
  do {
    // Compared by subtraction so that no sum wraps: with a limit of 100 and 70 held, 40 more fails
    // because 70 > 60. A size of UINT64_MAX from Bytes fails here too, unless the limit is that
    // large.
    if (bytes > limit_ || held > limit_ - bytes) {
      throw Error(kExitBadInput, std::string(purpose) + " needs at least " +
                                     ByteSize(bytes > UINT64_MAX - held ? UINT64_MAX : held + bytes) +
                                     " of memory, more than the limit of " + ByteSize(limit_) +
                                     " (--max-memory changes it)");
    }
  } while (!held_.compare_exchange_weak(held, held + bytes));
  // After the exchange succeeds, held is still the total before it, so held + bytes is the new
  // one. The loop ends once the peak is at least that, whichever thread raised it.
  uint64_t peak = peak_.load();
  while (held + bytes > peak && !peak_.compare_exchange_weak(peak, held + bytes)) {
  }
}

std::string ImageMagickReason(const Magick::Exception& exception) {
  // "client: reason `file' @ source/function/line": the reason (a file is
  // a memory blob without a name, or a pixel cache's).
  std::string reason = exception.what();
  if (const size_t at = reason.find(" @ "); at != std::string::npos) reason.resize(at);
  // Only a quoted name that ends the text is cut, so the source after " @ " has to be gone first.
  if (const size_t quote = reason.rfind(" `"); quote != std::string::npos && reason.ends_with("'")) {
    reason.resize(quote);
  }
  if (const std::string client = std::string(MagickCore::GetClientName()) + ": "; reason.starts_with(client)) {
    reason.erase(0, client.size());
  }
  reason = Printable(reason);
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

}  // namespace psdcomp
