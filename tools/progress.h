// Progress on standard error: one bar over a whole run. It is drawn only
// when standard error is a terminal and the work has already taken more than
// a moment, and it is erased when the work is done.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>

namespace psdcomp {

// Where a bar is drawn: standard error, when it is a terminal, after 300 ms
// of work and at most every 50 ms.
struct ProgressOutput {
  std::FILE* stream = stderr;
  bool terminal = false;
  std::chrono::milliseconds delay{300}, interval{50};

  static ProgressOutput StandardError();
};

class ProgressBar {
 public:
  explicit ProgressBar(std::string label, ProgressOutput output = ProgressOutput::StandardError());
  ~ProgressBar();
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  // Tells the bar how far the work is, 0 to 1; it never moves back.
  void update(double fraction);
  bool terminal() const { return output_.terminal; }

 private:
  using Clock = std::chrono::steady_clock;
  std::string label_;
  ProgressOutput output_;
  bool drawn_ = false;
  double done_ = 0;
  Clock::time_point start_ = Clock::now(), lastDrawn_{};
};

// The stages of a run (decoding, compositing, encoding) on one bar, each
// weighted by the pixels it handles.
class RunProgress {
 public:
  enum Stage { kDecode, kComposite, kEncode };

  explicit RunProgress(std::string label, ProgressOutput output = ProgressOutput::StandardError())
      : bar_(std::move(label), output) {}

  // The pixels each stage handles; may be given again with better figures.
  void plan(int64_t decode, int64_t composite, int64_t encode);

  // A callback telling how far one stage is, 0 to 1, from any thread; an
  // empty one when no bar is ever drawn.
  std::function<void(double)> stage(Stage stage);

 private:
  std::mutex mutex_;
  ProgressBar bar_;
  std::array<double, 3> weights_{1, 1, 1}, done_{};
};

}  // namespace psdcomp
