#include "output/png.h"

#include <spng.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "psd/error.h"
#include "psd/parallel.h"

namespace psdcomp {
namespace {

// Raw data of one band: enough that a band's deflate costs far more than
// handing it to a worker and that the dictionary each band starts afresh
// costs little in size, few enough rows that a large image makes many bands.
// On the flatten of the tool benchmark's 4096 x 4096 document, bands of
// 256 KB, 512 KB and 1 MB make the file 0.9, 0.35 and 0.13 % larger than
// one stream at level 1 (2.2, 1.0 and 0.4 % at levels 6 and 9), all three
// encoded as fast on 15 workers.
constexpr size_t kBandBytes = size_t{512} << 10;
// The rows filtered at once before they go to deflate.
constexpr size_t kFilteredBytes = size_t{64} << 10;

[[noreturn]] void Fail(const std::string& what) { throw Error(kExitBadInput, "cannot encode a PNG: " + what); }

// Stored, the rows need no filter; compressed, each row's difference from
// the row above (the "up" filter) compresses artwork well at little cost.
bool Filtered(int level) { return level != 0; }

Png EncodeWithSpng(const PngImage& image, int level, const std::function<void(double)>& progress) {
  const std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> context(spng_ctx_new(SPNG_CTX_ENCODER), spng_ctx_free);
  if (!context) throw std::bad_alloc();
  spng_ctx* ctx = context.get();
  spng_ihdr header{};
  header.width = static_cast<uint32_t>(image.width);
  header.height = static_cast<uint32_t>(image.height);
  header.bit_depth = 8;
  header.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  int status = spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
  if (status == 0) status = spng_set_option(ctx, SPNG_IMG_COMPRESSION_LEVEL, level);
  if (status == 0) {
    status = spng_set_option(ctx, SPNG_FILTER_CHOICE, Filtered(level) ? SPNG_FILTER_CHOICE_UP : SPNG_FILTER_CHOICE_NONE);
  }
  if (status == 0) status = spng_set_ihdr(ctx, &header);
  if (status == 0) status = spng_encode_image(ctx, nullptr, 0, SPNG_FMT_PNG, SPNG_ENCODE_PROGRESSIVE | SPNG_ENCODE_FINALIZE);
  const auto width = static_cast<size_t>(image.width);
  for (int32_t row = 0; status == 0 && row < image.height; ++row) {
    status = spng_encode_row(ctx, image.pixels.data() + static_cast<size_t>(row) * width, width * 4);
    if (status == SPNG_EOI) status = 0;
    if (progress && (row % 64 == 63 || row == image.height - 1)) progress(static_cast<double>(row + 1) / image.height);
  }
  size_t size = 0;
  void* png = status == 0 ? spng_get_png_buffer(ctx, &size, &status) : nullptr;
  if (status != 0 || !png) {
    std::free(png);
    if (status == SPNG_EMEM) throw std::bad_alloc();
    Fail(spng_strerror(status));
  }
  return Png(png, size);
}

// Bytes in a malloc'd buffer that grows as they are added and that a Png
// can take over.
class Buffer {
 public:
  Buffer() = default;
  ~Buffer() { std::free(data_); }
  Buffer(Buffer&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)),
        size_(std::exchange(other.size_, 0)),
        capacity_(std::exchange(other.capacity_, 0)) {}
  Buffer& operator=(Buffer&& other) noexcept {
    std::swap(data_, other.data_), std::swap(size_, other.size_), std::swap(capacity_, other.capacity_);
    return *this;
  }

  uint8_t* data() { return data_; }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  void resize(size_t size) { size_ = size; }  // within the capacity

  void reserve(size_t capacity) {
    if (capacity <= capacity_) return;
    void* grown = std::realloc(data_, capacity);
    if (!grown) throw std::bad_alloc();
    data_ = static_cast<uint8_t*>(grown), capacity_ = capacity;
  }
  void append(const void* bytes, size_t count) {
    if (count == 0) return;
    if (capacity_ - size_ < count) reserve(std::max(size_ + count, capacity_ * 2));
    std::memcpy(data_ + size_, bytes, count);
    size_ += count;
  }
  // Gives back the room beyond the bytes.
  void shrink() {
    if (size_ == capacity_ || size_ == 0) return;
    if (void* shrunk = std::realloc(data_, size_)) data_ = static_cast<uint8_t*>(shrunk), capacity_ = size_;
  }
  Png release() && {
    Png png(data_, size_);
    data_ = nullptr, size_ = capacity_ = 0;
    return png;
  }

 private:
  uint8_t* data_ = nullptr;
  size_t size_ = 0, capacity_ = 0;
};

void PutBig(uint8_t* at, uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (24 - 8 * i));
}

// zlib's CRC-32 continued over `bytes` (none: crc32_z would start afresh).
uint32_t Crc(uint32_t crc, const uint8_t* bytes, size_t count) {
  return count == 0 ? crc : static_cast<uint32_t>(crc32_z(crc, bytes, count));
}

// Appends a chunk with its length and CRC.
void AppendChunk(Buffer& out, const char type[4], const uint8_t* data, size_t size) {
  const auto* name = reinterpret_cast<const uint8_t*>(type);
  uint8_t big[4];
  PutBig(big, static_cast<uint32_t>(size));
  out.append(big, 4);
  out.append(name, 4);
  out.append(data, size);
  PutBig(big, Crc(Crc(0, name, 4), data, size));
  out.append(big, 4);
}

// One band's IDAT chunk, but for its length and CRC: the chunk's type and
// the band's piece of the image's zlib stream (after the stream's header in
// the first band; without the stream's Adler-32, which only the whole
// image gives, in the last).
struct Band {
  Buffer chunk;
  uint32_t crc = 0;    // of `chunk`
  uint32_t adler = 1;  // of the band's filtered rows
  size_t raw = 0;      // their bytes
  size_t at = 0;       // the place of its chunk in the file, once known
};

// zlib's two header bytes for a stream of `level`: deflate with a 32 KB
// window, the level's class, the check bits.
std::array<uint8_t, 2> ZlibHeader(int level) {
  constexpr uint8_t kDeflate32K = 0x78;
  const int levelClass = level <= 1 ? 0 : level <= 5 ? 1 : level == 6 ? 2 : 3;
  const auto flags = static_cast<uint8_t>(levelClass << 6);
  return {kDeflate32K, static_cast<uint8_t>(flags + (31 - (kDeflate32K * 256 + flags) % 31) % 31)};
}

// Runs deflate on its input, growing `out` when it fills, until deflate has
// taken all of it and done `flush`.
void Deflate(z_stream& z, Buffer& out, int flush) {
  for (;;) {
    z.next_out = out.data() + out.size();
    z.avail_out = static_cast<uInt>(std::min<size_t>(out.capacity() - out.size(), UINT32_MAX));
    const int status = deflate(&z, flush);
    if (status == Z_STREAM_ERROR) Fail("zlib failed");
    const bool full = z.avail_out == 0;
    out.resize(static_cast<size_t>(z.next_out - out.data()));
    if (!full) return;
    out.reserve(out.capacity() * 2);
  }
}

// A worker's deflate state and buffers, kept from one band to the next:
// made afresh for each band, they cost as much in first touches of their
// memory as the band's deflate.
class BandEncoder {
 public:
  explicit BandEncoder(int level) : level_(level) {
    const int status = deflateInit2(&z_, level, Z_DEFLATED, -15, 8, Filtered(level) ? Z_FILTERED : Z_DEFAULT_STRATEGY);
    if (status == Z_MEM_ERROR) throw std::bad_alloc();
    if (status != Z_OK) Fail("zlib refused level " + std::to_string(level));
  }
  ~BandEncoder() { deflateEnd(&z_); }
  BandEncoder(const BandEncoder&) = delete;
  BandEncoder& operator=(const BandEncoder&) = delete;

  // Filters and deflates rows [first, end) of the image. The pieces of all
  // the bands, each ended on a byte boundary with a full flush but the last,
  // which ends the stream, follow each other as one stream. The first row
  // of a band is filtered on the row above it as in any other place.
  Band encode(const PngImage& image, int32_t first, int32_t end) {
    if (deflateReset(&z_) != Z_OK) Fail("zlib failed");
    const auto width = static_cast<size_t>(image.width);
    const size_t rowBytes = 1 + width * 4, batch = std::max<size_t>(1, kFilteredBytes / rowBytes);
    Band band;
    band.raw = rowBytes * static_cast<size_t>(end - first);
    // Room for all of the band as deflate's bound has it, and its flush.
    out_.resize(0);
    out_.reserve(4 + 2 + deflateBound(&z_, static_cast<uLong>(band.raw)) + 16);
    out_.append("IDAT", 4);
    if (first == 0) {
      const std::array<uint8_t, 2> header = ZlibHeader(level_);
      out_.append(header.data(), header.size());
    }
    if (filteredSize_ < batch * rowBytes) filtered_.reset(new uint8_t[filteredSize_ = batch * rowBytes]);
    const auto* bytes = reinterpret_cast<const uint8_t*>(image.pixels.data());
    for (size_t y = static_cast<size_t>(first); y < static_cast<size_t>(end);) {
      const size_t count = std::min(batch, static_cast<size_t>(end) - y);
      for (size_t i = 0; i < count; ++i, ++y) {
        uint8_t* out = filtered_.get() + i * rowBytes;
        const uint8_t* row = bytes + y * width * 4;
        if (!Filtered(level_) || y == 0) {
          out[0] = Filtered(level_) ? 2 : 0;  // above the first row: zeros
          std::memcpy(out + 1, row, width * 4);
        } else {
          out[0] = 2;
          const uint8_t* above = row - width * 4;
          for (size_t k = 0; k < width * 4; ++k) out[1 + k] = static_cast<uint8_t>(row[k] - above[k]);
        }
      }
      band.adler = static_cast<uint32_t>(adler32_z(band.adler, filtered_.get(), count * rowBytes));
      z_.next_in = filtered_.get();
      z_.avail_in = static_cast<uInt>(count * rowBytes);
      const bool last = y == static_cast<size_t>(end);
      Deflate(z_, out_, !last ? Z_NO_FLUSH : end == image.height ? Z_FINISH : Z_FULL_FLUSH);
    }
    band.crc = Crc(0, out_.data(), out_.size());
    // A band that fills most of the room (stored rows) takes it over; a
    // small one, a copy of its size.
    if (out_.size() > out_.capacity() / 2) {
      band.chunk = std::move(out_);
    } else {
      band.chunk.append(out_.data(), out_.size());
    }
    return band;
  }

 private:
  z_stream z_{};
  int level_;
  Buffer out_;
  std::unique_ptr<uint8_t[]> filtered_;
  size_t filteredSize_ = 0;
};

// An image's PNG put together from its bands in one buffer of a size fixed
// at the start, room enough for every band. A band's place in it is known
// once the bands before it are done; the worker that learns it copies the
// band there, outside the run's lock, while the others go on.
class Assembly {
 public:
  Assembly(const PngImage& image, size_t bands, size_t room) : bands_(bands), room_(room) {
    static constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    uint8_t header[13] = {};
    PutBig(header, static_cast<uint32_t>(image.width));
    PutBig(header + 4, static_cast<uint32_t>(image.height));
    header[8] = 8;  // bits per channel
    header[9] = 6;  // RGBA; compression, filter method and interlacing 0
    out_.reserve(room);  // untouched until written: the pages of a stored image's, a few of a compressed one's
    out_.append(kSignature, sizeof kSignature);
    AppendChunk(out_, "IHDR", header, sizeof header);
    end_ = out_.size();
  }

  // Under the run's lock: takes band `b` and gives the bands whose place
  // this settles, for the caller to place().
  std::vector<size_t> add(size_t b, Band band) {
    bands_[b] = std::move(band);
    std::vector<size_t> settled;
    for (; next_ < bands_.size() && bands_[next_]; ++next_) {
      Band& piece = *bands_[next_];
      adler_ = static_cast<uint32_t>(adler32_combine(adler_, piece.adler, static_cast<z_off_t>(piece.raw)));
      piece.at = end_;
      end_ += 4 + piece.chunk.size() + 4 + (next_ + 1 == bands_.size() ? 4 : 0);
      if (end_ + 12 > room_) Fail("its bands outgrew their room");
      settled.push_back(next_);
    }
    return settled;
  }

  // Outside the lock: copies settled band `b` into its place as an IDAT
  // chunk; the last one ends the stream with the Adler-32 of all of them.
  void place(size_t b) {
    Band& piece = *bands_[b];
    const bool last = b + 1 == bands_.size();
    uint8_t* at = out_.data() + piece.at;
    PutBig(at, static_cast<uint32_t>(piece.chunk.size() - 4 + (last ? 4 : 0)));
    std::memcpy(at + 4, piece.chunk.data(), piece.chunk.size());
    at += 4 + piece.chunk.size();
    uint32_t crc = piece.crc;
    if (last) {
      PutBig(at, adler_);
      crc = Crc(crc, at, 4);
      at += 4;
    }
    PutBig(at, crc);
    bands_[b].reset();
  }

  // Under the lock, after placing `count` bands: the PNG, once every band
  // is in place.
  std::optional<Png> placed(size_t count) {
    placed_ += count;
    if (placed_ < bands_.size()) return std::nullopt;
    out_.resize(end_);
    AppendChunk(out_, "IEND", nullptr, 0);
    out_.shrink();
    return std::move(out_).release();
  }

 private:
  std::vector<std::optional<Band>> bands_;
  Buffer out_;
  size_t room_, end_ = 0;   // end_: of the bands settled so far
  size_t next_ = 0, placed_ = 0;
  uint32_t adler_ = 1;      // of the rows of the bands settled so far
};

// The rows of `width` pixels that `bytes` of filtered rows hold, at least 1.
int32_t RowsIn(size_t bytes, int32_t width) {
  const size_t rowBytes = 1 + static_cast<size_t>(std::max(width, 0)) * 4;
  return static_cast<int32_t>(std::clamp<size_t>(bytes / rowBytes, 1, INT32_MAX));
}

// An image of one band gains nothing from bands: it goes through libspng.
bool Banded(const PngImage& image) { return image.height > PngBandRows(image.width); }

// Encodes the images, each in bands of `bandRows` rows (0: the large ones
// in bands of PngBandRows, the others through libspng), the bands of all
// of them the steps of one run on the workers.
void Encode(std::span<const PngImage> images, int level, int threads, int32_t bandRows,
            const std::function<void(double)>& progress, const std::function<void(size_t index, Png png)>& done) {
  struct Plan {
    int32_t bandRows = 0;  // 0: one step through libspng
    size_t firstStep = 0, bands = 1, room = 0;
    std::unique_ptr<Assembly> assembly;  // from the start of its first band to its last
  };
  std::vector<Plan> plans(images.size());
  size_t steps = 0;
  int64_t pixels = 0, rows = 0;
  for (size_t i = 0; i < images.size(); ++i) {
    const PngImage& image = images[i];
    Plan& plan = plans[i];
    const bool drawn = image.width > 0 && image.height > 0;  // else libspng tells what is wrong
    plan.bandRows = !drawn ? 0 : bandRows > 0 ? bandRows : Banded(image) ? PngBandRows(image.width) : 0;
    // Each band's chunk far within the 2^31 - 1 bytes a chunk may hold.
    plan.bandRows = std::min(plan.bandRows, RowsIn(size_t{1} << 30, image.width));
    if (plan.bandRows) {
      plan.bands = static_cast<size_t>((image.height - 1) / plan.bandRows + 1);
      // Each band's chunk as its deflate's bound has it (zlib's bound for a
      // whole stream), with room for its flush and the chunk's fields.
      const size_t rowBytes = 1 + static_cast<size_t>(image.width) * 4;
      const auto room = [&](int64_t count) { return compressBound(static_cast<uLong>(rowBytes * size_t(count))) + 64; };
      const int64_t lastRows = image.height - static_cast<int64_t>(plan.bands - 1) * plan.bandRows;
      plan.room = 64 + (plan.bands - 1) * room(plan.bandRows) + room(lastRows);
    }
    plan.firstStep = steps;
    steps += plan.bands;
    pixels += static_cast<int64_t>(image.pixels.size());
    rows += std::max(image.height, 0);
  }
  std::mutex mutex, handing;
  int64_t rowsDone = 0;
  std::vector<std::unique_ptr<BandEncoder>> idle;  // encoders between bands
  ParallelFor(steps, ThreadsFor(pixels, int64_t{1} << 16, threads), [&](size_t step) {
    const auto i = static_cast<size_t>(
        std::ranges::upper_bound(plans, step, {}, [](const Plan& plan) { return plan.firstStep; }) - plans.begin() - 1);
    const PngImage& image = images[i];
    Plan& plan = plans[i];
    const size_t b = step - plan.firstStep;
    std::optional<Png> png;
    std::optional<Band> band;
    std::unique_ptr<BandEncoder> encoder;
    int32_t encoded = image.height;
    if (!plan.bandRows) {
      png = EncodeWithSpng(image, level, {});
    } else {
      const int64_t first = static_cast<int64_t>(b) * plan.bandRows;
      encoded = static_cast<int32_t>(std::min<int64_t>(plan.bandRows, image.height - first));
      {
        const std::lock_guard lock(mutex);
        if (!plan.assembly) plan.assembly = std::make_unique<Assembly>(image, plan.bands, plan.room);
        if (!idle.empty()) encoder = std::move(idle.back()), idle.pop_back();
      }
      if (!encoder) encoder = std::make_unique<BandEncoder>(level);
      band = encoder->encode(image, static_cast<int32_t>(first), static_cast<int32_t>(first) + encoded);
    }
    std::vector<size_t> settled;
    {
      const std::lock_guard lock(mutex);
      if (encoder) idle.push_back(std::move(encoder));
      if (band) settled = plan.assembly->add(b, std::move(*band));
      rowsDone += encoded;
      if (progress) progress(static_cast<double>(rowsDone) / static_cast<double>(std::max<int64_t>(rows, 1)));
    }
    if (!settled.empty()) {
      for (const size_t settledBand : settled) plan.assembly->place(settledBand);
      const std::lock_guard lock(mutex);
      if ((png = plan.assembly->placed(settled.size()))) plan.assembly.reset();
    }
    if (png) {
      const std::lock_guard lock(handing);
      done(i, std::move(*png));
    }
  });
}

}  // namespace

int32_t PngBandRows(int32_t width) { return RowsIn(kBandBytes, width); }

Png EncodePngInBands(int32_t width, int32_t height, std::span<const uint32_t> pixels, int level, int threads,
                     int32_t bandRows, const std::function<void(double)>& progress) {
  const PngImage image{width, height, pixels};
  std::optional<Png> result;
  Encode({&image, 1}, level, threads, std::max(bandRows, 1), progress,
         [&](size_t, Png png) { result = std::move(png); });
  return std::move(*result);
}

Png EncodePng(int32_t width, int32_t height, std::span<const uint32_t> pixels, int level, int threads,
              const std::function<void(double)>& progress) {
  const PngImage image{width, height, pixels};
  if (!Banded(image)) return EncodeWithSpng(image, level, progress);
  return EncodePngInBands(width, height, pixels, level, threads, PngBandRows(width), progress);
}

void EncodePngs(std::span<const PngImage> images, int level, int threads,
                const std::function<void(size_t index, Png png)>& done) {
  Encode(images, level, threads, 0, {}, done);
}

DecodedPng DecodePng(std::span<const uint8_t> file, const std::string& name, uint64_t maxPixels) {
  const std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> context(spng_ctx_new(0), spng_ctx_free);
  if (!context) throw std::bad_alloc();
  spng_ctx* ctx = context.get();
  const auto fail = [&](int status) {
    if (status == SPNG_EMEM) throw std::bad_alloc();
    throw Error(kExitBadInput, Printable(name) + ": cannot read the PNG: " + spng_strerror(status));
  };
  spng_ihdr header{};
  int status = spng_set_png_buffer(ctx, file.data(), file.size());
  if (status == 0) status = spng_get_ihdr(ctx, &header);
  if (status != 0) fail(status);
  if (uint64_t{header.width} * header.height > maxPixels || header.width > INT32_MAX || header.height > INT32_MAX) {
    throw Error(kExitBadInput, Printable(name) + ": the PNG's " + std::to_string(header.width) + "x" +
                                   std::to_string(header.height) + " pixels are too many");
  }
  DecodedPng png{static_cast<int32_t>(header.width), static_cast<int32_t>(header.height), {}};
  png.pixels.resize(size_t{header.width} * header.height);
  status = spng_decode_image(ctx, png.pixels.data(), png.pixels.size() * 4, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS);
  if (status != 0) fail(status);
  return png;
}

}  // namespace psdcomp
