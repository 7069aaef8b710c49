/*
 * Times contenders against each other and reduces the timings to medians. RunInterleaved first
 * sizes each contender's repeats with one warm-up, then appends one mean per round to the list
 * under its key. Those keys must differ, or two contenders would mix their entries in one list.
 * The ratio and mpix methods read the lists afterwards.
 */
#include "bench/harness.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace zinto::bench {
namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Total seconds of `reps` timed runs, each after an untimed reset.
double Time(Contender& contender, int reps) {
  Clock::duration total{};
  for (int i = 0; i < reps; ++i) {
    contender.reset();
    const auto start = Clock::now();
    contender.run();
    total += Clock::now() - start;
  }
  return Seconds(total);
}

}  // namespace

double Median(std::vector<double> values) {
  if (values.empty()) return NAN;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  // An even count averages the middle two: 1, 2, 4, 10 gives 3.
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double Timings::ratio(const std::string& a, const std::string& of) const {
  if (!has(a) || !has(of)) return NAN;
  const auto& ta = seconds.at(a);
  const auto& tb = seconds.at(of);
  std::vector<double> ratios;
  // Index r must mean the same round in both lists.
  for (size_t r = 0; r < ta.size(); ++r) ratios.push_back(tb[r] / ta[r]);
  return Median(ratios);
}

double Timings::mpix(const std::string& a, double pixels) const {
  if (!has(a)) return NAN;
  std::vector<double> rates;
  for (double t : seconds.at(a)) rates.push_back(pixels / t / 1e6);
  return Median(rates);
}

Timings RunInterleaved(const std::vector<Contender*>& contenders, const Plan& plan) {
  std::vector<int> reps;
  for (Contender* c : contenders) {
    const double once = Time(*c, 1);
    // A 0.003 s warm-up against 0.02 s gives 7 repeats; the 1e-9 guards against dividing by a zero
    // reading.
    reps.push_back(int(std::clamp(std::ceil(plan.minRunSeconds / std::max(once, 1e-9)), 1.0, 1000.0)));
  }
  Timings timings;
  const auto start = Clock::now();
  for (int round = 0; round < plan.maxRounds; ++round) {
    // Checked only between rounds, so the lists stay equally long.
    if (round >= plan.minRounds && Seconds(Clock::now() - start) > plan.budgetSeconds) break;
    for (size_t k = 0; k < contenders.size(); ++k) {
      const size_t i = (round + k) % contenders.size();
      timings.seconds[contenders[i]->key].push_back(Time(*contenders[i], reps[i]) / reps[i]);
    }
  }
  return timings;
}

}  // namespace zinto::bench
