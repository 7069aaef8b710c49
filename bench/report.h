// The benchmark's tables: throughput and ratios on one core, the job frame's
// cost, the bar, scaling over threads and the cost of the lane
// choice; as Markdown and as CSV.
#pragma once

#include <optional>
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

// The lane choice: its mean time alone, and per 64 x 64 group the seconds
// of one call of the bare kernel that chooses its width and of the same
// kernel called directly.
struct ChoiceResult {
  double nanoseconds = 0;
  struct Group {
    std::string label;
    double choosing = 0, direct = 0;  // the bare row kernel, seconds a call
    double job = 0;                   // the whole group job through the host
  };
  std::vector<Group> groups;
};

struct Report {
  std::string machine;  // Markdown lines about the machine and the run
  std::vector<std::string> notes;
  std::vector<CaseResult> cases;
  std::vector<ScalingResult> scaling;
  std::optional<ChoiceResult> choice;
};

std::string ScalingKey(const std::string& contender, int threads);

// The one-core tables and the bar, for the terminal and for RESULTS.md.
std::string OneCoreTables(const Report& report);
std::string ScalingTables(const Report& report);
std::string ChoiceTable(const Report& report);
std::string ResultsMarkdown(const Report& report, const std::string& chartFile);
// One line per case (or thread count) and contender, for the chart.
std::string Csv(const Report& report);

}  // namespace zinto::bench
