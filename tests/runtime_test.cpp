// The host runtime driving both module entries: many workers and batch
// sizes give the one-worker result; a failure in one worker is reported once
// and the other workers take no further batches; the runtime stays usable
// after a failure; guarded() returns the failures of the code it runs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/checks.h"
#include "support/models.h"
#include "support/pixels.h"
#include "test_support.h"
#include "zinto/host/jobs.h"
#include "zinto/host/raw.h"

namespace {

using zinto::host::Failure;
using zinto::host::raw::ConvertJob;
using zinto::host::raw::FlattenJob;
using zinto::host::RunOptions;
using zinto::host::RunResult;
using zinto::host::Runtime;
using zinto::model::Layer;
using zinto::model::Rect;
using zinto::test::GuardedPixels;
using zinto::test::kRangeType;
using zinto::test::kRefusalType;
using zinto::test::Uniform;
using zinto::test::LibraryRuntime;
using zinto::test::Pixels;
using zinto::test::RandomRuns;


// One document for either module: three layers per output, placed around
// their output (flatten: layers 3i..3i+2 go to output i), and for the
// layer-group job a range of up to six layers per output.
struct Document {
  std::vector<Layer> layers;
  std::vector<Rect> outputs;  // flatten: width and height; layer groups: the document rectangle
  std::vector<std::pair<int32_t, int32_t>> ranges;
  std::vector<Pixels> backgrounds;
};

Document MakeDocument(uint32_t seed, int32_t outputs) {
  std::mt19937 rng(seed);
  Document doc;
  for (int32_t i = 0; i < outputs; ++i) {
    const Rect out{Uniform(rng, -10, 10), Uniform(rng, -10, 10), Uniform(rng, 1, 32), Uniform(rng, 1, 12)};
    doc.outputs.push_back(out);
    doc.backgrounds.push_back(RandomRuns(rng, size_t(out.width) * size_t(out.height)));
    for (int k = 0; k < 3; ++k) {
      const int32_t width = Uniform(rng, 1, 40), height = Uniform(rng, 1, 12);
      const Rect rect{Uniform(rng, -width, out.width + 4), Uniform(rng, -height, out.height + 4), width, height};
      doc.layers.push_back({RandomRuns(rng, size_t(width) * size_t(height)), rect});
    }
  }
  const int32_t last = int32_t(doc.layers.size()) - 1;
  for (int32_t i = 0; i < outputs; ++i) {
    const int32_t first = Uniform(rng, 0, last);
    doc.ranges.push_back({first, std::min(last, first + Uniform(rng, 0, 5))});
  }
  return doc;
}

enum class Module { kFlatten, kConvert };

std::vector<Pixels> ModelOutputs(Module module, const Document& doc) {
  std::vector<Pixels> expected = doc.backgrounds;
  for (size_t i = 0; i < expected.size(); ++i) {
    const Rect& out = doc.outputs[i];
    if (module == Module::kFlatten) {
      zinto::model::Flatten(doc.layers, 3, false, int32_t(i), out.width, out.height, expected[i].data());
    } else {
      zinto::model::ConvertGroup(doc.layers, doc.ranges[i].first, doc.ranges[i].second, out, expected[i].data());
    }
  }
  return expected;
}

// The document's flatten job over guarded copies of its backgrounds, which
// `outputs` receives.
FlattenJob FlattenOver(const Document& doc, std::vector<GuardedPixels>& outputs) {
  outputs.clear();
  outputs.reserve(doc.backgrounds.size());
  FlattenJob job(3, false);
  for (const Layer& layer : doc.layers) {
    job.addLayer(layer.pixels.data(), {layer.rect.x, layer.rect.y, layer.rect.width, layer.rect.height});
  }
  for (size_t i = 0; i < doc.backgrounds.size(); ++i) {
    outputs.emplace_back(doc.backgrounds[i]);
    job.addOutput(outputs.back().data(), doc.outputs[i].width, doc.outputs[i].height);
  }
  return job;
}

struct Outcome {
  RunResult result;
  std::vector<Pixels> outputs;
  bool guardsIntact = true;
};

// Runs the document through one module. `layerRects`, when given, is the
// number of layer rectangles the record holds (fewer than the layers).
Outcome RunDocument(Module module, const Document& doc, const RunOptions& options,
                    std::optional<size_t> layerRects = std::nullopt) {
  std::vector<GuardedPixels> outputs;
  Outcome outcome;
  if (module == Module::kFlatten) {
    FlattenJob job = FlattenOver(doc, outputs);
    if (layerRects) job.layerRects.elements.resize(*layerRects);
    outcome.result = job.run(LibraryRuntime(), options);
  } else {
    outputs.reserve(doc.backgrounds.size());
    for (const Pixels& background : doc.backgrounds) outputs.emplace_back(background);
    ConvertJob job;
    for (const Layer& layer : doc.layers) {
      job.addLayer(layer.pixels.data(), {layer.rect.x, layer.rect.y, layer.rect.width, layer.rect.height});
    }
    for (size_t i = 0; i < outputs.size(); ++i) {
      const Rect& out = doc.outputs[i];
      job.addGroup(doc.ranges[i].first, doc.ranges[i].second, outputs[i].data(), {out.x, out.y, out.width, out.height});
    }
    if (layerRects) job.layerRects.elements.resize(*layerRects);
    outcome.result = job.run(LibraryRuntime(), options);
  }
  for (const GuardedPixels& output : outputs) {
    outcome.outputs.push_back(output.pixels());
    outcome.guardsIntact = outcome.guardsIntact && output.guardsIntact();
  }
  return outcome;
}

// ---------------------------------------------------------------------------

TEST(Runtime, ManyWorkersAndBatchSizesGiveTheOneWorkerResult) {
  const Document doc = MakeDocument(101, 160);
  for (Module module : {Module::kFlatten, Module::kConvert}) {
    SCOPED_TRACE(module == Module::kFlatten ? "flatten" : "layer groups");
    const Outcome reference = RunDocument(module, doc, RunOptions{.workers = 1, .batchSize = 1});
    ASSERT_TRUE(reference.result);
    ASSERT_TRUE(reference.guardsIntact);
    ASSERT_EQ(reference.outputs, ModelOutputs(module, doc));
    for (int workers : {2, 3, 4, 8, 32}) {
      for (int batch : {1, 2, 7, 64, 1000}) {
        SCOPED_TRACE(std::to_string(workers) + " workers, batches of " + std::to_string(batch));
        const Outcome outcome = RunDocument(module, doc, RunOptions{.workers = workers, .batchSize = batch});
        ASSERT_TRUE(outcome.result);
        EXPECT_TRUE(outcome.guardsIntact);
        EXPECT_TRUE(outcome.outputs == reference.outputs);
      }
    }
  }
}

// No job index: no output is touched, and the run succeeds.
TEST(Runtime, ARunWithoutJobIndicesTouchesNothing) {
  const Document doc = MakeDocument(111, 6);
  for (int workers : {1, 4}) {
    std::vector<GuardedPixels> outputs;
    FlattenJob job = FlattenOver(doc, outputs);
    job.jobCount = 0;
    EXPECT_TRUE(job.run(LibraryRuntime(), RunOptions{.workers = workers, .batchSize = 2}));
    for (size_t i = 0; i < outputs.size(); ++i) EXPECT_TRUE(outputs[i].pixels() == doc.backgrounds[i]);
  }
}

// ---------------------------------------------------------------------------
// Failures, watched through the host services: the library is initialised
// with a resolver that counts the aborts and notes every batch handed out
// after one, then forwards to the host's own services.

using AbortService = void(const char*, const char*);
using RangeService = uint8_t(void*, int32_t, int32_t*, int32_t*);
using ResolverFn = void(uint64_t (*)(const char*));

constexpr char kAbortName[] = "zinto_abort";
constexpr char kRangeName[] = "Plumo.Jobs.LowLevel.Unsafe.JobsUtility::GetWorkStealingRange";
constexpr char kPatchName[] = "Plumo.Jobs.LowLevel.Unsafe.JobsUtility::PatchBufferMinMaxRanges";

std::atomic<int> gAborts{0};
std::atomic<int> gLateRequests{0};  // batch requests made after an abort
std::atomic<int> gLateBatches{0};   // of those, the ones that got a batch

void WatchedAbort(const char* type, const char* message) {
  gAborts.fetch_add(1);
  reinterpret_cast<AbortService*>(Runtime::resolve(kAbortName))(type, message);
}

uint8_t WatchedRange(void* ranges, int32_t jobIndex, int32_t* begin, int32_t* end) {
  const bool late = gAborts.load() > 0;
  if (late) {
    gLateRequests.fetch_add(1);
    // The failing worker has counted its abort but may not yet have reached
    // the host's; give it ample time to, even on a loaded machine.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  const uint8_t got = reinterpret_cast<RangeService*>(Runtime::resolve(kRangeName))(ranges, jobIndex, begin, end);
  if (late && got) gLateBatches.fetch_add(1);
  return got;
}

uint64_t WatchingResolver(const char* name) {
  if (std::strcmp(name, kAbortName) == 0) return reinterpret_cast<uint64_t>(&WatchedAbort);
  if (std::strcmp(name, kRangeName) == 0) return reinterpret_cast<uint64_t>(&WatchedRange);
  return Runtime::resolve(name);
}

class WatchedRuntime : public ::testing::Test {
 protected:
  void SetUp() override {
    gAborts = 0;
    gLateRequests = 0;
    gLateBatches = 0;
    LibraryRuntime().library().get<ResolverFn>("zinto.initialize")(&WatchingResolver);
  }
  void TearDown() override { LibraryRuntime().initialize(); }
};

// The bad group `bad` names a layer beyond the last: it fails at its first
// layer read, before any pixel. Every other output is either untouched or
// complete; on one worker exactly those before the bad one are complete.
TEST_F(WatchedRuntime, AFailureInOneWorkerIsReportedOnceAndTheOthersStop) {
  const int32_t kBad = 37;
  Document doc = MakeDocument(202, 160);
  const int32_t layers = int32_t(doc.layers.size());
  doc.ranges[kBad] = {2, layers};
  const Failure expected{
      kRangeType, "Index " + std::to_string(layers) + " is out of range of '" + std::to_string(layers) + "' Length."};
  Document fixed = doc;
  fixed.ranges[kBad] = {2, layers - 1};
  const std::vector<Pixels> complete = ModelOutputs(Module::kConvert, fixed);

  for (int workers : {1, 2, 4, 16}) {
    for (int batch : {1, 3}) {
      SCOPED_TRACE(std::to_string(workers) + " workers, batches of " + std::to_string(batch));
      gAborts = 0;
      gLateRequests = 0;
      gLateBatches = 0;
      const Outcome outcome =
          RunDocument(Module::kConvert, doc, RunOptions{.workers = workers, .batchSize = batch});
      EXPECT_EQ(outcome.result.failure, expected);
      EXPECT_EQ(gAborts.load(), 1);
      EXPECT_EQ(gLateBatches.load(), 0) << "a worker took a batch after the failure";
      EXPECT_LE(gLateRequests.load(), workers - 1);
      EXPECT_TRUE(outcome.guardsIntact);
      EXPECT_TRUE(outcome.outputs[kBad] == doc.backgrounds[kBad]) << "the failing group was touched";
      for (size_t i = 0; i < outcome.outputs.size(); ++i) {
        const bool untouched = outcome.outputs[i] == doc.backgrounds[i];
        const bool done = outcome.outputs[i] == complete[i];
        EXPECT_TRUE(untouched || done) << "output " << i << " is half done";
        if (workers == 1 && batch == 1) {
          EXPECT_TRUE(int32_t(i) < kBad ? done : untouched) << "output " << i;
        }
      }
    }
  }
  // The runtime is usable for the next run.
  gAborts = 0;
  const Outcome next = RunDocument(Module::kConvert, fixed, RunOptions{.workers = 4, .batchSize = 2});
  EXPECT_TRUE(next.result);
  EXPECT_TRUE(next.outputs == complete);
}

// The flatten job's last output loses its last layer rectangle: its first
// two layers stay blended, the failure comes once.
TEST_F(WatchedRuntime, AFlattenFailureAtTheLastOutputKeepsItsEarlierLayers) {
  const Document doc = MakeDocument(303, 60);
  const int32_t layers = int32_t(doc.layers.size());
  const Failure expected{kRangeType, "Index " + std::to_string(layers - 1) + " is out of range of '" +
                                         std::to_string(layers - 1) + "' Length."};
  std::vector<Pixels> complete = ModelOutputs(Module::kFlatten, doc);
  Pixels& last = complete.back();
  last = doc.backgrounds.back();
  const Rect& out = doc.outputs.back();
  for (int32_t j = layers - 3; j < layers - 1; ++j) {
    zinto::model::FlattenLayer(zinto::model::AddressOf(doc.layers[size_t(j)].pixels), doc.layers[size_t(j)].rect, false,
                               out.width, out.height, last.data());
  }
  for (int workers : {1, 3, 8}) {
    SCOPED_TRACE(std::to_string(workers) + " workers");
    gAborts = 0;
    const Outcome outcome =
        RunDocument(Module::kFlatten, doc, RunOptions{.workers = workers, .batchSize = 2}, size_t(layers - 1));
    EXPECT_EQ(outcome.result.failure, expected);
    EXPECT_EQ(gAborts.load(), 1);
    EXPECT_TRUE(outcome.guardsIntact);
    EXPECT_TRUE(outcome.outputs.back() == complete.back());
    for (size_t i = 0; i + 1 < outcome.outputs.size(); ++i) {
      EXPECT_TRUE(outcome.outputs[i] == complete[i] || outcome.outputs[i] == doc.backgrounds[i]) << "output " << i;
    }
  }
}

// Every group fails: each worker stops at its first, and the run returns one
// failure.
TEST_F(WatchedRuntime, ManyFailingWorkersGiveOneFailure) {
  Document doc = MakeDocument(404, 64);
  const int32_t layers = int32_t(doc.layers.size());
  for (auto& range : doc.ranges) range = {0, layers + 1};
  const Failure expected{kRangeType, "Index " + std::to_string(layers + 1) + " is out of range of '" +
                                         std::to_string(layers) + "' Length."};
  for (int workers : {1, 4, 16}) {
    SCOPED_TRACE(std::to_string(workers) + " workers");
    gAborts = 0;
    const Outcome outcome = RunDocument(Module::kConvert, doc, RunOptions{.workers = workers, .batchSize = 1});
    EXPECT_EQ(outcome.result.failure, expected);
    EXPECT_GE(gAborts.load(), 1);
    EXPECT_LE(gAborts.load(), workers);
    EXPECT_TRUE(outcome.outputs == doc.backgrounds);
  }
}

// ---------------------------------------------------------------------------
// guarded()

using RangeFailure = void(const void* view, int32_t index);

zinto::NativeArray<zinto::int4> View(int32_t length, int32_t minIndex, int32_t maxIndex) {
  zinto::NativeArray<zinto::int4> view{};
  view.length = length;
  view.minIndex = minIndex;
  view.maxIndex = maxIndex;
  return view;
}

TEST(Guarded, ReturnsTheFailureOfTheCodeItRuns) {
  const Runtime& runtime = LibraryRuntime();
  auto* fail = runtime.library().get<RangeFailure>("NativeArray<int4>.FailOutOfRangeError");
  EXPECT_EQ(runtime.guarded([] {}), std::nullopt);

  const auto plain = View(3, 0, 2);
  EXPECT_EQ(runtime.guarded([&] { fail(&plain, 5); }), (Failure{kRangeType, "Index 5 is out of range of '3' Length."}));
  const auto narrowed = View(10, 4, 4);
  const std::optional<Failure> restricted = runtime.guarded([&] { fail(&narrowed, 7); });
  ASSERT_TRUE(restricted.has_value());
  EXPECT_EQ(restricted->type, kRangeType);
  EXPECT_EQ(
      restricted->message.rfind("Index 7 is out of restricted IJobParallelFor range [4...4] in ReadWriteBuffer.\n", 0),
      0u);

  // Still usable afterwards.
  const Document doc = MakeDocument(505, 8);
  const Outcome outcome = RunDocument(Module::kFlatten, doc, RunOptions{.workers = 2, .batchSize = 1});
  EXPECT_TRUE(outcome.result);
  EXPECT_TRUE(outcome.outputs == ModelOutputs(Module::kFlatten, doc));
}

// A module entry called inside guarded(), with services that hand out one
// batch of every job index and narrow nothing: the policy given to guarded()
// answers the host's full check, and a refusal comes back as its failure.
struct OneBatch {
  bool given = false;
  int32_t count = 0;
};

uint8_t OneBatchRange(void* ranges, int32_t, int32_t* begin, int32_t* end) {
  auto* batch = static_cast<OneBatch*>(ranges);
  if (batch->given) return 0;
  batch->given = true;
  *begin = 0;
  *end = batch->count;
  return 1;
}

void NoPatch(void*, void*, int32_t, int32_t) {}

uint64_t OneBatchResolver(const char* name) {
  if (std::strcmp(name, kRangeName) == 0) return reinterpret_cast<uint64_t>(&OneBatchRange);
  if (std::strcmp(name, kPatchName) == 0) return reinterpret_cast<uint64_t>(&NoPatch);
  return Runtime::resolve(name);
}

class GuardedEntry : public ::testing::Test {
 protected:
  void SetUp() override { LibraryRuntime().library().get<ResolverFn>("zinto.initialize")(&OneBatchResolver); }
  void TearDown() override { LibraryRuntime().initialize(); }
};

TEST_F(GuardedEntry, ThePolicyAnswersTheFullCheckAndARefusalIsReturned) {
  using Entry = void(const void*, uint64_t, void*, void*, int32_t);
  const Runtime& runtime = LibraryRuntime();
  auto* entry = runtime.library().get<Entry>(std::string(zinto::host::kFlattenModule).c_str());
  const Document doc = MakeDocument(606, 4);

  for (bool permit : {true, false}) {
    SCOPED_TRACE(permit ? "permitted" : "refused");
    std::vector<GuardedPixels> outputs;
    FlattenJob job = FlattenOver(doc, outputs);
    job.layerRects.safetyId = 77;
    job.layerRects.version = 4;  // every layerRects read goes to the host's full check
    const zinto::host::raw::JobRun run = job.jobRun();
    OneBatch batch;
    batch.count = run.jobCount;
    int calls = 0;
    const std::optional<Failure> failure = runtime.guarded([&] { entry(run.record.data(), 0, nullptr, &batch, 0); },
                                                           [&](const zinto::AtomicSafetyHandle& handle) {
                                                             ++calls;
                                                             return permit || handle.safetyId != 77;
                                                           });
    std::vector<Pixels> actual;
    for (const GuardedPixels& output : outputs) actual.push_back(output.pixels());
    if (permit) {
      EXPECT_EQ(failure, std::nullopt);
      EXPECT_EQ(calls, int(doc.layers.size()) * 4);
      EXPECT_TRUE(actual == ModelOutputs(Module::kFlatten, doc));
    } else {
      ASSERT_TRUE(failure.has_value());
      EXPECT_EQ(failure->type, kRefusalType);
      EXPECT_NE(failure->message.find("safety id 77"), std::string::npos) << failure->message;
      EXPECT_EQ(calls, 1);
      EXPECT_TRUE(actual == doc.backgrounds);
    }
  }
}

}  // namespace
