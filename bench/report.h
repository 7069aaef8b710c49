// The benchmark's tables: throughput and ratios on one core, the job frame's
// cost, the bar, and scaling over threads; as Markdown and as CSV.
#pragma once

#include <string>
#include <vector>

#include "bench/harness.h"

namespace zinto::bench {

struct CaseResult {
  std::string input, label;
  int32_t size = 0, layers = 0;
  double pixels = 0;  // layer pixels blended per run
  Timings timings;
};

// Keys in `timings` are "<contender>@<threads>" for contenders flatten,
// convert and floor.
struct ScalingResult {
  std::string input, label;
  double pixels = 0;
  std::vector<int> threads;
  Timings timings;
};

struct Report {
  std::string machine;  // Markdown lines about the machine and the run
  std::vector<std::string> notes;
  std::vector<CaseResult> cases;
  std::vector<ScalingResult> scaling;
};

std::string ScalingKey(const std::string& contender, int threads);

// The one-core tables and the bar, for the terminal and for RESULTS.md.
std::string OneCoreTables(const Report& report);
std::string ScalingTables(const Report& report);
std::string ResultsMarkdown(const Report& report, const std::string& chartFile);
// One line per case (or thread count) and contender, for the chart.
std::string Csv(const Report& report);

}  // namespace zinto::bench
