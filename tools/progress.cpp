/*
 * Draws one text bar that is rewritten in place with a carriage return, and folds the fractions of
 * several stages into the figure it shows. The bar has no lock of its own: the mutex in
 * RunProgress guards it along with the stage figures.
 */
#include "progress.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace psdcomp {

ProgressOutput ProgressOutput::StandardError() { return {.stream = stderr, .terminal = isatty(STDERR_FILENO) == 1}; }

ProgressBar::ProgressBar(std::string label, ProgressOutput output) : label_(std::move(label)), output_(output) {}

ProgressBar::~ProgressBar() {
  if (drawn_) std::fputs("\r\033[K", output_.stream);
}

void ProgressBar::update(double fraction) {
  // The old figure is the lower bound, so a smaller report leaves the bar where it is.
  done_ = std::clamp(fraction, done_, 1.0);
  const Clock::time_point now = Clock::now();
  if (!output_.terminal || now - start_ < output_.delay || (drawn_ && now - lastDrawn_ < output_.interval)) return;
  lastDrawn_ = now;
  drawn_ = true;
  constexpr int kWidth = 30;
  const int filled = static_cast<int>(done_ * kWidth);
  std::fprintf(output_.stream, "\r%s [%.*s%*s] %3d%%", label_.c_str(), filled, "##############################",
               kWidth - filled, "", static_cast<int>(done_ * 100));
  std::fflush(output_.stream);
}

void RunProgress::plan(int64_t decode, int64_t composite, int64_t encode) {
  const std::lock_guard lock(mutex_);
  weights_ = {static_cast<double>(std::max<int64_t>(decode, 1)), static_cast<double>(std::max<int64_t>(composite, 1)),
              static_cast<double>(std::max<int64_t>(encode, 1))};
}

std::function<void(double)> RunProgress::stage(Stage stage) {
  if (!bar_.terminal()) return {};
  return [this, stage](double fraction) {
    const std::lock_guard lock(mutex_);
    done_[stage] = std::clamp(fraction, done_[stage], 1.0);
    double done = 0, total = 0;
    // With weights 1, 1, 2 and stages at 1, 0.5, 0 the bar shows 1.5 / 4, or 37%. Weights of at
    // least 1 keep the total above zero.
    for (size_t s = 0; s < weights_.size(); ++s) done += done_[s] * weights_[s], total += weights_[s];
    bar_.update(done / total);
  };
}

}  // namespace psdcomp
