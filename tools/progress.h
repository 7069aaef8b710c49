// A progress bar on standard error. It is drawn only when standard error is
// a terminal and the work has already taken more than a moment, and it is
// erased when the work is done.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace psdcomp {

class ProgressBar {
 public:
  explicit ProgressBar(std::string label);
  ~ProgressBar();
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  // Tells the bar how far the work is, 0 to 1; it never moves back.
  void update(double fraction);

  // update() as a callback, or an empty one when no bar is ever drawn.
  std::function<void(double)> callback();

 private:
  using Clock = std::chrono::steady_clock;
  std::string label_;
  bool terminal_;
  bool drawn_ = false;
  double done_ = 0;
  Clock::time_point start_ = Clock::now(), lastDrawn_{};
};

}  // namespace psdcomp
