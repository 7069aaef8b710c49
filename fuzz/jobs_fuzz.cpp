// Fuzzes both compositing jobs through the host, against the plain models of
// tests/support/models.h.
//
// One input is one document for one job, within what the host guarantees:
// layer rectangles of widths around multiples of 8, placed anywhere in the
// 32-bit range, clipped on any side or wholly outside; flipY; layers that
// share or overlap each other's pixels or lie inside an output, groups that
// share layers, layers at address 0; outputs of any size, empty ones
// included; pixels of every kind, or from small palettes of the input's own.
// Some inputs then break the record the way a faulty host would: views
// shorter than the job needs, narrowed windows on the layer views, job counts
// past the outputs, layer ranges past the layers or below 0, handles that the
// inline test sends to the host's full check, which permits or refuses.
//
// The expected run follows the job's checked reads in the order of its
// rules: the first read outside its window, or refused, ends the job with
// its exact report, and every layer blended before it stays. The run must
// give that failure (or none), exactly the modelled outputs, untouched
// layers, and exactly the modelled full checks, each with the view's own
// handle. Runs that succeed use up to four workers (one when a layer lies in
// an output, whose pixels then depend on the order) and any batch size.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "support/models.h"
#include "support/pixels.h"
#include "test_support.h"
#include "zinto/host/raw.h"

namespace {

using zinto::AtomicSafetyHandle;
using zinto::int2;
using zinto::int4;
using zinto::IntPtr;
using zinto::LayerGroupData;
using zinto::fuzz::Check;
using zinto::fuzz::Fail;
using zinto::fuzz::FuzzInput;
using zinto::host::raw::ConvertJob;
using zinto::host::Failure;
using zinto::host::raw::FlattenJob;
using zinto::host::raw::HostArray;
using zinto::host::RunOptions;
using zinto::host::RunResult;
using zinto::test::Pixels;

constexpr int64_t kPixelBudget = 1 << 15;  // layer pixels per document

// ---------------------------------------------------------------------------
// Sizes and places.

// Layer widths and heights: around multiples of 8 mostly, empty, long, or
// beyond any buffer (then the other side is empty).
int32_t ReadExtent(FuzzInput& in) {
  static const int32_t kAroundEight[] = {1, 2, 3, 5, 7, 8, 9, 15, 16, 17, 23, 24, 25, 31, 32, 33, 39, 40, 41, 63, 64, 65};
  static const int32_t kEmpty[] = {0, -1, -8, INT32_MIN};
  static const int32_t kHuge[] = {INT32_MAX, INT32_MAX - 7, 1 << 24, 65536};
  switch (in.below(10)) {
    case 0: return in.pick(kEmpty);
    case 1: return int32_t(in.between(1, 80));
    case 2: return int32_t(in.between(1, 2048));
    case 3: return in.pick(kHuge);
    default: return in.pick(kAroundEight);
  }
}

// Keeps width x height within the budget; a side that is empty keeps the
// other as it is.
void Bound(int32_t& width, int32_t& height, int64_t& budget) {
  if (width <= 0 || height <= 0) return;
  if (int64_t{width} * height > budget) {
    width = int32_t(std::clamp<int64_t>(width, 1, std::max<int64_t>(budget, 1)));
    height = int32_t(std::max<int64_t>(1, budget / width));
  }
  budget = std::max<int64_t>(0, budget - int64_t{width} * height);
}

int32_t ReadOutputExtent(FuzzInput& in) {
  static const int32_t kSizes[] = {0, -3, 1, 7, 8, 9, 16, 17, 24, 33};
  return in.flag() ? in.pick(kSizes) : int32_t(in.between(1, 48));
}

// A coordinate for something of `size` on an axis whose window is [low, low +
// extent): mostly overlapping it or clipped at either side, sometimes far
// away or anywhere in [floor, ceiling].
int32_t ReadPlace(FuzzInput& in, int64_t low, int32_t extent, int32_t size, int64_t floor, int64_t ceiling) {
  int64_t place;
  switch (in.below(8)) {
    case 0: place = low; break;
    case 1: place = in.flag() ? floor : ceiling; break;
    case 2: place = in.between(floor, ceiling); break;
    case 3: place = low + extent - in.between(0, 3); break;
    default: {
      const int64_t reach = std::min<int64_t>(std::max(size, 0), 96) + 3;
      place = low + in.between(-reach, std::max(extent, 0) + 3);
      break;
    }
  }
  return int32_t(std::clamp(place, floor, ceiling));
}

// Pixels of a buffer: the kinds real layers have (pixels.h), or picked from
// a small palette of the input's own, whose channels are mostly values where
// the blend's shortcuts and rounding change (so the fuzzer can lay, say,
// transparent sources over black of alpha 1 everywhere).
Pixels ReadPixels(FuzzInput& in, std::mt19937& rng, size_t count) {
  if (in.flag()) return zinto::test::RandomPixels(rng, count);
  static const uint8_t kChannels[] = {0, 0, 1, 2, 127, 128, 253, 254, 255, 255};
  uint32_t palette[4];
  const uint32_t colours = 1 + in.below(4);
  for (uint32_t k = 0; k < colours; ++k) {
    palette[k] = 0;
    for (int c = 0; c < 4; ++c) palette[k] |= uint32_t(in.below(8) == 0 ? in.byte() : in.pick(kChannels)) << (8 * c);
  }
  Pixels pixels(count);
  for (uint32_t& p : pixels) p = palette[rng() % colours];
  return pixels;
}

// ---------------------------------------------------------------------------
// The outputs the job writes and the model's copies of them.

struct Outputs {
  std::vector<Pixels> actual;
  std::vector<Pixels> expected;
  bool aliased = false;  // a layer reads pixels of an output

  // Where the model finds the pixels that the job reads at `address`: in
  // its own copy when they belong to an output.
  uint64_t modelSource(IntPtr address) const {
    for (size_t o = 0; o < actual.size(); ++o) {
      const IntPtr begin = zinto::host::raw::AddressOf(actual[o].data());
      if (address >= begin && address < begin + 4 * actual[o].size()) {
        return zinto::host::raw::AddressOf(expected[o].data()) + (address - begin);
      }
    }
    return address;
  }
};

// ---------------------------------------------------------------------------
// Layer pixels: each layer's own allocation of exactly its pixels, or the
// address of an earlier layer's, or a place inside one, or inside an output
// (which the layer then changes as the job goes), or 0.

class LayerMemory {
 public:
  LayerMemory(std::mt19937& rng, Outputs& outputs) : rng_(rng), outputs_(outputs) {}

  // An address holding `count` pixels (or none, when count is 0).
  const uint32_t* place(FuzzInput& in, int64_t count, bool zeroAllowed) {
    const uint32_t mode = in.below(10);
    if (mode == 0 && zeroAllowed) return nullptr;
    if (mode == 3 && count > 0 && !outputs_.actual.empty()) {
      Pixels& output = outputs_.actual[in.below(uint32_t(outputs_.actual.size()))];
      if (int64_t(output.size()) >= count) {
        outputs_.aliased = true;
        return output.data() + in.below(uint32_t(output.size() - size_t(count) + 1));
      }
    }
    if ((mode == 1 || mode == 2) && !blocks_.empty()) {
      const Pixels& block = blocks_[in.below(uint32_t(blocks_.size()))];
      if (int64_t(block.size()) >= count && !block.empty()) {
        const size_t offset = mode == 1 ? 0 : in.below(uint32_t(block.size() - size_t(count) + 1));
        return block.data() + offset;
      }
    }
    if (count == 0) return nullptr;
    blocks_.push_back(ReadPixels(in, rng_, size_t(count)));
    snapshot_.push_back(blocks_.back());
    return blocks_.back().data();
  }

  bool untouched() const {
    for (size_t k = 0; k < blocks_.size(); ++k) {
      if (blocks_[k] != snapshot_[k]) return false;
    }
    return true;
  }

 private:
  std::mt19937& rng_;
  Outputs& outputs_;
  std::deque<Pixels> blocks_;  // a deque: the addresses handed out stay put
  std::deque<Pixels> snapshot_;
};

zinto::model::Rect ModelRect(int4 r) { return {r.x, r.y, r.z, r.w}; }

// ---------------------------------------------------------------------------
// Views, as the input leaves them, and the reads through them.

struct ViewRule {
  std::string name;
  bool jobIndexed;  // narrowed by the host to each batch
  int32_t length, minIndex, maxIndex;
  AtomicSafetyHandle handle;
  uint32_t versionWord;
  bool permits;             // the host's full check, when asked
  int64_t fullChecks = 0;   // how often the reads should ask it
};

// The handle and window the input gives one view; shorter arrays too when
// `tamper`.
template <class T>
void ReadView(FuzzInput& in, HostArray<T>& array, uint32_t id, bool layerIndexed, bool tamper,
              std::map<uint32_t, bool>& permits) {
  array.safetyId = id;
  array.version = uint32_t(in.bytes(2)) & ~6u;
  array.versionWord = array.version;
  bool permit = true;
  switch (in.below(8)) {
    case 0: array.versionWord ^= uint32_t(in.between(1, 3)) << 1; break;  // bits 1 and 2: still inline
    case 1: array.version |= uint32_t(in.between(1, 3)) << 1; array.versionWord = array.version; break;  // never inline
    case 2: {  // another bit: the host
      static const uint32_t kBits[] = {0, 3, 16, 31};
      array.versionWord ^= 1u << in.pick(kBits);
      break;
    }
    case 3:
      if (tamper) {
        array.versionWord ^= 1;
        permit = false;
      }
      break;
    default: break;
  }
  permits[id] = permit;
  if (!tamper) return;
  switch (in.below(6)) {
    case 0:
      if (!array.elements.empty()) array.elements.resize(array.elements.size() - 1 - in.below(2) % array.elements.size());
      break;
    case 1: array.length = int32_t(in.below(uint32_t(array.elements.size()) + 1)); break;
    case 2:
    case 3:
      if (layerIndexed) {
        const int32_t length = int32_t(array.elements.size());
        const int32_t minIndex = length > 0 ? int32_t(in.below(uint32_t(length))) : 0;
        array.minIndex = minIndex;
        array.maxIndex = int32_t(in.between(minIndex - 1, length - 1));
      }
      break;
    default: break;
  }
}

template <class T>
ViewRule Rule(const std::string& name, const HostArray<T>& array, bool jobIndexed, const std::map<uint32_t, bool>& permits) {
  const auto view = array.view();
  return {name, jobIndexed, view.length, view.minIndex, view.maxIndex, view.safety, array.versionWord,
          permits.at(array.safetyId)};
}

std::string RangeMessage(const ViewRule& view, int32_t index) {
  const std::string i = std::to_string(index);
  if (index < view.length && (view.minIndex != 0 || view.maxIndex != view.length - 1)) {
    return "Index " + i + " is out of restricted IJobParallelFor range [" + std::to_string(view.minIndex) + "..." +
           std::to_string(view.maxIndex) +
           "] in ReadWriteBuffer.\nReadWriteBuffers are restricted to only read & write the element at the job index. "
           "You can use double buffering strategies to avoid race conditions due to reading & writing in parallel to "
           "the same elements from a job.";
  }
  return "Index " + i + " is out of range of '" + std::to_string(view.length) + "' Length.";
}

// The job's checked reads in order, up to the first that ends it.
class Reads {
 public:
  // Whether the read of element `index` goes ahead.
  bool read(ViewRule& view, int32_t index) {
    if (failure) return false;
    // A job-indexed view's window is the running batch cut at the length.
    const bool inWindow = view.jobIndexed ? index >= 0 && index < view.length
                                          : index >= view.minIndex && index <= view.maxIndex;
    if (!inWindow) {
      failure = Failure{"System.IndexOutOfRangeException", RangeMessage(view, index)};
      where = view.name + "[" + std::to_string(index) + "]";
      return false;
    }
    if ((view.versionWord & 0xFFFFFFF9u) == view.handle.version) return true;
    ++view.fullChecks;
    if (view.permits) return true;
    refusedId = view.handle.safetyId;
    failure = Failure{"System.InvalidOperationException", ""};
    where = view.name + "[" + std::to_string(index) + "] (refused)";
    return false;
  }

  bool readTimes(ViewRule& view, int32_t index, int times) {
    for (int k = 0; k < times; ++k) {
      if (!read(view, index)) return false;
    }
    return true;
  }

  std::optional<Failure> failure;  // a refusal's message is the host's own
  uint32_t refusedId = 0;
  std::string where;
};

// ---------------------------------------------------------------------------
// A run and its checks.

// The host's full check: counts the calls per view and checks that each
// gets the view's handle.
class Policy {
 public:
  explicit Policy(const std::vector<ViewRule>& views) : views_(views), calls_(views.size()) {}

  bool operator()(const AtomicSafetyHandle& handle) {
    for (size_t k = 0; k < views_.size(); ++k) {
      const AtomicSafetyHandle& own = views_[k].handle;
      if (own.safetyId != handle.safetyId) continue;
      calls_[k].fetch_add(1);
      if (own.versionCell != handle.versionCell || own.version != handle.version) wrongHandle_ = true;
      return views_[k].permits;
    }
    wrongHandle_ = true;
    return true;
  }

  void expectCalls(const std::string& context) const {
    Check(!wrongHandle_, [&] { return context + ": the host's full check got a handle that is no view's"; });
    for (size_t k = 0; k < views_.size(); ++k) {
      Check(calls_[k].load() == views_[k].fullChecks, [&] {
        return context + ": " + std::to_string(calls_[k].load()) + " full checks of " + views_[k].name + ", expected " +
               std::to_string(views_[k].fullChecks);
      });
    }
  }

 private:
  const std::vector<ViewRule>& views_;
  std::vector<std::atomic<int64_t>> calls_;
  std::atomic<bool> wrongHandle_{false};
};

template <class Job>
void RunAndCheck(FuzzInput& in, Job& job, const std::vector<ViewRule>& views, const Reads& reads, Outputs& outputs,
                 const LayerMemory& memory, const std::string& document) {
  const int32_t jobCount = *job.jobCount;
  RunOptions options;
  // A failing run, and one whose layers change as it goes, on one worker,
  // whose order is fixed.
  options.workers = reads.failure || outputs.aliased ? 1 : 1 + int(in.below(4));
  options.batchSize = 1 + int(in.below(uint32_t(jobCount) + 2));
  Policy policy(views);
  options.accessPolicy = [&policy](const AtomicSafetyHandle& handle) { return policy(handle); };
  const RunResult result = job.run(zinto::test::LibraryRuntime(), options);

  const std::string context = document + "\nrun on " + std::to_string(options.workers) + " workers, batches of " +
                              std::to_string(options.batchSize);
  const auto show = [](const std::optional<Failure>& f) {
    return f ? f->type + ": " + zinto::fuzz::Quoted(f->message) : std::string("success");
  };
  if (reads.failure && reads.failure->message.empty()) {
    const std::string id = "(safety id " + std::to_string(reads.refusedId) + ")";
    Check(result.failure && result.failure->type == reads.failure->type &&
              result.failure->message.find(id) != std::string::npos,
          [&] { return context + ": expected the refusal at " + reads.where + ", got " + show(result.failure); });
  } else {
    Check(result.failure == reads.failure, [&] {
      return context + ": expected " + show(reads.failure) + (reads.failure ? " at " + reads.where : "") + ", got " +
             show(result.failure);
    });
  }
  for (size_t i = 0; i < outputs.actual.size(); ++i) {
    if (outputs.actual[i] == outputs.expected[i]) continue;
    size_t first = 0;
    while (outputs.actual[i][first] == outputs.expected[i][first]) ++first;
    char pixels[64];
    std::snprintf(pixels, sizeof pixels, "%08X, expected %08X", outputs.actual[i][first], outputs.expected[i][first]);
    Fail(context + ": output " + std::to_string(i) + " differs first at pixel " + std::to_string(first) + ": " + pixels);
  }
  Check(memory.untouched(), [&] { return context + ": a layer's pixels changed"; });
  policy.expectCalls(context);
}

std::string Show(int4 r) {
  return std::string("(") + std::to_string(r.x) + ", " + std::to_string(r.y) + ", " + std::to_string(r.z) + " x " +
         std::to_string(r.w) + ")";
}

template <class T>
std::string ShowView(const std::string& name, const HostArray<T>& array) {
  const auto view = array.view();
  return name + ": " + std::to_string(array.elements.size()) + " elements, length " + std::to_string(view.length) +
         ", window [" + std::to_string(view.minIndex) + ", " + std::to_string(view.maxIndex) + "], version " +
         std::to_string(array.version) + " word " + std::to_string(array.versionWord) + "\n";
}

// ---------------------------------------------------------------------------
// The flatten job.

void FuzzFlatten(FuzzInput& in, std::mt19937& rng, bool tamper) {
  static const int32_t kPerOutput[] = {1, 1, 2, 3, 4, 0, -1, 7, 0x40000001, INT32_MAX, INT32_MIN};
  const int32_t perOutput = in.pick(kPerOutput);
  FlattenJob job(perOutput, in.flag());
  Outputs outputs;
  for (uint32_t n = in.below(6); n > 0; --n) {
    const int32_t width = ReadOutputExtent(in), height = ReadOutputExtent(in);
    outputs.actual.push_back(ReadPixels(in, rng, size_t(std::max(width, 0)) * size_t(std::max(height, 0))));
    job.addOutput(outputs.actual.back().data(), width, height);
  }
  LayerMemory memory(rng, outputs);
  int64_t budget = kPixelBudget;
  for (uint32_t n = in.below(12); n > 0; --n) {
    // Placed against the output that the layer's run goes to.
    const int32_t j = int32_t(job.layerBuffers.elements.size());
    const int64_t owner = perOutput > 0 ? j / perOutput : 0;
    const int2 size = owner < int64_t(job.outputSizes.elements.size()) ? job.outputSizes.elements[size_t(owner)] : int2{16, 16};
    int32_t width = ReadExtent(in), height = in.flag() ? int32_t(in.between(1, 12)) : ReadExtent(in);
    Bound(width, height, budget);
    const int32_t x = ReadPlace(in, 0, size.x, width, INT32_MIN, INT32_MAX);
    const int32_t y = ReadPlace(in, 0, size.y, height, INT32_MIN, INT32_MAX);
    const int64_t count = width > 0 && height > 0 ? int64_t{width} * height : 0;
    // Address 0 only where no pixel is read.
    job.addLayer(memory.place(in, count, count == 0), {x, y, width, height});
  }
  job.jobCount = int32_t(job.outputBuffers.elements.size());
  std::map<uint32_t, bool> permits;
  ReadView(in, job.layerBuffers, 1, true, tamper, permits);
  ReadView(in, job.layerRects, 2, true, tamper, permits);
  ReadView(in, job.outputSizes, 3, false, tamper, permits);
  ReadView(in, job.outputBuffers, 4, false, tamper, permits);
  if (tamper && in.flag()) job.jobCount = int32_t(std::max<int64_t>(0, *job.jobCount + in.between(-1, 2)));

  std::vector<ViewRule> views = {Rule("layerBuffers", job.layerBuffers, false, permits),
                                 Rule("layerRects", job.layerRects, false, permits),
                                 Rule("outputSizes", job.outputSizes, true, permits),
                                 Rule("outputBuffers", job.outputBuffers, true, permits)};
  ViewRule &layerBuffers = views[0], &layerRects = views[1], &outputSizes = views[2], &outputBuffers = views[3];

  // The model's run, read by read.
  outputs.expected = outputs.actual;
  Reads reads;
  for (int32_t i = 0; i < *job.jobCount && !reads.failure; ++i) {
    if (!reads.read(outputBuffers, i)) break;
    // Both products wrap in 32 bits.
    const int32_t first = int32_t(uint32_t(perOutput) * uint32_t(i));
    const int32_t stop = int32_t(uint32_t(perOutput) * (uint32_t(i) + 1));
    if (first >= stop) continue;
    for (int32_t j = first; j < stop && j < layerBuffers.length; ++j) {
      if (!reads.read(layerBuffers, j) || !reads.readTimes(layerRects, j, 4) || !reads.readTimes(outputSizes, i, 2)) break;
      const int2 size = job.outputSizes.elements[size_t(i)];
      zinto::model::FlattenLayer(outputs.modelSource(job.layerBuffers.elements[size_t(j)]),
                                 ModelRect(job.layerRects.elements[size_t(j)]), job.flipY, size.x, size.y,
                                 outputs.expected[size_t(i)].data());
    }
  }

  std::string document = "flatten, " + std::to_string(perOutput) + " layers per output" + (job.flipY ? ", flipY" : "") +
                         ", job count " + std::to_string(*job.jobCount) + "\n";
  for (size_t j = 0; j < job.layerRects.elements.size(); ++j) {
    document += "layer " + std::to_string(j) + " " + Show(job.layerRects.elements[j]) +
                (j < job.layerBuffers.elements.size() && job.layerBuffers.elements[j] == 0 ? " at address 0" : "") + "\n";
  }
  for (size_t i = 0; i < job.outputSizes.elements.size(); ++i) {
    document += "output " + std::to_string(i) + " " + std::to_string(job.outputSizes.elements[i].x) + " x " +
                std::to_string(job.outputSizes.elements[i].y) + "\n";
  }
  document += ShowView("layerBuffers", job.layerBuffers) + ShowView("layerRects", job.layerRects) +
              ShowView("outputSizes", job.outputSizes) + ShowView("outputBuffers", job.outputBuffers);
  RunAndCheck(in, job, views, reads, outputs, memory, document);
}

// ---------------------------------------------------------------------------
// The layer-group job. All coordinates of one document lie in one frame of
// 2^31 values, so that their differences fit in 32 bits as the host keeps
// them; the frame is at either end of the 32-bit range or in the middle.

void FuzzConvert(FuzzInput& in, std::mt19937& rng, bool tamper) {
  static const int64_t kFloors[] = {INT32_MIN, -(int64_t{1} << 30), 0};
  const int64_t floor = in.pick(kFloors);
  const int64_t ceiling = floor + INT32_MAX;
  const int64_t center = floor == 0 ? ceiling - in.below(200) : floor == INT32_MIN ? floor + in.below(200) : in.between(-100, 100);

  ConvertJob job;
  const int32_t layerCount = int32_t(in.below(12));
  Outputs outputs;
  for (uint32_t n = in.below(6); n > 0; --n) {
    // A range of layers, sometimes empty, sometimes past either end.
    int32_t first = int32_t(in.below(uint32_t(layerCount) + 1));
    int32_t last = first + int32_t(in.between(-1, 4));
    if (!tamper) last = std::min(last, layerCount - 1);
    if (tamper && in.below(4) == 0) first = in.flag() ? -1 - int32_t(in.below(2)) : INT32_MIN;
    const int32_t width = ReadOutputExtent(in), height = ReadOutputExtent(in);
    const int32_t x = ReadPlace(in, center, 40, width, floor, ceiling);
    const int32_t y = ReadPlace(in, center, 40, height, floor, ceiling);
    outputs.actual.push_back(ReadPixels(in, rng, size_t(std::max(width, 0)) * size_t(std::max(height, 0))));
    job.addGroup(first, last, outputs.actual.back().data(), {x, y, width, height});
  }
  LayerMemory memory(rng, outputs);
  int64_t budget = kPixelBudget;
  for (int32_t n = 0; n < layerCount; ++n) {
    int32_t width = ReadExtent(in), height = in.flag() ? int32_t(in.between(1, 12)) : ReadExtent(in);
    Bound(width, height, budget);
    const int32_t x = ReadPlace(in, center, 40, width, floor, ceiling);
    const int32_t y = ReadPlace(in, center, 40, height, floor, ceiling);
    const int64_t count = width > 0 && height > 0 ? int64_t{width} * height : 0;
    job.addLayer(memory.place(in, count, true), {x, y, width, height});
  }
  job.jobCount = int32_t(job.layerGroups.elements.size());
  std::map<uint32_t, bool> permits;
  ReadView(in, job.layerBuffers, 1, true, tamper, permits);
  ReadView(in, job.layerRects, 2, true, tamper, permits);
  ReadView(in, job.layerGroups, 3, false, tamper, permits);
  ReadView(in, job.outputRects, 4, false, tamper, permits);
  ReadView(in, job.outputBuffers, 5, false, tamper, permits);
  if (tamper && in.flag()) job.jobCount = int32_t(std::max<int64_t>(0, *job.jobCount + in.between(-1, 2)));

  std::vector<ViewRule> views = {Rule("layerBuffers", job.layerBuffers, false, permits),
                                 Rule("layerRects", job.layerRects, false, permits),
                                 Rule("layerGroups", job.layerGroups, true, permits),
                                 Rule("outputRects", job.outputRects, true, permits),
                                 Rule("outputBuffers", job.outputBuffers, true, permits)};
  ViewRule &layerBuffers = views[0], &layerRects = views[1], &layerGroups = views[2], &outputRects = views[3],
           &outputBuffers = views[4];

  outputs.expected = outputs.actual;
  Reads reads;
  for (int32_t i = 0; i < *job.jobCount && !reads.failure; ++i) {
    if (!reads.read(outputBuffers, i) || !reads.readTimes(layerGroups, i, 2) || !reads.readTimes(outputRects, i, 4)) break;
    const LayerGroupData group = job.layerGroups.elements[size_t(i)];
    const int4 out = job.outputRects.elements[size_t(i)];
    if (group.lastLayer < group.firstLayer) continue;
    for (int32_t j = group.lastLayer;; --j) {
      if (!reads.read(layerBuffers, j)) break;
      const IntPtr address = job.layerBuffers.elements[size_t(j)];
      if (address != 0) {
        if (!reads.read(layerBuffers, j) || !reads.readTimes(layerRects, j, 4)) break;
        zinto::model::ConvertLayer(outputs.modelSource(address), ModelRect(job.layerRects.elements[size_t(j)]),
                                   ModelRect(out), outputs.expected[size_t(i)].data());
      }
      if (j == group.firstLayer) break;
    }
  }

  std::string document = "layer groups, job count " + std::to_string(*job.jobCount) + "\n";
  for (size_t j = 0; j < job.layerRects.elements.size(); ++j) {
    document += "layer " + std::to_string(j) + " " + Show(job.layerRects.elements[j]) +
                (j < job.layerBuffers.elements.size() && job.layerBuffers.elements[j] == 0 ? " at address 0" : "") + "\n";
  }
  for (size_t i = 0; i < job.outputRects.elements.size(); ++i) {
    const bool hasGroup = i < job.layerGroups.elements.size();
    document += "group " + std::to_string(i) + " layers " +
                (hasGroup ? std::to_string(job.layerGroups.elements[i].firstLayer) + ".." +
                                std::to_string(job.layerGroups.elements[i].lastLayer)
                          : std::string("?")) +
                " output " + Show(job.outputRects.elements[i]) + "\n";
  }
  document += ShowView("layerBuffers", job.layerBuffers) + ShowView("layerRects", job.layerRects) +
              ShowView("layerGroups", job.layerGroups) + ShowView("outputRects", job.outputRects) +
              ShowView("outputBuffers", job.outputBuffers);
  RunAndCheck(in, job, views, reads, outputs, memory, document);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zinto::test::LibraryRuntime();  // loads the library before the first input
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  const uint8_t head = in.byte();
  std::mt19937 rng(uint32_t(in.bytes(4)));
  const bool tamper = (head >> 1) % 4 == 0;
  if (head & 1) {
    FuzzConvert(in, rng, tamper);
  } else {
    FuzzFlatten(in, rng, tamper);
  }
  return 0;
}
