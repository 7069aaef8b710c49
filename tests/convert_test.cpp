// The layer-group conversion job (module e6ab3f95...) through the host and
// the built library: random documents against the plain model, the order of
// the checked reads, the inline permission test and the host's full check,
// range failures, rows that alias their output, the 32-bit overflow
// fallbacks and the edge cases of the job's rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "support/checks.h"
#include "support/models.h"
#include "support/pixels.h"
#include "test_support.h"
#include "zinto/host/raw.h"

namespace {

using zinto::AtomicSafetyHandle;
using zinto::int4;
using zinto::IntPtr;
using zinto::LayerGroupData;
using zinto::host::AccessPolicy;
using zinto::host::raw::ConvertJob;
using zinto::host::Failure;
using zinto::host::RunOptions;
using zinto::host::RunResult;
using zinto::model::Layer;
using zinto::model::Rect;
using zinto::test::Difference;
using zinto::test::Expected;
using zinto::test::HostCheck;
using zinto::test::kExplanation;
using zinto::test::kRangeType;
using zinto::test::kRefusalType;
using zinto::test::Range;
using zinto::test::ReadTrace;
using zinto::test::Uniform;
using zinto::test::FencedPixels;
using zinto::test::GuardedPixels;
using zinto::test::LibraryRuntime;
using zinto::test::Pixels;
using zinto::test::RandomRuns;
using zinto::test::Rgba;

constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
constexpr int32_t kMin = std::numeric_limits<int32_t>::min();

// ---------------------------------------------------------------------------
// Documents

// Group i: its layer range and the document rectangle its output covers.
struct Group {
  int32_t firstLayer = 0, lastLayer = -1;
  Rect rect{};
  Pixels pixels;  // the background the job starts from
};

struct Document {
  std::vector<Layer> layers;
  std::vector<Group> groups;
};

size_t Area(int32_t width, int32_t height) { return width > 0 && height > 0 ? size_t(width) * size_t(height) : 0; }

Layer MakeLayer(std::mt19937& rng, Rect rect, bool present = true) {
  return {present ? RandomRuns(rng, Area(rect.width, rect.height)) : Pixels{}, rect, present};
}
Group MakeGroup(std::mt19937& rng, int32_t firstLayer, int32_t lastLayer, Rect rect) {
  return {firstLayer, lastLayer, rect, RandomRuns(rng, Area(rect.width, rect.height))};
}

// A random document around a random origin (near 0 or far out): 1-12
// layers 1-40 wide, one in six without pixels and now and then one without
// width or height; 1-6 groups whose ranges overlap, nest or are empty, with
// outputs of 1x1 to 40x10 (now and then without width or height) that
// layers cover partly, wholly or not at all.
Document RandomDocument(std::mt19937& rng) {
  Document doc;
  const int32_t ox = rng() % 3 == 0 ? Uniform(rng, -1000000000, 1000000000) : Uniform(rng, -20, 20);
  const int32_t oy = rng() % 3 == 0 ? Uniform(rng, -1000000000, 1000000000) : Uniform(rng, -20, 20);
  const int32_t layers = Uniform(rng, 1, 12);
  for (int32_t j = 0; j < layers; ++j) {
    int32_t width = Uniform(rng, 1, 40), height = Uniform(rng, 1, 8);
    const int32_t x = ox + Uniform(rng, -width - 2, 42), y = oy + Uniform(rng, -height - 2, 12);
    if (rng() % 20 == 0) (rng() % 2 ? width : height) = Uniform(rng, -3, 0);
    doc.layers.push_back(MakeLayer(rng, {x, y, width, height}, rng() % 6 != 0));
  }
  const int32_t groups = Uniform(rng, 1, 6);
  for (int32_t i = 0; i < groups; ++i) {
    int32_t first = Uniform(rng, 0, layers - 1), last = Uniform(rng, first, layers - 1);
    if (rng() % 8 == 0) last = first - Uniform(rng, 1, 3);
    int32_t width = Uniform(rng, 1, 40), height = Uniform(rng, 1, 10);
    if (rng() % 25 == 0) (rng() % 2 ? width : height) = Uniform(rng, -2, 0);
    doc.groups.push_back(
        MakeGroup(rng, first, last, {ox + Uniform(rng, -5, 10), oy + Uniform(rng, -3, 5), width, height}));
  }
  return doc;
}

// `groups` groups with 12x6 outputs at document (100, 50) and `layers`
// layers, each landing with at least one pixel; layers listed in `absent` have
// no pixels. For the tests that follow single reads.
Document CoveringDocument(std::vector<std::pair<int32_t, int32_t>> ranges, int32_t layers, std::vector<int32_t> absent,
                          uint32_t seed) {
  std::mt19937 rng(seed);
  Document doc;
  for (int32_t j = 0; j < layers; ++j) {
    const bool present = std::find(absent.begin(), absent.end(), j) == absent.end();
    doc.layers.push_back(MakeLayer(
        rng, {100 + Uniform(rng, -2, 10), 50 + Uniform(rng, -1, 5), Uniform(rng, 3, 17), Uniform(rng, 2, 5)}, present));
  }
  for (auto [first, last] : ranges) doc.groups.push_back(MakeGroup(rng, first, last, {100, 50, 12, 6}));
  return doc;
}

// Safety ids of the five views, for the tests that watch the reads.
enum : uint32_t {
  kLayerBuffersId = 21,
  kLayerRectsId = 22,
  kLayerGroupsId = 23,
  kOutputRectsId = 24,
  kOutputBuffersId = 25
};

// The document as the host lays it out: guarded output buffers and a job
// record whose views point at the document's pixels (address 0 for layers
// without pixels). Every view has its own safety id; the handles pass the
// inline test unless checkEveryRead().
struct HostDocument {
  explicit HostDocument(const Document& doc) {
    for (const Layer& layer : doc.layers) {
      job.addLayer(layer.present ? layer.pixels.data() : nullptr,
                   {layer.rect.x, layer.rect.y, layer.rect.width, layer.rect.height});
    }
    outputs.reserve(doc.groups.size());
    for (const Group& group : doc.groups) {
      outputs.emplace_back(group.pixels);
      job.addGroup(group.firstLayer, group.lastLayer, outputs.back().data(),
                   {group.rect.x, group.rect.y, group.rect.width, group.rect.height});
    }
    job.layerBuffers.safetyId = kLayerBuffersId;
    job.layerRects.safetyId = kLayerRectsId;
    job.layerGroups.safetyId = kLayerGroupsId;
    job.outputRects.safetyId = kOutputRectsId;
    job.outputBuffers.safetyId = kOutputBuffersId;
  }

  // A handle version with bit 1 set never passes the inline test, so every
  // read goes to the host's full check.
  void checkEveryRead() {
    job.layerBuffers.version = job.layerRects.version = job.layerGroups.version = job.outputRects.version =
        job.outputBuffers.version = 2;
  }

  ConvertJob job;
  std::vector<GuardedPixels> outputs;
};

std::vector<Pixels> ModelOutputs(const Document& doc) {
  std::vector<Pixels> expected;
  for (const Group& group : doc.groups) {
    expected.push_back(group.pixels);
    zinto::model::ConvertGroup(doc.layers, group.firstLayer, group.lastLayer, group.rect, expected.back().data());
  }
  return expected;
}

void ExpectOutputs(const HostDocument& host, const std::vector<Pixels>& expected) {
  zinto::test::ExpectOutputs(host.outputs, expected);
}

// ---------------------------------------------------------------------------
// The rules read by read

// Simulate: what the rules make of a run on one worker with batches of
// `batchSize`; the job-indexed views are narrowed to each batch, as the host
// does.

Expected Simulate(const Document& doc, const HostDocument& host, int32_t batchSize, int64_t refuse = -1) {
  const ConvertJob& job = host.job;
  Expected e;
  for (const Group& group : doc.groups) e.outputs.push_back(group.pixels);
  ReadTrace trace{e, refuse};
  int32_t& batchBegin = trace.batchBegin;
  int32_t& batchEnd = trace.batchEnd;
  auto read = [&](const auto& array, uint32_t id, bool jobIndexed, int32_t index, auto& value) {
    return trace.read(array, id, jobIndexed, index, value);
  };
  auto outputAt = [&](IntPtr address) { return trace.outputAt(host.outputs, address); };

  const int32_t jobs = job.jobCount.value_or(int32_t(job.layerGroups.elements.size()));
  for (batchBegin = 0; batchBegin < jobs; batchBegin = batchEnd) {
    batchEnd = std::min(jobs, batchBegin + batchSize);
    for (int32_t i = batchBegin; i < batchEnd; ++i) {
      IntPtr out;
      LayerGroupData group[2];
      int4 rect[4];
      if (!read(job.outputBuffers, kOutputBuffersId, true, i, out)) return e;
      for (LayerGroupData& g : group) {
        if (!read(job.layerGroups, kLayerGroupsId, true, i, g)) return e;
      }
      for (int4& r : rect) {
        if (!read(job.outputRects, kOutputRectsId, true, i, r)) return e;
      }
      const int32_t first = group[0].firstLayer, last = group[1].lastLayer;
      const Rect outRect{rect[0].x, rect[1].y, rect[2].z, rect[3].w};
      if (last < first) continue;
      for (int32_t j = last;; --j) {
        IntPtr address, source;
        if (!read(job.layerBuffers, kLayerBuffersId, false, j, address)) return e;
        if (address != 0) {
          int4 l[4];
          if (!read(job.layerBuffers, kLayerBuffersId, false, j, source)) return e;
          for (int4& r : l) {
            if (!read(job.layerRects, kLayerRectsId, false, j, r)) return e;
          }
          zinto::model::ConvertLayer(source, {l[0].x, l[1].y, l[2].z, l[3].w}, outRect, outputAt(out));
        }
        if (j == first) break;
      }
    }
  }
  return e;
}

// Runs on one worker with every read watched and compares reads, failure and
// pixels with the rules.
void ExpectRunAsRules(const Document& doc, HostDocument& host, int32_t batchSize, const std::optional<Failure>& failure,
                      int64_t refuse = -1) {
  host.checkEveryRead();
  const Expected expected = Simulate(doc, host, batchSize, refuse);
  HostCheck check;
  check.refuse = refuse;
  RunOptions options;
  options.batchSize = batchSize;
  options.accessPolicy = check.policy();
  const RunResult result = host.job.run(LibraryRuntime(), options);
  EXPECT_EQ(result.failure, failure);
  EXPECT_EQ(expected.failed, failure.has_value()) << "the rules and the case disagree";
  EXPECT_EQ(check.ids(), expected.reads);
  ExpectOutputs(host, expected.outputs);
}

// ---------------------------------------------------------------------------
// Against the model

TEST(Convert, RandomDocumentsMatchTheModel) {
  std::mt19937 rng(2718);
  const int kWorkers[] = {1, 1, 2, 3, 8, 17};
  const int kBatches[] = {1, 2, 3, 5};
  for (int n = 0; n < 1000; ++n) {
    SCOPED_TRACE("document " + std::to_string(n));
    const Document doc = RandomDocument(rng);
    HostDocument host(doc);
    RunOptions options;
    options.workers = kWorkers[rng() % std::size(kWorkers)];
    options.batchSize = kBatches[rng() % std::size(kBatches)];
    ASSERT_TRUE(host.job.run(LibraryRuntime(), options));
    ExpectOutputs(host, ModelOutputs(doc));
    if (HasFailure()) return;
  }
}

// Every width from 1 to 40 at every column offset from wholly left to wholly
// right of outputs 5, 8, 13 and 24 wide: clipped on the left and on the right
// at every lane of a group of 8, rows clipped at the top or the bottom.
TEST(Convert, EveryWidthAtEveryClippingOffsetMatchesTheModel) {
  std::mt19937 rng(91);
  Document doc;
  for (int32_t outW : {5, 8, 13, 24}) {
    for (int32_t width = 1; width <= 40; ++width) {
      for (int32_t dx = -width - 1; dx <= outW + 1; ++dx) {
        const int32_t j = int32_t(doc.layers.size());
        doc.layers.push_back(MakeLayer(rng, {-7 + dx, 30 + j % 3 - 1, width, 3}));
        doc.groups.push_back(MakeGroup(rng, j, j, {-7, 30, outW, 3}));
      }
    }
  }
  HostDocument host(doc);
  RunOptions options;
  options.workers = 2;
  options.batchSize = 16;
  ASSERT_TRUE(host.job.run(LibraryRuntime(), options));
  ExpectOutputs(host, ModelOutputs(doc));
}

// Groups whose ranges share layers give each the output it gets alone.
TEST(Convert, GroupsSharingLayersGiveWhatEachGivesAlone) {
  std::mt19937 rng(93);
  Document doc;
  for (int32_t j = 0; j < 6; ++j)
    doc.layers.push_back(MakeLayer(rng, {Uniform(rng, -4, 4), Uniform(rng, -3, 3), 16, 6}));
  const std::pair<int32_t, int32_t> kRanges[] = {{0, 5}, {1, 3}, {2, 2}, {3, 5}, {0, 2}, {2, 4}};
  for (auto [first, last] : kRanges) doc.groups.push_back(MakeGroup(rng, first, last, {0, 0, 12, 5}));
  HostDocument together(doc);
  RunOptions options;
  options.workers = 3;
  ASSERT_TRUE(together.job.run(LibraryRuntime(), options));
  for (size_t i = 0; i < doc.groups.size(); ++i) {
    Document alone{doc.layers, {doc.groups[i]}};
    HostDocument host(alone);
    ASSERT_TRUE(host.job.run(LibraryRuntime()));
    EXPECT_EQ(together.outputs[i].pixels(), host.outputs[0].pixels()) << "group " << i;
  }
  ExpectOutputs(together, ModelOutputs(doc));
}

// Rows whose groups of 8 source pixels are all of one kind (transparent,
// opaque, barely visible, mixed) over destinations at the edges of the
// blend's identities (alpha 0 with and without colour, alpha 1 without
// colour, opaque), whole and clipped: the model's bytes.
TEST(Convert, GroupsOfOneKindOverEdgeDestinationsMatchTheModel) {
  const uint32_t kDestinations[] = {0x00000000u, 0x00FFFFFFu, 0x00000001u, 0x01000000u, 0x01FFFFFFu,
                                    0xFF000000u, 0x80123456u, 0x00800000u, 0x02000000u};
  const uint32_t kSources[][2] = {
      {0x00000000u, 0x00000000u}, {0x00123456u, 0x00FEDCBAu}, {0xFF000000u, 0xFFFFFFFFu}, {0x01000000u, 0x01FFFFFFu},
      {0x00FFFFFFu, 0xFF000000u}, {0x01000000u, 0x00000000u}, {0x80808080u, 0x00000000u}, {0xFF123456u, 0x01000000u},
      {0xFE123456u, 0xFFFFFFFFu}, {0xFE000000u, 0xFEFFFFFFu},
  };
  constexpr int32_t kOutW = 24;
  for (const auto& kind : kSources) {
    for (size_t shift = 0; shift < std::size(kDestinations); ++shift) {
      for (int32_t width : {8, 16, 24}) {
        for (int32_t left : {0, -3, 5, kOutW - width + 3}) {
          SCOPED_TRACE("source kind " + std::to_string(&kind - kSources) + " shift " + std::to_string(shift) +
                       " width " + std::to_string(width) + " left " + std::to_string(left));
          Pixels source(static_cast<size_t>(width)), out(static_cast<size_t>(kOutW));
          for (int32_t x = 0; x < width; ++x) source[size_t(x)] = kind[(x / 3) % 2];
          for (int32_t c = 0; c < kOutW; ++c)
            out[size_t(c)] = kDestinations[(size_t(c) + shift) % std::size(kDestinations)];
          Pixels expected = out;
          ConvertJob job;
          job.addLayer(source.data(), {left, 0, width, 1});
          job.addGroup(0, 0, out.data(), {0, 0, kOutW, 1});
          ASSERT_TRUE(job.run(LibraryRuntime()));
          zinto::model::ConvertLayer(zinto::host::raw::AddressOf(source.data()), {left, 0, width, 1}, {0, 0, kOutW, 1},
                                     expected.data());
          ASSERT_EQ(Difference(out, expected), "");
        }
      }
    }
  }
}

// ---------------------------------------------------------------------------
// The order of the checked reads, and range failures

struct ReadCase {
  const char* name;
  std::function<Document()> document;
  std::function<void(ConvertJob&)> adjust;  // views shortened or narrowed
  std::optional<Failure> failure;           // none: the run succeeds
  std::vector<uint32_t> reads;              // if given, the literal sequence
};

const std::vector<uint32_t> kGroupReads = {kOutputBuffersId, kLayerGroupsId, kLayerGroupsId, kOutputRectsId,
                                           kOutputRectsId,   kOutputRectsId, kOutputRectsId};
const std::vector<uint32_t> kLayerReads = {kLayerBuffersId, kLayerBuffersId, kLayerRectsId,
                                           kLayerRectsId,   kLayerRectsId,   kLayerRectsId};
const std::vector<uint32_t> kAbsentReads = {kLayerBuffersId};

std::vector<uint32_t> Concat(std::initializer_list<std::vector<uint32_t>> parts) {
  std::vector<uint32_t> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

const std::vector<ReadCase>& ReadCases() {
  static const std::vector<ReadCase> cases = {
      {"one group, a layer without pixels",
       [] {
         return CoveringDocument({{0, 2}}, 3, {1}, 1);
       },
       nullptr, std::nullopt, Concat({kGroupReads, kLayerReads, kAbsentReads, kLayerReads})},
      {"overlapping and nested groups",
       [] {
         return CoveringDocument({{0, 4}, {2, 3}, {3, 6}, {1, 1}}, 7, {5}, 2);
       },
       nullptr,
       std::nullopt,
       {}},
      {"an empty group makes seven reads",
       [] {
         return CoveringDocument({{3, 2}}, 4, {}, 3);
       },
       [](ConvertJob& job) { job.layerRects.elements.clear(); }, std::nullopt, kGroupReads},
      {"empty groups far apart",
       [] {
         return CoveringDocument({{kMax, kMin}, {1, 0}, {0, 1}}, 2, {}, 4);
       },
       nullptr, std::nullopt, Concat({kGroupReads, kGroupReads, kGroupReads, kLayerReads, kLayerReads})},
      {"a layer without pixels has its rectangle unread",
       [] {
         return CoveringDocument({{0, 3}}, 4, {3}, 5);
       },
       [](ConvertJob& job) { job.layerRects.elements.resize(3); }, std::nullopt,
       Concat({kGroupReads, kAbsentReads, kLayerReads, kLayerReads, kLayerReads})},
      {"layers without width or height are still read",
       [] {
         Document doc = CoveringDocument({{0, 3}}, 4, {}, 6);
         doc.layers[0].rect.width = 0;
         doc.layers[1].rect.height = 0;
         doc.layers[2].rect.width = kMin;
         doc.layers[3].rect.height = -1;
         for (Layer& layer : doc.layers) layer.pixels.assign(1, 0xFFFFFFFFu);  // an address all the same
         return doc;
       },
       nullptr, std::nullopt, Concat({kGroupReads, kLayerReads, kLayerReads, kLayerReads, kLayerReads})},
      {"outputs without width or height are read, never written",
       [] {
         Document doc = CoveringDocument({{0, 1}, {0, 1}, {0, 1}}, 2, {}, 7);
         doc.groups[0].rect.width = 0;
         doc.groups[1].rect.height = -3;
         doc.groups[2].rect.width = kMin;
         for (Group& group : doc.groups) group.pixels.clear();
         return doc;
       },
       nullptr,
       std::nullopt,
       {}},
      {"lastLayer too large fails before any pixel",
       [] {
         return CoveringDocument({{0, 5}}, 5, {}, 8);
       },
       nullptr, Range("Index 5 is out of range of '5' Length."), kGroupReads},
      {"negative firstLayer fails after layers lastLayer..0",
       [] {
         return CoveringDocument({{-1, 3}}, 4, {}, 9);
       },
       nullptr, Range("Index -1 is out of range of '4' Length."),
       Concat({kGroupReads, kLayerReads, kLayerReads, kLayerReads, kLayerReads})},
      {"layerBuffers window narrowed to [4...4]",
       [] {
         return CoveringDocument({{7, 7}}, 10, {}, 10);
       },
       [](ConvertJob& job) {
         job.layerBuffers.minIndex = 4;
         job.layerBuffers.maxIndex = 4;
       },
       Range("Index 7 is out of restricted IJobParallelFor range [4...4] in ReadWriteBuffer.\n" + kExplanation),
       kGroupReads},
      {"negative firstLayer on a narrowed window",
       [] {
         return CoveringDocument({{-1, 2}}, 4, {}, 11);
       },
       [](ConvertJob& job) {
         job.layerBuffers.minIndex = 0;
         job.layerBuffers.maxIndex = 2;
       },
       Range("Index -1 is out of restricted IJobParallelFor range [0...2] in ReadWriteBuffer.\n" + kExplanation),
       {}},
      {"layerRects window excludes a layer below blended ones",
       [] {
         return CoveringDocument({{0, 3}}, 4, {}, 12);
       },
       [](ConvertJob& job) {
         job.layerRects.minIndex = 2;
         job.layerRects.maxIndex = 3;
       },
       Range("Index 1 is out of restricted IJobParallelFor range [2...3] in ReadWriteBuffer.\n" + kExplanation),
       Concat({kGroupReads, kLayerReads, kLayerReads, {kLayerBuffersId, kLayerBuffersId}})},
      {"outputRects shorter than the groups",
       [] {
         return CoveringDocument({{0, 1}, {1, 2}}, 3, {}, 13);
       },
       [](ConvertJob& job) { job.outputRects.elements.resize(1); },
       Range("Index 1 is out of range of '1' Length."),
       {}},
      {"layerGroups shorter than the groups",
       [] {
         return CoveringDocument({{0, 1}, {1, 2}}, 3, {}, 14);
       },
       [](ConvertJob& job) {
         job.layerGroups.elements.resize(1);
         job.jobCount = 2;
       },
       Range("Index 1 is out of range of '1' Length."),
       {}},
      {"a bad range in the middle group",
       [] {
         return CoveringDocument({{0, 2}, {1, 3}, {0, 1}}, 3, {}, 15);
       },
       nullptr,
       Range("Index 3 is out of range of '3' Length."),
       {}},
      {"more job indices than groups",
       [] {
         return CoveringDocument({{0, 1}, {1, 1}}, 2, {}, 16);
       },
       [](ConvertJob& job) { job.jobCount = 3; },
       Range("Index 2 is out of range of '2' Length."),
       {}},
      {"firstLayer and lastLayer at the ends of 32 bits",
       [] {
         return CoveringDocument({{0, 1}, {kMin, kMin}}, 2, {}, 17);
       },
       nullptr,
       Range("Index -2147483648 is out of range of '2' Length."),
       {}},
      {"lastLayer 2^31 - 1",
       [] {
         return CoveringDocument({{kMax, kMax}}, 2, {}, 18);
       },
       nullptr, Range("Index 2147483647 is out of range of '2' Length."), kGroupReads},
  };
  return cases;
}

TEST(Convert, ChecksItsReadsInTheOrderOfTheRules) {
  for (const ReadCase& c : ReadCases()) {
    for (int32_t batch : {1, 2, 5}) {
      SCOPED_TRACE(std::string(c.name) + ", batch " + std::to_string(batch));
      const Document doc = c.document();
      HostDocument host(doc);
      if (c.adjust) c.adjust(host.job);
      if (!c.reads.empty()) {
        host.checkEveryRead();
        EXPECT_EQ(Simulate(doc, host, batch).reads, c.reads) << "the rules' own sequence";
      }
      ExpectRunAsRules(doc, host, batch, c.failure);
    }
  }
}

// A refusal of the host's full check at any read ends the job with the
// host's failure; layers whose reads were all made stay blended, nothing of
// the refused read's layer is.
TEST(Convert, ARefusedReadEndsTheJobWhereverItComes) {
  const Document doc = CoveringDocument({{0, 3}, {2, 1}, {1, 4}}, 5, {2}, 21);
  HostDocument probe(doc);
  probe.checkEveryRead();
  const std::vector<uint32_t> reads = Simulate(doc, probe, 1).reads;
  ASSERT_EQ(reads.size(), 3 * kGroupReads.size() + 6 * kLayerReads.size() + 2 * kAbsentReads.size());
  for (int64_t refuse = 0; refuse < int64_t(reads.size()); ++refuse) {
    SCOPED_TRACE("refused read " + std::to_string(refuse));
    HostDocument host(doc);
    host.checkEveryRead();
    const Expected expected = Simulate(doc, host, 1, refuse);
    HostCheck check;
    check.refuse = refuse;
    RunOptions options;
    options.accessPolicy = check.policy();
    const RunResult result = host.job.run(LibraryRuntime(), options);
    ASSERT_TRUE(result.failure.has_value());
    EXPECT_EQ(result.failure->type, kRefusalType);
    EXPECT_NE(result.failure->message.find("safety id " + std::to_string(reads[size_t(refuse)]) + ")"),
              std::string::npos)
        << result.failure->message;
    EXPECT_EQ(check.ids(), expected.reads);
    ExpectOutputs(host, expected.outputs);
  }
}

// ---------------------------------------------------------------------------
// The inline permission test

struct PermissionCase {
  uint32_t version, word;
  bool hostChecks;
};

const PermissionCase kPermissionCases[] = {
    {0, 0, false},         {0x100, 0x102, false},      {0x100, 0x104, false},
    {0x100, 0x106, false}, {0xFFFFFFF9u, ~0u, false},  {0x100, 0x101, true},
    {0x100, 0x108, true},  {0x100, 0x80000100u, true}, {0x100, 0x000, true},
    {0x102, 0x102, true},  {0x104, 0x104, true},       {0x106, 0x106, true},
    {2, 0, true},          {0x102, 0x100, true},       {0xFFFFFFFFu, ~0u, true},
};

// One view at a time gets the case's version and version word; the others
// pass. The host is called for every read of that view, and only then, with
// a 16-byte copy of the handle; the reads proceed as it permits them.
TEST(Convert, InlinePermissionTestCallsTheHostExactlyWhenItFails) {
  const Document doc = CoveringDocument({{0, 3}, {1, 2}}, 4, {1}, 31);
  for (const PermissionCase& c : kPermissionCases) {
    for (uint32_t id : {kLayerBuffersId, kLayerRectsId, kLayerGroupsId, kOutputRectsId, kOutputBuffersId}) {
      SCOPED_TRACE("version " + std::to_string(c.version) + " word " + std::to_string(c.word) + " view " +
                   std::to_string(id));
      HostDocument host(doc);
      ConvertJob& job = host.job;
      const uint32_t* word = nullptr;
      auto configure = [&](auto& array) {
        if (array.safetyId != id) return;
        array.version = c.version;
        array.versionWord = c.word;
        word = &array.versionWord;
      };
      configure(job.layerBuffers);
      configure(job.layerRects);
      configure(job.layerGroups);
      configure(job.outputRects);
      configure(job.outputBuffers);

      HostDocument all(doc);
      all.checkEveryRead();
      std::vector<uint32_t> expectedIds;
      if (c.hostChecks) {
        for (uint32_t read : Simulate(doc, all, 1).reads) {
          if (read == id) expectedIds.push_back(read);
        }
      }
      HostCheck check;
      RunOptions options;
      options.accessPolicy = check.policy();
      ASSERT_TRUE(job.run(LibraryRuntime(), options));
      EXPECT_EQ(check.ids(), expectedIds);
      for (const AtomicSafetyHandle& handle : check.seen) {
        const AtomicSafetyHandle copy{word, c.version, id};
        EXPECT_EQ(std::memcmp(&handle, &copy, sizeof copy), 0);
      }
      ExpectOutputs(host, ModelOutputs(doc));
    }
  }
}

// The version word is read afresh at every permission test: the host's full
// check of the first outputBuffers read makes the layerRects handle stale, and
// every layerRects read from then on goes to the host as well.
TEST(Convert, TheVersionWordIsReadAtEveryRead) {
  const Document doc = CoveringDocument({{0, 3}, {1, 2}, {2, 4}}, 5, {3}, 33);
  HostDocument host(doc);
  ConvertJob& job = host.job;
  job.outputBuffers.version = 2;
  HostCheck check;
  RunOptions options;
  options.accessPolicy = [&](const AtomicSafetyHandle& handle) {
    check.seen.push_back(handle);
    job.layerRects.versionWord = 8;
    return true;
  };
  ASSERT_TRUE(job.run(LibraryRuntime(), options));
  HostDocument all(doc);
  all.checkEveryRead();
  std::vector<uint32_t> expected;
  for (uint32_t id : Simulate(doc, all, 1).reads) {
    if (id == kOutputBuffersId || id == kLayerRectsId) expected.push_back(id);
  }
  EXPECT_EQ(check.ids(), expected);
  ExpectOutputs(host, ModelOutputs(doc));
}

// Bytes that belong to the host (the record's first 48, the four before each
// view's handle, the last eight of each view and the last 16 of each
// LayerGroupData) are not read.
TEST(Convert, ReadsOnlyItsFieldsOfTheRecord) {
  const Document doc = CoveringDocument({{0, 3}, {1, 2}, {2, 4}}, 5, {3}, 37);
  HostDocument host(doc);
  for (LayerGroupData& group : host.job.layerGroups.elements) std::memset(group.host, 0xA5, sizeof group.host);
  zinto::host::raw::JobRun run = host.job.jobRun();
  ASSERT_EQ(run.record.size(), 288u);
  auto* const record = reinterpret_cast<uint8_t*>(run.record.data());
  std::memset(record, 0xA5, 48);
  for (size_t view : {48, 96, 144, 192, 240}) {
    std::memset(record + view + 20, 0xA5, 4);
    std::memset(record + view + 40, 0xA5, 8);
  }
  ASSERT_TRUE(LibraryRuntime().run(run, {}));
  ExpectOutputs(host, ModelOutputs(doc));
}

// ---------------------------------------------------------------------------
// Rows that alias their output, and the 32-bit fallbacks

// The layer's buffer lies inside the output's memory, the buffer row placed
// first (its last row) a few pixels before or after the output row it lands
// on. The result is that of the model run in place on the same memory: one
// pixel after the other.
TEST(Convert, ALayerAliasingItsOutputRowGivesTheOneByOneResult) {
  constexpr int32_t kOutW = 48, kOutH = 4, kMargin = 200;
  const Rect kOut{-20, 7, kOutW, kOutH};
  std::mt19937 rng(53);
  for (int32_t width : {8, 9, 12, 15, 16, 17, 23, 24, 31, 40}) {
    for (int32_t height : {1, 2, 3}) {
      for (int32_t dx : {-3, 0, 5, 20, 33}) {
        for (int32_t shift : {-9, -8, -5, -3, -1, 0, 1, 3, 5, 8, 9}) {
          SCOPED_TRACE("width " + std::to_string(width) + " height " + std::to_string(height) + " dx " +
                       std::to_string(dx) + " shift " + std::to_string(shift));
          const Rect rect{kOut.x + dx, kOut.y + 1, width, height};
          const Pixels block = RandomRuns(rng, kMargin + kOutW * kOutH + kMargin);
          // Buffer row height - 1 is placed at output row 1.
          const int64_t sourceAt = kMargin + 1 * kOutW + dx + shift - int64_t{height - 1} * width;

          Pixels expected = block;
          zinto::model::ConvertLayer(zinto::host::raw::AddressOf(expected.data() + sourceAt), rect, kOut,
                                     expected.data() + kMargin);
          Pixels actual = block;
          ConvertJob job;
          job.addLayer(actual.data() + sourceAt, {rect.x, rect.y, rect.width, rect.height});
          job.addGroup(0, 0, actual.data() + kMargin, {kOut.x, kOut.y, kOut.width, kOut.height});
          ASSERT_TRUE(job.run(LibraryRuntime()));
          ASSERT_EQ(Difference(actual, expected), "");
        }
      }
    }
  }
}

// Layer and output each flush against an inaccessible page, before or after
// them: at every width, clipped on either side or not at all, no pixel
// outside either buffer is read or written. The wider output holds rows
// with two whole groups of sixteen side by side.
TEST(Convert, TouchesNothingOutsideTheLayerAndTheOutput) {
  std::mt19937 rng(59);
  for (const Rect kOut : {Rect{-4, 9, 19, 3}, Rect{-4, 9, 70, 3}}) {
    for (bool fenceBefore : {false, true}) {
      for (int32_t width = 1; width <= kOut.width + 21; ++width) {
        for (int32_t height : {1, 3}) {
          for (int32_t dx : {-width + 1, -9, -3, 0, 2, kOut.width - width, kOut.width - width + 3, kOut.width - 1}) {
            for (int32_t dy : {-1, 0, 1}) {
              const Rect rect{kOut.x + dx, kOut.y + dy, width, height};
              SCOPED_TRACE("output width " + std::to_string(kOut.width) + ", width " + std::to_string(width) +
                           " height " + std::to_string(height) + " dx " + std::to_string(dx) + " dy " +
                           std::to_string(dy) + (fenceBefore ? " fenced before" : " fenced after"));
              FencedPixels layer(Area(width, height), fenceBefore), out(Area(kOut.width, kOut.height), fenceBefore);
              const Pixels pixels = RandomRuns(rng, layer.size()), background = RandomRuns(rng, out.size());
              std::copy(pixels.begin(), pixels.end(), layer.data());
              std::copy(background.begin(), background.end(), out.data());
              Pixels expected = background;
              zinto::model::ConvertLayer(zinto::host::raw::AddressOf(layer.data()), rect, kOut, expected.data());
              ConvertJob job;
              job.addLayer(layer.data(), {rect.x, rect.y, rect.width, rect.height});
              job.addGroup(0, 0, out.data(), {kOut.x, kOut.y, kOut.width, kOut.height});
              ASSERT_TRUE(job.run(LibraryRuntime()));
              ASSERT_EQ(Difference(Pixels(out.data(), out.data() + out.size()), expected), "");
            }
          }
        }
      }
    }
  }
}

// Coordinates near the ends of 32 bits: rows whose first output index
// r * ow + dx plus lw - 1 wraps around 2^32, widths up to 2^31 - 1 of which
// only the landing pixels exist (flush against an inaccessible page, on one
// side and then the other), document positions at both ends of 32 bits. The
// output is what the model says, its guards are intact, and nothing else is
// touched.
TEST(Convert, HugeCoordinatesGiveTheModelResult) {
  struct Case {
    Rect layer, out;
  };
  const Case kCases[] = {
      {{-100, 0, 120, 2}, {0, 0, 16, 4}},           // dx -100 on rows 0 and 1: the index wraps
      {{-9, 1, 40, 3}, {0, 0, 16, 4}},              // row 0 wraps, rows 1 and 2 do not
      {{kMin + 5, 1, kMax, 1}, {0, 0, 16, 4}},      // columns 2^31 - 5 .. 2^31 - 2 land on 0..3
      {{-(kMax - 48), 3, kMax, 1}, {0, 0, 40, 4}},  // 40 land, on columns 0..39
      {{-(kMax - 16), 2, kMax, 1}, {0, 0, 16, 4}},  // the last pixels of the widest row
      {{12, 0, kMax, 1}, {0, 0, 16, 4}},            // 4 pixels land, the rest beyond the right edge
      {{kMax - 30, kMax - 6, 40, 3}, {kMax - 20, kMax - 5, 16, 4}},
      {{kMin + 8, kMin, 20, 6}, {kMin, kMin, 16, 4}},
      {{kMin, kMin + 1, 24, 2}, {kMin + 4, kMin, 16, 4}},
      {{kMax - 3, 0, 8, 2}, {0, 0, 16, 4}},     // c = dx + x wraps: nothing lands
      {{0, kMax - 1, 8, 4}, {0, 0, 16, 4}},     // r = dy + y wraps: nothing lands
      {{kMin + 1, 0, kMax, 1}, {0, 0, 16, 4}},  // ends just left of column 0
      {{-3, 2, 9, 1}, {0, 0, kMax, 0}},         // the output has no rows
  };
  std::mt19937 rng(63);
  for (const Case& c : kCases) {
    for (bool fenceBefore : {false, true}) {
      SCOPED_TRACE("layer " + std::to_string(c.layer.x) + " " + std::to_string(c.layer.y) + " " +
                   std::to_string(c.layer.width) + " " + std::to_string(c.layer.height) + " output " +
                   std::to_string(c.out.x) + " " + std::to_string(c.out.y) + " " + std::to_string(c.out.width) + " " +
                   std::to_string(c.out.height) + (fenceBefore ? " fenced before" : " fenced after"));
      // Only the landing pixels of the layer exist; its address is where
      // pixel 0 would be.
      const int32_t dx = zinto::model::Wrap32(int64_t{c.layer.x} - c.out.x);
      const zinto::model::Span columns = zinto::model::Landing(dx, c.layer.width, c.out.width);
      const bool small = Area(c.layer.width, c.layer.height) <= 4096;
      ASSERT_TRUE(small || c.layer.height == 1);
      const int64_t first = small ? 0 : columns.begin;
      const size_t count =
          small ? Area(c.layer.width, c.layer.height) : size_t(std::max<int64_t>(1, columns.end - first));
      FencedPixels source(count, fenceBefore);
      const Pixels pixels = RandomRuns(rng, count);
      std::copy(pixels.begin(), pixels.end(), source.data());
      const uint64_t address = zinto::host::raw::AddressOf(source.data()) - uint64_t(first) * 4;

      const Pixels background = RandomRuns(rng, Area(c.out.width, c.out.height));
      Pixels expected = background;
      zinto::model::ConvertLayer(address, c.layer, c.out, expected.data());
      GuardedPixels output(background);
      ConvertJob job;
      job.addLayer(reinterpret_cast<const void*>(address), {c.layer.x, c.layer.y, c.layer.width, c.layer.height});
      job.addGroup(0, 0, output.data(), {c.out.x, c.out.y, c.out.width, c.out.height});
      ASSERT_TRUE(job.run(LibraryRuntime()));
      EXPECT_TRUE(output.guardsIntact());
      EXPECT_EQ(Difference(output.pixels(), expected), "");
    }
  }
}

// ---------------------------------------------------------------------------
// Edge cases of the rules

TEST(Convert, ClippedLayerLandsReversedOnTheElementsOfTheRules) {
  Pixels layer(9);
  for (size_t k = 0; k < layer.size(); ++k) layer[k] = Rgba(uint8_t(k + 1), 0, 0, 255);
  Pixels out(12, 0);
  ConvertJob job;
  job.addLayer(layer.data(), {9, 21, 3, 3});
  job.addGroup(0, 0, out.data(), {10, 20, 4, 3});
  ASSERT_TRUE(job.run(LibraryRuntime()));
  Pixels expected(12, 0);
  expected[4] = layer[7];
  expected[5] = layer[8];
  expected[8] = layer[4];
  expected[9] = layer[5];
  EXPECT_EQ(out, expected);
}

TEST(Convert, TheLowestLayerIndexEndsOnTop) {
  const Pixels red(1, Rgba(255, 0, 0, 255)), green(1, Rgba(0, 255, 0, 255)), blue(1, Rgba(0, 0, 255, 255));
  const Pixels other(1, Rgba(9, 9, 9, 255));
  Pixels out(1, Rgba(1, 2, 3, 4));
  ConvertJob job;
  job.addLayer(other.data(), {5, 5, 1, 1});
  job.addLayer(other.data(), {5, 5, 1, 1});
  job.addLayer(red.data(), {5, 5, 1, 1});
  job.addLayer(green.data(), {5, 5, 1, 1});
  job.addLayer(blue.data(), {5, 5, 1, 1});
  job.addGroup(2, 4, out.data(), {5, 5, 1, 1});
  ASSERT_TRUE(job.run(LibraryRuntime()));
  EXPECT_EQ(out[0], red[0]);

  const Pixels halfRed(1, Rgba(255, 0, 0, 128));
  Pixels transparent(1, 0);
  ConvertJob pair;
  pair.addLayer(halfRed.data(), {0, 0, 1, 1});
  pair.addLayer(blue.data(), {0, 0, 1, 1});
  pair.addGroup(0, 1, transparent.data(), {0, 0, 1, 1});
  ASSERT_TRUE(pair.run(LibraryRuntime()));
  EXPECT_EQ(transparent[0], Rgba(128, 0, 127, 255));
}

TEST(Convert, UncoveredPixelsAndLayersWhollyOutsideLeaveTheOutputUnchanged) {
  const Rect kOut{10, 20, 6, 4};
  const Rect kOutside[] = {{2, 20, 8, 2},
                           {16, 21, 8, 2},
                           {10, 18, 6, 2},
                           {10, 24, 6, 2},
                           {-20, -20, 9, 9},
                           {16, 24, 30, 1},
                           {-21, 22, 31, 1},
                           {kMax - 8, kMax - 8, 9, 9},
                           {kMin + 20, kMin + 30, 9, 9},
                           {11, 21, 2, 2}};
  std::mt19937 rng(83);
  Document doc;
  for (const Rect& rect : kOutside) doc.layers.push_back(MakeLayer(rng, rect));
  doc.layers.back().pixels.assign(4, Rgba(7, 7, 7, 255));  // the one covering layer: 2x2 in the middle
  doc.groups.push_back(MakeGroup(rng, 0, int32_t(doc.layers.size()) - 1, kOut));
  HostDocument host(doc);
  ASSERT_TRUE(host.job.run(LibraryRuntime()));
  Pixels expected = doc.groups[0].pixels;
  for (int32_t k : {7, 8, 13, 14}) expected[size_t(k)] = Rgba(7, 7, 7, 255);
  ExpectOutputs(host, {expected});
}

}  // namespace
