#include "progress.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace psdcomp {

ProgressBar::ProgressBar(std::string label) : label_(std::move(label)), terminal_(isatty(STDERR_FILENO) == 1) {}

ProgressBar::~ProgressBar() {
  if (drawn_) std::fputs("\r\033[K", stderr);
}

void ProgressBar::update(double fraction) {
  using namespace std::chrono_literals;
  done_ = std::clamp(fraction, done_, 1.0);
  const Clock::time_point now = Clock::now();
  if (!terminal_ || now - start_ < 300ms || now - lastDrawn_ < 50ms) return;
  lastDrawn_ = now;
  drawn_ = true;
  constexpr int kWidth = 30;
  const int filled = static_cast<int>(done_ * kWidth);
  std::fprintf(stderr, "\r%s [%.*s%*s] %3d%%", label_.c_str(), filled, "##############################",
               kWidth - filled, "", static_cast<int>(done_ * 100));
  std::fflush(stderr);
}

std::function<void(double)> ProgressBar::callback() {
  if (!terminal_) return {};
  return [this](double fraction) { update(fraction); };
}

}  // namespace psdcomp
