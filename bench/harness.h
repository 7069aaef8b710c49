// Interleaved timing: every round runs every contender once, in an order that
// rotates by one each round, so that drifts of the machine's speed fall on
// all of them alike; ratios are taken within a round, then their median.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "bench/contenders.h"

namespace zinto::bench {

struct Plan {
  int minRounds = 5;
  int maxRounds = 15;
  double budgetSeconds = 10.0;  // stop after minRounds once this much has passed
  double minRunSeconds = 0.02;  // a contender faster than this repeats within a round
};

// Seconds per run of each contender (by key), one entry per round.
struct Timings {
  std::map<std::string, std::vector<double>> seconds;
  int rounds() const { return seconds.empty() ? 0 : int(seconds.begin()->second.size()); }
  bool has(const std::string& key) const { return seconds.count(key) != 0; }
  // Median over rounds of time(of) / time(a): how many times faster `a` ran
  // than `of` in the same round.
  double ratio(const std::string& a, const std::string& of) const;
  // Median over rounds of pixels / time(a), in millions a second.
  double mpix(const std::string& a, double pixels) const;
};

// A warm-up run of each contender sets its repeats per round; a repeated
// contender's time is the mean of its repeats, each after an untimed reset.
Timings RunInterleaved(const std::vector<Contender*>& contenders, const Plan& plan);

double Median(std::vector<double> values);

}  // namespace zinto::bench
