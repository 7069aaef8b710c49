// Benchmark of both jobs through the host and the library, in the lane
// width the library takes here and in its eight-lane form forced (the test
// copy of the library that never takes sixteen lanes), against the bare row
// kernel, pixman, libvips, ImageMagick, memcpy and the memory floor, in one
// process; then both jobs over threads against the floor; then the cost of
// the lane choice.
//
//   zinto_bench [--quick] [--results FILE.md --chart FILE.png] [--csv FILE]
//               [--samples DIR] [--library PATH] [--eight-lane-library PATH]
//               [--label TEXT] [--filter TEXT]
//
// --filter runs only the cases whose label holds TEXT (e.g. "L1 2048").
// --quick runs tiny cases for a few seconds, to keep the benchmark building
// and running; every run checks that the jobs give the bare kernel's bytes
// and that each peer lands near them, and fails otherwise.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "bench/contenders.h"
#include "bench/harness.h"
#include "bench/report.h"
#include "bench/scene.h"
#include "zinto/host/jobs.h"

namespace zinto::bench {
namespace {

struct Options {
  bool quick = false;
  std::string results, chart = "throughput.png", csv, label, filter;
  std::string samples = ZINTO_SOURCE_DIR "/samples";
  std::string library = ZINTO_LIBRARY_PATH;
  std::string eightLaneLibrary = ZINTO_EIGHT_LANE_LIBRARY_PATH;
};

Options Parse(int argc, char** argv) {
  Options options;
  const std::pair<std::string, std::string*> valued[] = {
      {"--results", &options.results}, {"--chart", &options.chart},     {"--csv", &options.csv},
      {"--samples", &options.samples}, {"--library", &options.library}, {"--label", &options.label},
      {"--filter", &options.filter},   {"--eight-lane-library", &options.eightLaneLibrary}};
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--quick") {
      options.quick = true;
      continue;
    }
    auto known = std::find_if(std::begin(valued), std::end(valued), [&](const auto& v) { return v.first == arg; });
    if (known == std::end(valued)) throw std::invalid_argument("unknown argument " + arg);
    if (i + 1 >= argc) throw std::invalid_argument(arg + " needs a value");
    *known->second = argv[++i];
  }
  // Refuse an unwritable report before the run rather than after it.
  for (const std::string* path : {&options.results, &options.csv}) {
    const std::filesystem::path parent = std::filesystem::path(*path).parent_path();
    if (!path->empty() && !parent.empty() && !std::filesystem::is_directory(parent)) {
      throw std::invalid_argument("no directory " + parent.string() + " for " + *path);
    }
  }
  return options;
}

// Mean difference from the exact result, per channel in bytes, colour
// weighted by the exact alpha (colour under alpha 0 does not show).
double Deviation(const Pixels& exact, const Pixels& other) {
  double sum = 0;
  for (size_t i = 0; i < exact.size(); ++i) {
    const uint32_t e = exact[i], o = other[i];
    const double weight = double(e >> 24) / 255;
    sum += std::abs(int(e >> 24) - int(o >> 24));
    for (int shift : {0, 8, 16}) sum += weight * std::abs(int(e >> shift & 0xFF) - int(o >> shift & 0xFF));
  }
  return sum / (4.0 * exact.size());
}

std::vector<Pixels> Results(Contender& c, size_t canvases) {
  c.reset();
  c.run();
  std::vector<Pixels> out;
  for (size_t i = 0; i < canvases; ++i) out.push_back(c.result(i));
  return out;
}

// The jobs give exactly the bare kernel's bytes on the same rows; the peers,
// which round differently, come within 3 of each byte on average.
void Verify(const Scene& scene, const std::vector<std::unique_ptr<Contender>>& contenders) {
  std::map<std::string, std::vector<Pixels>> results;
  for (const auto& c : contenders) results[c->key] = Results(*c, scene.canvases.size());
  auto fail = [&](const std::string& what) { throw std::runtime_error(scene.label + ": " + what); };
  if (results["flatten"] != results["kernel_flatten"]) fail("the flatten job differs from the bare row kernel");
  if (results["convert"] != results["kernel_convert"]) fail("the conversion job differs from the bare row kernel");
  if (results["flatten8"] != results["flatten"]) fail("the eight-lane flatten job differs from the library's");
  if (results["convert8"] != results["convert"]) fail("the eight-lane conversion job differs from the library's");
  for (const char* peer : {"pixman", "vips", "magick"}) {
    if (!results.count(peer)) continue;
    for (size_t i = 0; i < scene.canvases.size(); ++i) {
      const double deviation = Deviation(results["flatten"][i], results[peer][i]);
      if (deviation > 3.0) fail(std::string(peer) + " is " + std::to_string(deviation) + " bytes off on average");
    }
  }
}

// The library and its eight-lane form.
struct Runtimes {
  const host::Runtime& library;
  const host::Runtime& eightLanes;
};

// Both jobs through `runtime`, with `suffix` after their keys.
void AddJobs(std::vector<std::unique_ptr<Contender>>& contenders, const host::Runtime& runtime, const Scene& scene,
             Work& work, int workers, const std::string& suffix) {
  contenders.push_back(MakeFlatten(runtime, scene, work, workers));
  contenders.push_back(MakeConvert(runtime, scene, work, workers));
  for (size_t i = contenders.size() - 2; i < contenders.size(); ++i) contenders[i]->key += suffix;
}

CaseResult RunCase(const Runtimes& runtimes, const Scene& scene, const Plan& plan) {
  std::cerr << "  " << scene.label << std::flush;
  const auto start = std::chrono::steady_clock::now();
  Work work(scene);
  std::vector<std::unique_ptr<Contender>> contenders;
  AddJobs(contenders, runtimes.library, scene, work, 1, "");
  AddJobs(contenders, runtimes.eightLanes, scene, work, 1, "8");
  contenders.push_back(MakeKernel(scene, work, false));
  contenders.push_back(MakeKernel(scene, work, true));
  contenders.push_back(MakePixman(scene));
  contenders.push_back(MakeVips(scene));
  if (auto magick = MakeMagick(scene)) contenders.push_back(std::move(magick));
  contenders.push_back(MakeMemcpy(scene, work));
  contenders.push_back(MakeFloor(scene, work, 1, false));
  contenders.push_back(MakeFloor(scene, work, 1, true));
  std::vector<Contender*> timed;
  for (const auto& c : contenders) timed.push_back(c.get());
  CaseResult result{scene.input,
                    scene.label,
                    scene.size,
                    scene.layersPerCanvas,
                    double(scene.blendedPixels()),
                    RunInterleaved(timed, plan)};
  Verify(scene, contenders);
  std::cerr << ": " << result.timings.rounds() << " rounds, "
            << std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() << " s\n";
  return result;
}

// A hash of every output, to compare runs on different thread counts.
uint64_t Digest(const Work& work) {
  uint64_t h = 1469598103934665603u;
  for (const Pixels& out : work.outputs) {
    for (uint32_t p : out) h = (h ^ p) * 1099511628211u;
  }
  return h;
}

ScalingResult RunScaling(const Runtimes& runtimes, const std::string& input, const std::string& label, int32_t size,
                         int32_t outputs, const std::vector<int>& threads, const Plan& plan) {
  const Scene scene = SyntheticScene(input, size, 1, outputs);
  ScalingResult result{input, label, double(scene.blendedPixels()), threads, {}};
  std::cerr << "  " << result.label << std::flush;
  Work work(scene);
  std::vector<std::unique_ptr<Contender>> contenders;
  for (int n : threads) {
    AddJobs(contenders, runtimes.library, scene, work, n, "");
    AddJobs(contenders, runtimes.eightLanes, scene, work, n, "8");
    contenders.push_back(MakeFloor(scene, work, n, false));
    contenders.push_back(MakeFloor(scene, work, n, true));
    for (size_t i = contenders.size() - 6; i < contenders.size(); ++i)
      contenders[i]->key = ScalingKey(contenders[i]->key, n);
  }
  std::vector<Contender*> timed;
  for (const auto& c : contenders) timed.push_back(c.get());
  result.timings = RunInterleaved(timed, plan);
  // Every thread count and both forms give the one-thread bytes.
  std::map<std::string, uint64_t> digests;
  for (const auto& c : contenders) {
    if (c->key.rfind("floor", 0) == 0) continue;
    c->reset();
    c->run();
    std::string job = c->key.substr(0, c->key.find('@'));
    if (job.back() == '8') job.pop_back();
    if (!digests.count(job)) digests[job] = Digest(work);
    if (digests[job] != Digest(work))
      throw std::runtime_error(result.label + ": " + c->key + " differs from one thread");
  }
  std::cerr << ": " << result.timings.rounds() << " rounds\n";
  return result;
}

// The lane choice against a 64 x 64 layer-group job: the test's own time
// against the whole job through the host (one layer, one worker), which
// makes the choice once per call; and, as a finer check, the bare row
// kernel on the same group's conversion rows, choosing its width once per
// call as the drivers do, against the same kernel called directly. Each
// timing covers kChoiceCalls calls in a row, which leaves the timer's own
// cost out; the timings alternate over many rounds and each keeps its
// fastest, which other work on the machine can only slow.
ChoiceResult RunChoice(const host::Runtime& runtime, bool quick) {
  std::cerr << "  lane choice" << std::flush;
  constexpr int kChoiceCalls = 100;
  const int rounds = quick ? 20 : 2000;
  ChoiceResult result;
  result.nanoseconds = LaneChoiceNanoseconds(quick ? 10000 : 10000000);
  const RowKernel direct = SixteenLanesUsable() ? BlendRowsSixteenLanes : BlendRowsEightLanes;
  for (const char* input : {"R", "L1"}) {
    const Scene scene = SyntheticScene(input, 64, 1);
    Work work(scene);
    const std::unique_ptr<Contender> job = MakeConvert(runtime, scene, work, 1);
    const std::vector<RowBlend> rows = ConvertRows(scene.canvases[0], work.outputs[0].data());
    double fastest[3] = {INFINITY, INFINITY, INFINITY};
    for (int round = 0; round < rounds; ++round) {
      for (int k = 0; k < 3; ++k) {
        // 0: the kernel that chooses, 1: the kernel called directly, 2: the job.
        const auto once = [&] {
          if (k == 2) {
            job->run();
          } else {
            (k == 0 ? BlendRows : direct)(rows.data(), rows.size());
          }
        };
        work.reset(scene);
        const auto start = std::chrono::steady_clock::now();
        for (int call = 0; call < kChoiceCalls; ++call) once();
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        fastest[k] = std::min(fastest[k], elapsed.count() / kChoiceCalls);
      }
    }
    result.groups.push_back({scene.label, fastest[0], fastest[1], fastest[2]});
  }
  std::cerr << "\n";
  return result;
}

std::string CpuModel() {
  std::ifstream cpuinfo("/proc/cpuinfo");
  for (std::string line; std::getline(cpuinfo, line);) {
    if (line.rfind("model name", 0) == 0) return line.substr(line.find(':') + 2);
  }
  return "unknown CPU";
}

std::string LoadAverage() {
  double load[1] = {NAN};
  getloadavg(load, 1);
  char text[16];
  std::snprintf(text, sizeof text, "%.1f", load[0]);
  return text;
}

std::string Machine(const Options& options) {
  char date[32];
  const std::time_t now = std::time(nullptr);
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M UTC", std::gmtime(&now));
  std::ostringstream out;
  out << "- Machine: " << CpuModel() << ", " << std::thread::hardware_concurrency() << " cores\n"
      << "- Compiler: " << ZINTO_BENCH_COMPILER << "; kernel flags `" << ZINTO_BENCH_KERNEL_FLAGS
      << "`, and for the sixteen-lane form `" << ZINTO_BENCH_SIXTEEN_LANE_FLAGS << "`\n"
      << "- Lane width the library takes here: "
      << (SixteenLanesUsable() ? "sixteen (AVX-512F)" : "eight (no AVX-512F: both forms are the eight-lane one)")
      << "\n"
      << "- Peers: " << PeerVersions() << "\n"
      << "- Run: " << date << (options.label.empty() ? "" : ", tree " + options.label)
      << (options.quick ? ", quick mode" : "") << "; load average at the start " << LoadAverage()
      << " (other work on the machine slows the thread counts that need its idle cores)\n";
  return out.str();
}

std::vector<int> ThreadCounts(bool quick) {
  const int cores = int(std::max(1u, std::thread::hardware_concurrency()));
  std::vector<int> counts;
  for (int n = 1; n < cores && (!quick || n < 2); n *= 2) counts.push_back(n);
  counts.push_back(quick ? std::min(cores, 2) : cores);
  return counts;
}

// A small two-worker run, timed on a fresh pool and again after one run on
// the most workers a run may have: the pool keeps a bounded number of threads
// and wakes only those a run uses, so the second time is about the first.
std::string WakeUpNote(const std::string& library, bool quick) {
  const host::Runtime runtime(library);
  const Pixels layer(64 * 64, 0x80336699u);
  std::vector<Pixels> outputs(4, Pixels(64 * 64, 0xFF000000u));
  host::FlattenJob job(1, false);
  for (Pixels& output : outputs) {
    job.addLayer(layer, {0, 0, 64, 64});
    job.addOutput(output, 64, 64);
  }
  const auto run = [&](int workers) {
    if (!job.run(runtime, {.workers = workers})) throw std::runtime_error("the wake-up job failed");
  };
  const int runs = quick ? 50 : 2000;
  const auto perRun = [&] {
    const auto start = std::chrono::steady_clock::now();
    for (int k = 0; k < runs; ++k) run(2);
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / runs;
  };
  perRun();  // the pool's thread started, the pages touched
  const double fresh = perRun();
  run(host::kMaxWorkers);
  const double after = perRun();
  char text[200];
  std::snprintf(text, sizeof text,
                "Pool wake-up: a two-worker flatten of four 64² outputs takes %.1f µs per run on a fresh pool and "
                "%.1f µs after one run on %d workers.",
                fresh, after, host::kMaxWorkers);
  return text;
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream file(path);
  file << text;
  if (!file) throw std::runtime_error("cannot write " + path);
}

// The tool benchmark's own section of the results (bench/tool/bench.py),
// kept as it is when the kernel benchmark rewrites the rest.
std::string ToolSection(const std::string& path) {
  std::ifstream file(path);
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const size_t begin = text.find("<!-- tool benchmark: begin");
  return begin == std::string::npos ? "" : "\n" + text.substr(begin);
}

int Main(int argc, char** argv) {
  const Options options = Parse(argc, argv);
  InitPeers(argv[0]);
  const host::Runtime library(options.library), eightLanes(options.eightLaneLibrary);
  const Runtimes runtimes{library, eightLanes};
  const Plan plan = options.quick ? Plan{2, 2, 0, 0.001} : Plan{};
  const std::vector<int32_t> sizes = options.quick ? std::vector<int32_t>{64, 256} : std::vector<int32_t>{512, 2048};
  auto wanted = [&](const std::string& label) { return label.find(options.filter) != std::string::npos; };

  Report report;
  report.machine = Machine(options);
  std::cerr << "one core:\n";
  for (const char* input : {"R", "L1", "L0"}) {
    for (int32_t size : sizes) {
      for (int32_t layers : {1, 16}) {
        if (!wanted(SyntheticLabel(input, size, layers))) continue;
        const Scene scene = SyntheticScene(input, size, layers);
        if (scene.input == "L1" && layers == 16)
          report.notes.push_back("Typical layers, " + scene.label + ": " + scene.alphaMix() + ".");
        report.cases.push_back(RunCase(runtimes, scene, plan));
      }
    }
  }
  std::string note;
  const Scene samples = SampleScene(options.samples, note);
  if (!samples.canvases.empty() && wanted(samples.label)) report.cases.push_back(RunCase(runtimes, samples, plan));
  if (!note.empty())
    report.notes.push_back("Sample documents: " + note + (samples.canvases.empty() ? "; S skipped." : ""));

  const std::vector<int> threads = ThreadCounts(options.quick);
  const int32_t outputs = options.quick ? 4 : 16 * threads.back();
  const int32_t side = options.quick ? 128 : 512;
  std::cerr << "scaling:\n";
  for (const char* input : {"R", "L1"}) {
    const std::string label = std::string(input) + ": " + std::to_string(outputs) + " outputs of " +
                              std::to_string(side) + "², one layer each";
    if (wanted(label)) report.scaling.push_back(RunScaling(runtimes, input, label, side, outputs, threads, plan));
  }

  report.notes.push_back(WakeUpNote(options.library, options.quick));
  std::cerr << report.notes.back() << "\n";
  if (wanted("lane choice")) report.choice = RunChoice(runtimes.library, options.quick);

  std::cout << report.machine << "\n" << OneCoreTables(report) << ScalingTables(report) << ChoiceTable(report);
  if (!options.results.empty()) WriteFile(options.results, ResultsMarkdown(report, options.chart) + ToolSection(options.results));
  if (!options.csv.empty()) WriteFile(options.csv, Csv(report));
  return 0;
}

}  // namespace
}  // namespace zinto::bench

int main(int argc, char** argv) {
  try {
    return zinto::bench::Main(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "zinto_bench: " << e.what() << "\n";
    return 1;
  }
}
