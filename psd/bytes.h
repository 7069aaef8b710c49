// The byte order of every number in a PSD file, and a reader of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace psdcomp {

// The `size`-byte big-endian number at `p` (size at most 8).
inline uint64_t ReadBigEndian(const uint8_t* p, int size) {
  uint64_t value = 0;
  for (int i = 0; i < size; ++i) value = value << 8 | p[i];
  return value;
}

// Big-endian reads in one run of bytes; a read past its end throws `Failure`,
// the reader's own "does not read" type.
template <class Failure>
class BigEndianCursor {
 public:
  explicit BigEndianCursor(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  uint64_t Unsigned(int size) { return ReadBigEndian(Bytes(size).data(), size); }
  uint32_t U32() { return static_cast<uint32_t>(Unsigned(4)); }
  std::span<const uint8_t> Bytes(uint64_t size) {
    if (size > Remaining()) throw Failure{};
    const std::span<const uint8_t> bytes = bytes_.subspan(pos_, size);
    pos_ += size;
    return bytes;
  }
  std::string_view Text(uint64_t size) {
    const std::span<const uint8_t> bytes = Bytes(size);
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
  }
  void Skip(uint64_t size) { Bytes(size); }
  uint64_t Remaining() const { return bytes_.size() - pos_; }
  size_t position() const { return pos_; }
  // The next `size` bytes without reading them; empty when fewer remain.
  std::string_view Peek(uint64_t size) const {
    return size > Remaining() ? std::string_view()
                              : std::string_view(reinterpret_cast<const char*>(bytes_.data() + pos_), size);
  }

 private:
  std::span<const uint8_t> bytes_;
  size_t pos_ = 0;
};

}  // namespace psdcomp
