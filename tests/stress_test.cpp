// Concurrency stress of both jobs through the host: more workers than the
// machine has cores, batches of one index up to batches larger than the job,
// many outputs that share their layers, runs repeated, and several runs at
// the same time from different host threads, some of them failing. Every
// successful run gives the one-worker run's bytes; a failing run reports its
// failure whole, once, and leaves every other output untouched or complete.
// 672 runs in all, sized to take well under a second on two cores, also
// under ThreadSanitizer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/pixels.h"
#include "test_support.h"
#include "zinto/host/jobs.h"

namespace zinto::host {
static void PrintTo(const Failure& failure, std::ostream* os) { *os << failure.type << ": \"" << failure.message << '"'; }
}  // namespace zinto::host

namespace {

using zinto::host::ConvertJob;
using zinto::host::Failure;
using zinto::host::FlattenJob;
using zinto::host::Rect;
using zinto::host::RunOptions;
using zinto::host::RunResult;
using zinto::test::LibraryRuntime;
using zinto::test::Pixels;
using zinto::test::RandomPixels;

constexpr int32_t kOutputs = 96;
constexpr int32_t kLayerBuffers = 24;
constexpr int32_t kPerOutput = 3;

// One document for both jobs: 24 layer buffers of widths around multiples
// of 8, which the flatten job's 288 layer entries and the layer groups'
// overlapping ranges all share, and 96 outputs.
struct Document {
  std::vector<Pixels> layers;
  std::vector<Rect> layerRects;  // of the buffers, in document coordinates
  std::vector<Rect> outputs;     // flatten: width and height; groups: the document rectangle too
  std::vector<std::pair<int32_t, int32_t>> groups;
  std::vector<Pixels> backgrounds;
};

const Document& TheDocument() {
  static const Document doc = [] {
    std::mt19937 rng(8);
    const int32_t widths[] = {7, 8, 9, 15, 16, 17, 23, 24, 25, 31, 32, 33};
    Document d;
    for (int32_t j = 0; j < kLayerBuffers; ++j) {
      const int32_t width = widths[j % 12], height = 4 + j % 13;
      d.layerRects.push_back({int32_t(rng() % 60) - 12, int32_t(rng() % 40) - 8, width, height});
      d.layers.push_back(RandomPixels(rng, size_t(width) * size_t(height)));
    }
    for (int32_t i = 0; i < kOutputs; ++i) {
      const Rect out{int32_t(rng() % 40) - 6, int32_t(rng() % 30) - 6, 9 + i % 25, 6 + i % 11};
      d.outputs.push_back(out);
      d.backgrounds.push_back(RandomPixels(rng, size_t(out.width) * size_t(out.height)));
      const int32_t first = int32_t(rng() % kLayerBuffers);
      d.groups.push_back({first, std::min(kLayerBuffers - 1, first + int32_t(rng() % 6))});
    }
    return d;
  }();
  return doc;
}

enum class Job { kFlatten, kConvert };

const char* Name(Job job) { return job == Job::kFlatten ? "flatten" : "layer groups"; }

struct Outcome {
  RunResult result;
  std::vector<Pixels> outputs;
};

// One run over fresh copies of the backgrounds; `groups` replaces the
// document's layer ranges when given.
Outcome Composite(Job which, const RunOptions& options, const std::vector<std::pair<int32_t, int32_t>>* groups = nullptr) {
  const Document& doc = TheDocument();
  Outcome outcome;
  outcome.outputs = doc.backgrounds;
  if (which == Job::kFlatten) {
    FlattenJob job(kPerOutput, true);
    // Entry j lays buffer (5j mod 24) at a place of its own.
    for (int32_t j = 0; j < kOutputs * kPerOutput; ++j) {
      const int32_t buffer = j * 5 % kLayerBuffers;
      const Rect& r = doc.layerRects[size_t(buffer)];
      job.addLayer(doc.layers[size_t(buffer)], {j * 11 % 31 - 9, j * 7 % 23 - 6, r.width, r.height});
    }
    for (size_t i = 0; i < outcome.outputs.size(); ++i) {
      job.addOutput(outcome.outputs[i], doc.outputs[i].width, doc.outputs[i].height);
    }
    outcome.result = job.run(LibraryRuntime(), options);
  } else {
    ConvertJob job;
    for (int32_t j = 0; j < kLayerBuffers; ++j) {
      // Two layers without pixels.
      if (j % 11 == 5) {
        job.addLayerWithoutPixels(doc.layerRects[size_t(j)]);
      } else {
        job.addLayer(doc.layers[size_t(j)], doc.layerRects[size_t(j)]);
      }
    }
    const auto& ranges = groups ? *groups : doc.groups;
    for (size_t i = 0; i < outcome.outputs.size(); ++i) {
      job.addGroup(ranges[i].first, ranges[i].second, outcome.outputs[i], doc.outputs[i]);
    }
    outcome.result = job.run(LibraryRuntime(), options);
  }
  return outcome;
}

const Outcome& Reference(Job which) {
  static const Outcome flatten = Composite(Job::kFlatten, RunOptions{.workers = 1, .batchSize = 1});
  static const Outcome convert = Composite(Job::kConvert, RunOptions{.workers = 1, .batchSize = 1});
  return which == Job::kFlatten ? flatten : convert;
}

// More workers than cores, and a fixed count well above any CI machine's.
std::vector<int> ManyWorkers() {
  const int cores = int(std::max(1u, std::thread::hardware_concurrency()));
  return {2, cores + 1, 2 * cores + 1, 48};
}

// Batches of one index, a few, about a worker's share, the whole job, and
// more than the whole job.
const int kBatches[] = {1, 2, 5, kOutputs / 7, kOutputs, 10 * kOutputs};

// Runs of each combination of workers and batches.
constexpr int kRepeats = 8;

TEST(Stress, ManyWorkersAndEveryBatchSizeGiveTheOneWorkerBytesRunAfterRun) {
  for (Job which : {Job::kFlatten, Job::kConvert}) {
    const Outcome& reference = Reference(which);
    ASSERT_TRUE(reference.result) << Name(which);
    ASSERT_NE(reference.outputs, TheDocument().backgrounds) << Name(which);
    for (int workers : ManyWorkers()) {
      for (int batch : kBatches) {
        for (int repeat = 0; repeat < kRepeats; ++repeat) {
          const Outcome outcome = Composite(which, RunOptions{.workers = workers, .batchSize = batch});
          ASSERT_TRUE(outcome.result) << Name(which) << ", " << workers << " workers, batches of " << batch << ": "
                                      << outcome.result.failure->message;
          ASSERT_TRUE(outcome.outputs == reference.outputs)
              << Name(which) << ", " << workers << " workers, batches of " << batch << ", run " << repeat;
        }
      }
    }
  }
}

// Groups 17 and 60 fail, each in its own way: 17 names layer -1 below its
// range and fails after blending its layers down to 0; 60 names a layer past
// the last and fails before touching a pixel.
constexpr int32_t kBlendsThenFails = 17;
constexpr int32_t kFailsAtOnce = 60;

std::vector<std::pair<int32_t, int32_t>> BrokenGroups(bool both) {
  auto groups = TheDocument().groups;
  groups[kBlendsThenFails].first = -1;
  if (both) groups[kFailsAtOnce].second = kLayerBuffers;
  return groups;
}

const Failure kBelowZero{"System.IndexOutOfRangeException", "Index -1 is out of range of '24' Length."};
const Failure kPastTheEnd{"System.IndexOutOfRangeException", "Index 24 is out of range of '24' Length."};

// Output i of a failed run: untouched, or as the one-worker run of the
// document with group 17 starting at layer 0 made it. Group 17 itself is
// complete when it is the only one failing: its worker got to it.
void ExpectStoppedCleanly(const Outcome& outcome, bool both, const std::string& context) {
  static const Outcome complete = [] {
    auto groups = TheDocument().groups;
    groups[kBlendsThenFails].first = 0;
    return Composite(Job::kConvert, RunOptions{.workers = 1, .batchSize = 1}, &groups);
  }();
  const auto& backgrounds = TheDocument().backgrounds;
  for (size_t i = 0; i < outcome.outputs.size(); ++i) {
    const bool untouched = outcome.outputs[i] == backgrounds[i];
    const bool done = outcome.outputs[i] == complete.outputs[i];
    EXPECT_TRUE(untouched || done) << context << ": output " << i << " is half done";
    if (int32_t(i) == kBlendsThenFails && !both) { EXPECT_TRUE(done) << context << ": the failing group is not complete"; }
    if (int32_t(i) == kFailsAtOnce && both) { EXPECT_TRUE(untouched) << context << ": the group that fails at once was touched"; }
  }
}

TEST(Stress, AFailingWorkerIsReportedWholeOnceAndTheOthersStopCleanly) {
  for (bool both : {false, true}) {
    const auto groups = BrokenGroups(both);
    for (int workers : ManyWorkers()) {
      for (int batch : {1, 3, kOutputs}) {
        for (int repeat = 0; repeat < kRepeats; ++repeat) {
          const std::string context = std::string(both ? "two failing groups" : "one failing group") + ", " +
                                      std::to_string(workers) + " workers, batches of " + std::to_string(batch);
          const Outcome outcome =
              Composite(Job::kConvert, RunOptions{.workers = workers, .batchSize = batch}, &groups);
          ASSERT_TRUE(outcome.result.failure) << context;
          if (both) {
            EXPECT_TRUE(outcome.result.failure == kBelowZero || outcome.result.failure == kPastTheEnd)
                << context << ": " << outcome.result.failure->message;
          } else {
            EXPECT_EQ(outcome.result.failure, kBelowZero) << context;
          }
          ExpectStoppedCleanly(outcome, both, context);
        }
      }
    }
  }
  // The runtime runs the whole document afterwards.
  const Outcome next = Composite(Job::kConvert, RunOptions{.workers = ManyWorkers().back(), .batchSize = 2});
  EXPECT_TRUE(next.result);
  EXPECT_TRUE(next.outputs == Reference(Job::kConvert).outputs);
}

// Four host threads run at once, each its own series of runs over the same
// layers: both jobs, many workers, and one thread whose runs all fail. A
// failure stays with its own run.
TEST(Stress, RunsAtTheSameTimeFromSeveralThreadsKeepTheirOwnResults) {
  const Outcome& flatten = Reference(Job::kFlatten);
  const Outcome& convert = Reference(Job::kConvert);
  const auto broken = BrokenGroups(false);
  constexpr int kRuns = 24;
  struct Series {
    std::vector<Outcome> outcomes;
  };
  std::vector<Series> series(4);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int run = 0; run < kRuns; ++run) {
          const RunOptions options{.workers = ManyWorkers()[size_t(run) % 4],
                                   .batchSize = kBatches[size_t(run + t) % 6]};
          switch (t) {
            case 0: series[0].outcomes.push_back(Composite(Job::kFlatten, options)); break;
            case 1: series[1].outcomes.push_back(Composite(Job::kConvert, options)); break;
            case 2: series[2].outcomes.push_back(Composite(run % 2 ? Job::kConvert : Job::kFlatten, options)); break;
            default: series[3].outcomes.push_back(Composite(Job::kConvert, options, &broken)); break;
          }
        }
      });
    }
  }
  for (int run = 0; run < kRuns; ++run) {
    const std::string context = "run " + std::to_string(run);
    EXPECT_TRUE(series[0].outcomes[size_t(run)].result) << context;
    EXPECT_TRUE(series[0].outcomes[size_t(run)].outputs == flatten.outputs) << context;
    EXPECT_TRUE(series[1].outcomes[size_t(run)].result) << context;
    EXPECT_TRUE(series[1].outcomes[size_t(run)].outputs == convert.outputs) << context;
    EXPECT_TRUE(series[2].outcomes[size_t(run)].result) << context;
    EXPECT_TRUE(series[2].outcomes[size_t(run)].outputs == (run % 2 ? convert : flatten).outputs) << context;
    EXPECT_EQ(series[3].outcomes[size_t(run)].result.failure, kBelowZero) << context;
    ExpectStoppedCleanly(series[3].outcomes[size_t(run)], false, context + " (failing)");
  }
}

}  // namespace
