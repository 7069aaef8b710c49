// The host API refuses, before anything runs, what the library cannot do
// safely: buffers shorter than their rectangles, negative sizes and counts,
// rectangles whose pixel indices leave 32 bits. An access policy that throws
// ends its run as a failure, with the shipped library too (it has no unwind
// tables). One builder may be run from several threads at once.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/checks.h"
#include "support/pixels.h"
#include "test_support.h"
#include "zinto/host/jobs.h"
#include "zinto/host/raw.h"

namespace {

using zinto::host::ConvertJob;
using zinto::host::Failure;
using zinto::host::FlattenJob;
using zinto::host::RunOptions;
using zinto::test::LibraryRuntime;
using zinto::test::Pixels;

// Half-transparent red over opaque blue.
constexpr uint32_t kRed = 0x800000FF, kBlue = 0xFFFF0000, kRedOverBlue = 0xFF7F0080;

struct Refusal {
  std::string name;
  std::function<void()> call;
  std::string message;  // a part of the exception's message
};

void ExpectRefused(const std::vector<Refusal>& cases) {
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.call();
      ADD_FAILURE() << "not refused";
    } catch (const std::invalid_argument& error) {
      EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
    }
  }
}

// Each refused call leaves its builder as it was: the layers and outputs
// added afterwards get the first indices and composite as they should.
TEST(Builders, RefuseBuffersShorterThanTheirRectanglesAndIndicesPast32Bits) {
  Pixels three(3), four(4);
  FlattenJob flatten(2, false);
  ConvertJob convert;
  ExpectRefused({
      {"a layer buffer shorter than its rectangle", [&] { flatten.addLayer(three, {0, 0, 2, 2}); },
       "FlattenJob::addLayer: the layer's buffer holds 3 pixels, fewer than the 4 of its 2 x 2 rectangle"},
      {"an output buffer shorter than its size", [&] { flatten.addOutput(three, 2, 2); },
       "FlattenJob::addOutput: the output's buffer holds 3 pixels, fewer than the 4 of its 2 x 2 rectangle"},
      {"a layer of negative width", [&] { flatten.addLayer(four, {0, 0, -2, 2}); },
       "the layer has a negative size, -2 x 2"},
      {"a layer of negative height", [&] { flatten.addLayer(four, {0, 0, 2, -1}); },
       "the layer has a negative size, 2 x -1"},
      {"an output of negative height", [&] { flatten.addOutput(four, 2, -2); },
       "the output has a negative size, 2 x -2"},
      {"an output of 100000 x 30000 pixels", [&] { flatten.addOutput(four, 100000, 30000); },
       "the output of 100000 x 30000 has more than 2^31 - 1 pixels"},
      {"a layer of 65536 x 32768 pixels", [&] { flatten.addLayer(four, {0, 0, 65536, 32768}); },
       "the layer of 65536 x 32768 has more than 2^31 - 1 pixels"},
      {"layersPerOutput 0", [] { FlattenJob(0, false); }, "FlattenJob: layersPerOutput is 0, not at least 1"},
      {"layersPerOutput -1", [] { FlattenJob(-1, true); }, "FlattenJob: layersPerOutput is -1, not at least 1"},
      {"an output whose layers pass index 2^31 - 1",
       [&] {
         FlattenJob wide(1 << 30, false);
         wide.addOutput(four, 2, 2);
         wide.addOutput(four, 2, 2);
       },
       "output 1 would take layers past index 2^31 - 1"},
      {"a group layer buffer shorter than its rectangle", [&] { convert.addLayer(three, {5, 5, 4, 1}); },
       "ConvertJob::addLayer: the layer's buffer holds 3 pixels, fewer than the 4 of its 4 x 1 rectangle"},
      {"a group buffer shorter than its rectangle", [&] { convert.addGroup(0, 0, three, {0, 0, 1, 4}); },
       "ConvertJob::addGroup: the group's buffer holds 3 pixels, fewer than the 4 of its 1 x 4 rectangle"},
      {"a group of negative width", [&] { convert.addGroup(0, 0, four, {0, 0, -1, 1}); },
       "the group has a negative size, -1 x 1"},
      {"a group of 50000 x 50000 pixels", [&] { convert.addGroup(0, 0, four, {0, 0, 50000, 50000}); },
       "the group of 50000 x 50000 has more than 2^31 - 1 pixels"},
      {"a layer without pixels of negative size", [&] { convert.addLayerWithoutPixels({0, 0, 3, -3}); },
       "ConvertJob::addLayerWithoutPixels: the layer has a negative size, 3 x -3"},
  });

  uint32_t flat = 0, group = 0;
  EXPECT_EQ(flatten.addLayer({&kBlue, 1}, {0, 0, 1, 1}), 0);
  EXPECT_EQ(flatten.addLayer({&kRed, 1}, {0, 0, 1, 1}), 1);
  EXPECT_EQ(flatten.addOutput({&flat, 1}, 1, 1), 0);
  EXPECT_EQ(convert.addLayer({&kRed, 1}, {7, 7, 1, 1}), 0);
  EXPECT_EQ(convert.addLayerWithoutPixels({7, 7, 1, 1}), 1);
  EXPECT_EQ(convert.addLayer({&kBlue, 1}, {7, 7, 1, 1}), 2);
  EXPECT_EQ(convert.addGroup(0, 2, {&group, 1}, {7, 7, 1, 1}), 0);
  EXPECT_TRUE(flatten.run(LibraryRuntime()));
  EXPECT_TRUE(convert.run(LibraryRuntime(), {.workers = 2}));
  EXPECT_EQ(flat, kRedOverBlue);
  EXPECT_EQ(group, kRedOverBlue);
}

// An empty rectangle needs no pixels, and a buffer may be longer than its
// rectangle.
TEST(Builders, TakeEmptyRectanglesAndLongerBuffers) {
  Pixels output(6, kBlue), layer(10, kRed);
  FlattenJob flatten(3, false);
  flatten.addLayer({}, {0, 0, 0, 5});
  flatten.addLayer(layer, {1, 0, 2, 2});
  flatten.addLayer({}, {0, 0, 7, 0});
  flatten.addOutput(output, 3, 2);
  ASSERT_TRUE(flatten.run(LibraryRuntime()));
  EXPECT_EQ(output, (Pixels{kBlue, kRedOverBlue, kRedOverBlue, kBlue, kRedOverBlue, kRedOverBlue}));
}

// Runtime::run refuses a record's job count and the run options that make no
// sense before any worker starts.
TEST(Runtime, RefusesANegativeJobCountAndWorkersOrBatchesBelowOne) {
  uint32_t pixel = kBlue;
  zinto::host::raw::FlattenJob job(1, false);
  job.addLayer(&kRed, {0, 0, 1, 1});
  job.addOutput(&pixel, 1, 1);
  const auto& runtime = LibraryRuntime();
  ExpectRefused({
      {"a negative job count",
       [&] {
         zinto::host::raw::FlattenJob counted = job;
         counted.jobCount = -3;
         counted.run(runtime);
       },
       "Runtime::run: the job count is negative (-3)"},
      {"no worker", [&] { job.run(runtime, {.workers = 0}); }, "Runtime::run: workers is 0, not at least 1"},
      {"negative workers", [&] { job.run(runtime, {.workers = -4}); }, "workers is -4, not at least 1"},
      {"batches of 0", [&] { job.run(runtime, {.workers = 2, .batchSize = 0}); }, "batchSize is 0, not at least 1"},
      {"a job-indexed view past the record",
       [&] {
         zinto::host::raw::JobRun run = job.jobRun();
         run.jobIndexedViews.push_back(run.record.size() - 8);
         runtime.run(run);
       },
       "a job-indexed view at byte 192 lies outside the 200-byte record"},
  });
  EXPECT_EQ(pixel, kBlue) << "a refused run ran";
}

// ---------------------------------------------------------------------------
// An access policy that throws

// Every layerRects read goes to the policy (version 2 never passes the
// inline test); the policy throws at its third call.
TEST(AccessPolicy, AnExceptionItThrowsEndsTheRunAsItsFailure) {
  std::vector<Pixels> outputs(16, Pixels(4, kBlue));
  zinto::host::raw::FlattenJob job(1, false);
  for (Pixels& output : outputs) {
    job.addLayer(&kRed, {1, 1, 1, 1});
    job.addOutput(output.data(), 2, 2);
  }
  job.layerRects.version = 2;
  struct Case {
    std::string name;
    std::function<void()> raise;
    Failure failure;
  };
  const Case cases[] = {
      {"a std::exception", [] { throw std::runtime_error("the policy service is down"); },
       {"zinto.host.AccessPolicyError", "the access policy threw: the policy service is down"}},
      {"anything else", [] { throw 7; },
       {"zinto.host.AccessPolicyError", "the access policy threw an exception that is not a std::exception"}},
  };
  for (const Case& c : cases) {
    for (int workers : {1, 4}) {
      SCOPED_TRACE(c.name + ", " + std::to_string(workers) + " workers");
      std::atomic<int> calls{0};
      RunOptions options{.workers = workers, .batchSize = 1};
      options.accessPolicy = [&](const zinto::AtomicSafetyHandle&) {
        if (calls.fetch_add(1) == 2) c.raise();
        return true;
      };
      EXPECT_EQ(job.run(LibraryRuntime(), options).failure, c.failure);
    }
  }
  // The runtime runs the next job.
  EXPECT_TRUE(job.run(LibraryRuntime(), {.workers = 4}));
}

// ---------------------------------------------------------------------------
// One builder, runs from several threads at once

// The layers lie wholly outside their outputs: the runs read every record
// field and write no pixel, so that the only shared writes would be the
// host's own.
TEST(Builders, OneBuilderRunsFromSeveralThreadsAtOnce) {
  constexpr int kOutputs = 32;
  std::vector<Pixels> outputs(kOutputs, Pixels(16, kBlue));
  const Pixels layer(16, kRed);
  FlattenJob flatten(2, false);
  ConvertJob convert;
  for (int i = 0; i < kOutputs; ++i) {
    flatten.addLayer(layer, {4, 0, 4, 4});
    flatten.addLayer(layer, {-2, -4, 4, 4});
    flatten.addOutput(outputs[size_t(i)], 4, 4);
    convert.addLayer(layer, {10 + i, 0, 4, 4});
    convert.addGroup(i, kOutputs - 1, outputs[size_t(i)], {0, 0, 4, 4});
  }
  std::atomic<int> failures{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int run = 0; run < 16; ++run) {
          const RunOptions options{.workers = 1 + (run + t) % 4, .batchSize = 1 + run % 3};
          if (!(t % 2 ? convert.run(LibraryRuntime(), options) : flatten.run(LibraryRuntime(), options))) ++failures;
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(outputs, std::vector<Pixels>(kOutputs, Pixels(16, kBlue)));
}

}  // namespace
