// The flatten job (module 392b7b32...) through the host and the built
// library: random documents against the plain model, the order of the checked
// reads, the inline permission test and the host's full check, range failures,
// rows that alias their output, the 32-bit overflow fallbacks and the edge
// cases of the job's rules.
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
using zinto::int2;
using zinto::int4;
using zinto::IntPtr;
using zinto::host::AccessPolicy;
using zinto::host::Failure;
using zinto::host::raw::FlattenJob;
using zinto::host::RunOptions;
using zinto::host::RunResult;
using zinto::model::Layer;
using zinto::model::Rect;
using zinto::model::Wrap32;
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

struct Output {
  int32_t width = 0, height = 0;
  Pixels pixels;  // the background the job starts from
};

struct Document {
  int32_t perOutput = 1;
  bool flipY = false;
  std::vector<Layer> layers;
  std::vector<Output> outputs;
};

size_t Area(int32_t width, int32_t height) { return width > 0 && height > 0 ? size_t(width) * size_t(height) : 0; }

Layer MakeLayer(std::mt19937& rng, Rect rect) { return {RandomRuns(rng, Area(rect.width, rect.height)), rect}; }
Output MakeOutput(std::mt19937& rng, int32_t width, int32_t height) {
  return {width, height, RandomRuns(rng, Area(width, height))};
}

// A random document: 1-6 outputs of 1x1 to 40x10 (now and then one without
// width or height), 1-4 layers per output (the last output may get fewer,
// and now and then there are layers beyond the last output), layers 1-40 wide
// (now and then without width or height), placed anywhere from wholly
// left of or above their output to wholly right of or below it.
Document RandomDocument(std::mt19937& rng) {
  Document doc;
  doc.perOutput = Uniform(rng, 1, 4);
  doc.flipY = rng() % 2 == 1;
  const int32_t outputs = Uniform(rng, 1, 6);
  for (int32_t i = 0; i < outputs; ++i) {
    int32_t width = Uniform(rng, 1, 40), height = Uniform(rng, 1, 10);
    if (rng() % 25 == 0) (rng() % 2 ? width : height) = Uniform(rng, -2, 0);
    doc.outputs.push_back(MakeOutput(rng, width, height));
  }
  const int32_t layers =
      doc.perOutput * outputs - Uniform(rng, 0, doc.perOutput - 1) + (rng() % 8 == 0 ? Uniform(rng, 1, 3) : 0);
  for (int32_t j = 0; j < layers; ++j) {
    const Output& output = doc.outputs[size_t(std::min(j / doc.perOutput, outputs - 1))];
    int32_t width = Uniform(rng, 1, 40), height = Uniform(rng, 1, 8);
    const int32_t x = Uniform(rng, -width - 2, std::max(output.width, 0) + 2);
    const int32_t y = Uniform(rng, -height - 2, std::max(output.height, 0) + 2);
    if (rng() % 20 == 0) (rng() % 2 ? width : height) = Uniform(rng, -3, 0);
    doc.layers.push_back(MakeLayer(rng, {x, y, width, height}));
  }
  return doc;
}

// `outputs` outputs of 12x6 and `layers` layers, each landing on its output
// with at least one pixel, for the tests that follow single reads.
Document CoveringDocument(int32_t perOutput, int32_t outputs, int32_t layers, uint32_t seed) {
  std::mt19937 rng(seed);
  Document doc;
  doc.perOutput = perOutput;
  doc.flipY = seed % 2 == 1;
  for (int32_t i = 0; i < outputs; ++i) doc.outputs.push_back(MakeOutput(rng, 12, 6));
  for (int32_t j = 0; j < layers; ++j) {
    doc.layers.push_back(
        MakeLayer(rng, {Uniform(rng, -2, 10), Uniform(rng, -1, 5), Uniform(rng, 3, 17), Uniform(rng, 2, 5)}));
  }
  return doc;
}

// Safety ids of the four views, for the tests that watch the reads.
enum : uint32_t { kLayerBuffersId = 11, kLayerRectsId = 12, kOutputSizesId = 13, kOutputBuffersId = 14 };

// The document as the host lays it out: guarded output buffers and a job
// record whose views point at the document's pixels. Every view has its own
// safety id; the handles pass the inline test unless checkEveryRead().
struct HostDocument {
  explicit HostDocument(const Document& doc) : job(doc.perOutput, doc.flipY) {
    for (const Layer& layer : doc.layers) {
      job.addLayer(layer.pixels.data(), {layer.rect.x, layer.rect.y, layer.rect.width, layer.rect.height});
    }
    outputs.reserve(doc.outputs.size());
    for (const Output& output : doc.outputs) {
      outputs.emplace_back(output.pixels);
      job.addOutput(outputs.back().data(), output.width, output.height);
    }
    job.layerBuffers.safetyId = kLayerBuffersId;
    job.layerRects.safetyId = kLayerRectsId;
    job.outputSizes.safetyId = kOutputSizesId;
    job.outputBuffers.safetyId = kOutputBuffersId;
  }

  // A handle version with bit 1 set never passes the inline test, so every
  // read goes to the host's full check.
  void checkEveryRead() {
    job.layerBuffers.version = job.layerRects.version = job.outputSizes.version = job.outputBuffers.version = 2;
  }

  FlattenJob job;
  std::vector<GuardedPixels> outputs;
};

std::vector<Pixels> ModelOutputs(const Document& doc) {
  std::vector<Pixels> expected;
  for (size_t i = 0; i < doc.outputs.size(); ++i) {
    expected.push_back(doc.outputs[i].pixels);
    zinto::model::Flatten(doc.layers, doc.perOutput, doc.flipY, int32_t(i), doc.outputs[i].width, doc.outputs[i].height,
                          expected.back().data());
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
  const FlattenJob& job = host.job;
  Expected e;
  for (const Output& output : doc.outputs) e.outputs.push_back(output.pixels);
  ReadTrace trace{e, refuse};
  int32_t& batchBegin = trace.batchBegin;
  int32_t& batchEnd = trace.batchEnd;
  auto read = [&](const auto& array, uint32_t id, bool jobIndexed, int32_t index, auto& value) {
    return trace.read(array, id, jobIndexed, index, value);
  };
  auto outputAt = [&](IntPtr address) { return trace.outputAt(host.outputs, address); };

  const int32_t jobs = job.jobCount.value_or(int32_t(job.outputBuffers.elements.size()));
  const int32_t layerCount = job.layerBuffers.view().length;
  for (batchBegin = 0; batchBegin < jobs; batchBegin = batchEnd) {
    batchEnd = std::min(jobs, batchBegin + batchSize);
    for (int32_t i = batchBegin; i < batchEnd; ++i) {
      IntPtr out;
      if (!read(job.outputBuffers, kOutputBuffersId, true, i, out)) return e;
      const int32_t first = Wrap32(int64_t{job.layersPerOutput} * i);
      const int32_t stop = Wrap32(int64_t{job.layersPerOutput} * (int64_t{i} + 1));
      if (first >= stop) continue;
      for (int32_t j = first; j < stop && j < layerCount; ++j) {
        IntPtr source;
        int4 rect[4];
        int2 size[2];
        if (!read(job.layerBuffers, kLayerBuffersId, false, j, source)) return e;
        for (int4& r : rect) {
          if (!read(job.layerRects, kLayerRectsId, false, j, r)) return e;
        }
        for (int2& s : size) {
          if (!read(job.outputSizes, kOutputSizesId, true, i, s)) return e;
        }
        zinto::model::FlattenLayer(source, {rect[0].x, rect[1].y, rect[2].z, rect[3].w}, job.flipY, size[0].x,
                                   size[1].y, outputAt(out));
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

TEST(Flatten, RandomDocumentsMatchTheModel) {
  std::mt19937 rng(4242);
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
TEST(Flatten, EveryWidthAtEveryClippingOffsetMatchesTheModel) {
  for (bool flipY : {false, true}) {
    SCOPED_TRACE(flipY ? "flipY" : "no flipY");
    std::mt19937 rng(flipY ? 8 : 9);
    Document doc;
    doc.flipY = flipY;
    for (int32_t outW : {5, 8, 13, 24}) {
      for (int32_t width = 1; width <= 40; ++width) {
        for (int32_t left = -width - 1; left <= outW + 1; ++left) {
          doc.outputs.push_back(MakeOutput(rng, outW, 3));
          doc.layers.push_back(MakeLayer(rng, {left, int32_t(doc.layers.size() % 3) - 1, width, 3}));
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
}

// Rows whose groups of 8 source pixels are all of one kind (transparent,
// opaque, barely visible, mixed) over destinations at the edges of the
// blend's identities (alpha 0 with and without colour, alpha 1 without
// colour, opaque), whole and clipped: the model's bytes.
TEST(Flatten, GroupsOfOneKindOverEdgeDestinationsMatchTheModel) {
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
          FlattenJob job(1, false);
          job.addLayer(source.data(), {left, 0, width, 1});
          job.addOutput(out.data(), kOutW, 1);
          ASSERT_TRUE(job.run(LibraryRuntime()));
          zinto::model::FlattenLayer(zinto::host::raw::AddressOf(source.data()), {left, 0, width, 1}, false, kOutW, 1,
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
  std::function<void(FlattenJob&)> adjust;  // views shortened or narrowed
  std::optional<Failure> failure;           // none: the run succeeds
  std::vector<uint32_t> reads;              // if given, the literal sequence
};

const std::vector<uint32_t> kLayerReads = {kLayerBuffersId, kLayerRectsId,  kLayerRectsId, kLayerRectsId,
                                           kLayerRectsId,   kOutputSizesId, kOutputSizesId};

std::vector<uint32_t> Concat(std::initializer_list<std::vector<uint32_t>> parts) {
  std::vector<uint32_t> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

const std::vector<ReadCase>& ReadCases() {
  static const std::vector<ReadCase> cases = {
      {"one output, two layers", [] { return CoveringDocument(2, 1, 2, 1); }, nullptr, std::nullopt,
       Concat({{kOutputBuffersId}, kLayerReads, kLayerReads})},
      {"two per output, the last output short", [] { return CoveringDocument(2, 3, 5, 2); }, nullptr, std::nullopt, {}},
      {"three per output, layers beyond the outputs",
       [] { return CoveringDocument(3, 2, 8, 3); },
       nullptr,
       std::nullopt,
       {}},
      {"layersPerOutput 0 reads only the output buffers",
       [] { return CoveringDocument(0, 3, 2, 4); },
       [](FlattenJob& job) { job.outputSizes.elements.clear(); },
       std::nullopt,
       {kOutputBuffersId, kOutputBuffersId, kOutputBuffersId}},
      {"negative layersPerOutput reads only the output buffers",
       [] { return CoveringDocument(-3, 2, 6, 5); },
       [](FlattenJob& job) { job.outputSizes.elements.clear(); },
       std::nullopt,
       {kOutputBuffersId, kOutputBuffersId}},
      {"first beyond the layers: outputSizes may be short", [] { return CoveringDocument(2, 3, 2, 6); },
       [](FlattenJob& job) { job.outputSizes.elements.resize(1); }, std::nullopt,
       Concat({{kOutputBuffersId}, kLayerReads, kLayerReads, {kOutputBuffersId, kOutputBuffersId}})},
      {"layers without width or height are still read",
       [] {
         Document doc = CoveringDocument(4, 1, 4, 7);
         doc.layers[0].rect.width = 0;
         doc.layers[1].rect.height = 0;
         doc.layers[2].rect.width = -5;
         doc.layers[3].rect.height = kMin;
         for (Layer& layer : doc.layers) layer.pixels.clear();
         return doc;
       },
       nullptr, std::nullopt, Concat({{kOutputBuffersId}, kLayerReads, kLayerReads, kLayerReads, kLayerReads})},
      {"the length of layerBuffers bounds the run", [] { return CoveringDocument(5, 1, 5, 8); },
       [](FlattenJob& job) { job.layerBuffers.elements.resize(3); }, std::nullopt,
       Concat({{kOutputBuffersId}, kLayerReads, kLayerReads, kLayerReads})},
      {"outputSizes shorter than the outputs",
       [] { return CoveringDocument(1, 2, 2, 9); },
       [](FlattenJob& job) { job.outputSizes.elements.resize(1); },
       Range("Index 1 is out of range of '1' Length."),
       {}},
      {"layerRects shorter than layerBuffers",
       [] { return CoveringDocument(2, 2, 4, 10); },
       [](FlattenJob& job) { job.layerRects.elements.resize(3); },
       Range("Index 3 is out of range of '3' Length."),
       {}},
      {"empty layerRects",
       [] { return CoveringDocument(1, 2, 2, 11); },
       [](FlattenJob& job) { job.layerRects.elements.clear(); },
       Range("Index 0 is out of range of '0' Length."),
       {}},
      {"layerRects window narrowed below a layer",
       [] { return CoveringDocument(8, 1, 10, 12); },
       [](FlattenJob& job) {
         job.layerRects.minIndex = 0;
         job.layerRects.maxIndex = 6;
       },
       Range("Index 7 is out of restricted IJobParallelFor range [0...6] in ReadWriteBuffer.\n" + kExplanation),
       {}},
      {"layerBuffers window narrowed to [4...4]",
       [] { return CoveringDocument(3, 3, 10, 13); },
       [](FlattenJob& job) {
         job.layerBuffers.minIndex = 4;
         job.layerBuffers.maxIndex = 4;
       },
       Range("Index 0 is out of restricted IJobParallelFor range [4...4] in ReadWriteBuffer.\n" + kExplanation),
       {kOutputBuffersId}},
      {"more job indices than output buffers",
       [] { return CoveringDocument(1, 2, 3, 14); },
       [](FlattenJob& job) { job.jobCount = 3; },
       Range("Index 2 is out of range of '2' Length."),
       {}},
      {"layersPerOutput 2^30: first wraps to -2^31 at output 2", [] { return CoveringDocument(1 << 30, 3, 1, 15); },
       nullptr, Range("Index -2147483648 is out of range of '1' Length."),
       Concat({{kOutputBuffersId}, kLayerReads, {kOutputBuffersId, kOutputBuffersId}})},
  };
  return cases;
}

TEST(Flatten, ChecksItsReadsInTheOrderOfTheRules) {
  for (const ReadCase& c : ReadCases()) {
    for (int32_t batch : {1, 2, 5}) {
      SCOPED_TRACE(std::string(c.name) + ", batch " + std::to_string(batch));
      const Document doc = c.document();
      HostDocument host(doc);
      if (c.adjust) c.adjust(host.job);
      if (!c.reads.empty()) { EXPECT_EQ(Simulate(doc, host, batch).reads, c.reads) << "the rules' own sequence"; }
      ExpectRunAsRules(doc, host, batch, c.failure);
    }
  }
}

// A refusal of the host's full check at any read ends the job with the
// host's failure; layers whose reads were all made stay blended, nothing of
// the refused read's layer is.
TEST(Flatten, ARefusedReadEndsTheJobWhereverItComes) {
  const Document doc = CoveringDocument(2, 3, 5, 21);
  HostDocument probe(doc);
  probe.checkEveryRead();
  const std::vector<uint32_t> reads = Simulate(doc, probe, 1).reads;
  ASSERT_EQ(reads.size(), 3 + 5 * kLayerReads.size());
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
TEST(Flatten, InlinePermissionTestCallsTheHostExactlyWhenItFails) {
  const Document doc = CoveringDocument(2, 2, 4, 31);
  for (const PermissionCase& c : kPermissionCases) {
    for (uint32_t id : {kLayerBuffersId, kLayerRectsId, kOutputSizesId, kOutputBuffersId}) {
      SCOPED_TRACE("version " + std::to_string(c.version) + " word " + std::to_string(c.word) + " view " +
                   std::to_string(id));
      HostDocument host(doc);
      FlattenJob& job = host.job;
      const uint32_t* word = nullptr;
      auto configure = [&](auto& array) {
        if (array.safetyId != id) return;
        array.version = c.version;
        array.versionWord = c.word;
        word = &array.versionWord;
      };
      configure(job.layerBuffers);
      configure(job.layerRects);
      configure(job.outputSizes);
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
TEST(Flatten, TheVersionWordIsReadAtEveryRead) {
  const Document doc = CoveringDocument(2, 3, 6, 33);
  HostDocument host(doc);
  FlattenJob& job = host.job;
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

// Bytes of the record that belong to the host (the three after flipY, the
// four before each view's handle and the last eight of each view) are not
// read, and any nonzero flipY byte mirrors the rows.
TEST(Flatten, ReadsOnlyItsFieldsOfTheRecordAndTakesAnyNonzeroFlipY) {
  for (uint8_t flipY : {0, 1, 2, 0x80, 0xFF}) {
    SCOPED_TRACE("flipY byte " + std::to_string(flipY));
    Document doc = CoveringDocument(2, 3, 6, 35);
    doc.flipY = flipY != 0;
    HostDocument host(doc);
    zinto::host::raw::JobRun run = host.job.jobRun();
    ASSERT_EQ(run.record.size(), 200u);
    auto* const record = reinterpret_cast<uint8_t*>(run.record.data());
    record[100] = flipY;
    std::memset(record + 101, 0xA5, 3);
    for (size_t view : {0, 48, 104, 152}) {
      std::memset(record + view + 20, 0xA5, 4);
      std::memset(record + view + 40, 0xA5, 8);
    }
    ASSERT_TRUE(LibraryRuntime().run(run, {}));
    ExpectOutputs(host, ModelOutputs(doc));
  }
}

// ---------------------------------------------------------------------------
// Rows that alias their output, and the 32-bit fallbacks

// The layer's buffer lies inside the output's memory, its first row a few
// pixels before or after the output row it lands on. The result is that of
// the model run in place on the same memory: one pixel after the other.
TEST(Flatten, ALayerAliasingItsOutputRowGivesTheOneByOneResult) {
  constexpr int32_t kOutW = 48, kOutH = 4, kMargin = 160;
  std::mt19937 rng(51);
  for (bool flipY : {false, true}) {
    for (int32_t width : {8, 9, 12, 15, 16, 17, 23, 24, 31, 40}) {
      for (int32_t height : {1, 2, 3}) {
        for (int32_t left : {-3, 0, 5, 20, 33}) {
          for (int32_t shift : {-9, -8, -5, -3, -1, 0, 1, 3, 5, 8, 9}) {
            SCOPED_TRACE("flipY " + std::to_string(flipY) + " width " + std::to_string(width) + " height " +
                         std::to_string(height) + " left " + std::to_string(left) + " shift " + std::to_string(shift));
            const Rect rect{left, 1, width, height};
            const Pixels block = RandomRuns(rng, kMargin + kOutW * kOutH + kMargin);
            const int32_t firstRow = flipY ? kOutH - 1 - rect.y : rect.y;
            const int64_t sourceAt = kMargin + firstRow * kOutW + left + shift;

            Pixels expected = block;
            zinto::model::FlattenLayer(zinto::host::raw::AddressOf(expected.data() + sourceAt), rect, flipY, kOutW, kOutH,
                                       expected.data() + kMargin);
            Pixels actual = block;
            FlattenJob job(1, flipY);
            job.addLayer(actual.data() + sourceAt, {rect.x, rect.y, rect.width, rect.height});
            job.addOutput(actual.data() + kMargin, kOutW, kOutH);
            ASSERT_TRUE(job.run(LibraryRuntime()));
            ASSERT_EQ(Difference(actual, expected), "");
          }
        }
      }
    }
  }
}

// Layer and output each flush against an inaccessible page, before or after
// them: at every width, clipped on either side or not at all, no pixel
// outside either buffer is read or written. The wider output holds rows
// with two whole groups of sixteen side by side.
TEST(Flatten, TouchesNothingOutsideTheLayerAndTheOutput) {
  constexpr int32_t kOutH = 3;
  std::mt19937 rng(57);
  for (const int32_t kOutW : {19, 70}) {
    for (bool fenceBefore : {false, true}) {
      for (int32_t width = 1; width <= kOutW + 21; ++width) {
        for (int32_t height : {1, 3}) {
          for (int32_t left : {-width + 1, -9, -3, 0, 2, kOutW - width, kOutW - width + 3, kOutW - 1}) {
            for (int32_t top : {-1, 0, 1}) {
              const Rect rect{left, top, width, height};
              const bool flipY = (width + left) % 2 == 0;
              SCOPED_TRACE("output width " + std::to_string(kOutW) + ", width " + std::to_string(width) + " height " +
                           std::to_string(height) + " left " + std::to_string(left) + " top " + std::to_string(top) +
                           (fenceBefore ? " fenced before" : " fenced after"));
              FencedPixels layer(Area(width, height), fenceBefore), out(size_t(kOutW) * kOutH, fenceBefore);
              const Pixels pixels = RandomRuns(rng, layer.size()), background = RandomRuns(rng, out.size());
              std::copy(pixels.begin(), pixels.end(), layer.data());
              std::copy(background.begin(), background.end(), out.data());
              Pixels expected = background;
              zinto::model::FlattenLayer(zinto::host::raw::AddressOf(layer.data()), rect, flipY, kOutW, kOutH,
                                         expected.data());
              FlattenJob job(1, flipY);
              job.addLayer(layer.data(), {rect.x, rect.y, rect.width, rect.height});
              job.addOutput(out.data(), kOutW, kOutH);
              ASSERT_TRUE(job.run(LibraryRuntime()));
              ASSERT_EQ(Difference(Pixels(out.data(), out.data() + out.size()), expected), "");
            }
          }
        }
      }
    }
  }
}

// Coordinates near the ends of 32 bits: rows whose last output index
// rowStart + left + width - 1 leaves 32 bits, widths up to 2^31 - 1 of which
// only the landing pixels exist (flush against an inaccessible page, on one
// side and then the other), positions whose sums wrap. The output is what
// the model says, its guards are intact, and nothing else is touched.
TEST(Flatten, HugeCoordinatesGiveTheModelResult) {
  struct Case {
    Rect rect;
    int32_t outW, outH;
  };
  const Case kCases[] = {
      {{-10, 3, kMax, 1}, 16, 4},           // rowStart 48: 48 - 10 + 2^31 - 2 leaves 32 bits
      {{3, 3, kMax - 1, 1}, 16, 4},         // the same from the right, 13 pixels land
      {{-8, 3, kMax - 7, 1}, 40, 4},        // five whole groups of 8 land
      {{-(kMax - 16), 1, kMax, 1}, 16, 4},  // the last pixels of the widest row
      {{kMin + 5, 2, kMax, 1}, 16, 4},      // columns 2^31 - 5 .. 2^31 - 2 land on 0..3
      {{12, 0, kMax, 1}, 16, 4},            // 4 pixels land, the rest beyond the right edge
      {{kMax - 3, 0, 8, 2}, 16, 4},         // left + x wraps: nothing lands
      {{kMax, 1, 40, 1}, 16, 4},
      {{kMin, 0, 16, 2}, 16, 4},
      {{kMin + 1, 1, kMax, 1}, 16, 4},  // ends just left of column 0
      {{0, kMax - 1, 8, 4}, 16, 4},     // top + y wraps: nothing lands
      {{0, kMin, 8, 3}, 16, 4},
      {{-5, kMax, 20, 2}, 16, 4},
  };
  std::mt19937 rng(61);
  for (const Case& c : kCases) {
    for (bool flipY : {false, true}) {
      for (bool fenceBefore : {false, true}) {
        SCOPED_TRACE("rect " + std::to_string(c.rect.x) + " " + std::to_string(c.rect.y) + " " +
                     std::to_string(c.rect.width) + " " + std::to_string(c.rect.height) + (flipY ? " flipY" : "") +
                     (fenceBefore ? " fenced before" : " fenced after"));
        // Only the landing pixels of the layer exist; its address is where
        // pixel 0 would be.
        const zinto::model::Span columns = zinto::model::Landing(c.rect.x, c.rect.width, c.outW);
        const bool small = Area(c.rect.width, c.rect.height) <= 4096;
        ASSERT_TRUE(small || c.rect.height == 1);
        const int64_t first = small ? 0 : columns.begin;
        const size_t count =
            small ? Area(c.rect.width, c.rect.height) : size_t(std::max<int64_t>(1, columns.end - first));
        FencedPixels source(count, fenceBefore);
        const Pixels pixels = RandomRuns(rng, count);
        std::copy(pixels.begin(), pixels.end(), source.data());
        const uint64_t address = zinto::host::raw::AddressOf(source.data()) - uint64_t(first) * 4;

        const Pixels background = RandomRuns(rng, size_t(c.outW) * size_t(c.outH));
        Pixels expected = background;
        zinto::model::FlattenLayer(address, c.rect, flipY, c.outW, c.outH, expected.data());
        GuardedPixels output(background);
        FlattenJob job(1, flipY);
        job.addLayer(reinterpret_cast<const void*>(address), {c.rect.x, c.rect.y, c.rect.width, c.rect.height});
        job.addOutput(output.data(), c.outW, c.outH);
        ASSERT_TRUE(job.run(LibraryRuntime()));
        EXPECT_TRUE(output.guardsIntact());
        EXPECT_EQ(Difference(output.pixels(), expected), "");
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Edge cases of the rules

// Layer pixel k is opaque with red k + 1, over a background of (0, 0, 0, 0).
Pixels NumberedOpaque(size_t count) {
  Pixels pixels(count);
  for (size_t k = 0; k < count; ++k) pixels[k] = Rgba(uint8_t(k + 1), 0, 0, 255);
  return pixels;
}

TEST(Flatten, ClippedLayerLandsOnTheIndicesOfTheRules) {
  struct Case {
    bool flipY;
    std::vector<std::pair<size_t, size_t>> landed;  // output index, layer index
  };
  const Case kCases[] = {
      {false, {{4, 1}, {5, 2}, {8, 4}, {9, 5}}},
      {true, {{4, 1}, {5, 2}, {0, 4}, {1, 5}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.flipY ? "flipY" : "no flipY");
    const Pixels layer = NumberedOpaque(9);
    Pixels out(12, 0);
    FlattenJob job(1, c.flipY);
    job.addLayer(layer.data(), {-1, 1, 3, 3});
    job.addOutput(out.data(), 4, 3);
    ASSERT_TRUE(job.run(LibraryRuntime()));
    Pixels expected(12, 0);
    for (auto [at, from] : c.landed) expected[at] = layer[from];
    EXPECT_EQ(out, expected);
  }
}

TEST(Flatten, TheHighestLayerIndexEndsOnTopAndUncoveredPixelsKeepTheirValues) {
  const Pixels red(1, Rgba(255, 0, 0, 255)), green(1, Rgba(0, 255, 0, 255)), blue(1, Rgba(0, 0, 255, 255));
  const Pixels half(1, Rgba(255, 0, 0, 128));
  std::mt19937 rng(71);
  const Pixels background = RandomRuns(rng, 9);
  GuardedPixels out(background);
  FlattenJob job(4, false);
  job.addLayer(red.data(), {1, 1, 1, 1});
  job.addLayer(green.data(), {1, 1, 1, 1});
  job.addLayer(blue.data(), {1, 1, 1, 1});
  job.addLayer(half.data(), {2, 2, 1, 1});
  job.addOutput(out.data(), 3, 3);
  ASSERT_TRUE(job.run(LibraryRuntime()));
  Pixels expected = background;
  expected[4] = blue[0];
  expected[8] = zinto::model::Blend(half[0], background[8]);
  EXPECT_EQ(out.pixels(), expected);
  EXPECT_TRUE(out.guardsIntact());
}

TEST(Flatten, LayersWhollyOutsideLeaveTheOutputUnchanged) {
  const Rect kOutside[] = {{-8, 0, 8, 2}, {6, 0, 8, 2},    {0, -2, 6, 2},      {0, 4, 6, 2},      {-20, -20, 9, 9},
                           {6, 4, 30, 1}, {-31, 1, 31, 1}, {kMax, kMax, 9, 9}, {kMin, kMin, 9, 9}};
  std::mt19937 rng(81);
  for (bool flipY : {false, true}) {
    Document doc;
    doc.flipY = flipY;
    for (const Rect& rect : kOutside) {
      doc.outputs.push_back(MakeOutput(rng, 6, 4));
      doc.layers.push_back(MakeLayer(rng, rect));
    }
    HostDocument host(doc);
    ASSERT_TRUE(host.job.run(LibraryRuntime()));
    std::vector<Pixels> unchanged;
    for (const Output& output : doc.outputs) unchanged.push_back(output.pixels);
    ExpectOutputs(host, unchanged);
  }
}

}  // namespace
