// ProgressBar: a bar on standard error, when it is a terminal, for work that goes on past a second.
#pragma once

#include <chrono>
#include <string>

#include "quilloran/quilloran.h"

namespace qln::cli {

// Drawn at the terminal's cursor, which it leaves where it was, so that the
// line the codec has begun stays as it is; erased when the work reaches 1,
// on finish() and when the bar ends. Nothing at all is written unless
// standard error is a terminal that takes cursor controls, and nothing
// during the first second, counted from the bar's construction (less when
// the environment's QLN_PROGRESS_DELAY_MS says so, for tests).
class ProgressBar {
 public:
  // `shown` false: the bar never draws (its hook still takes the calls).
  ProgressBar(const char* label, bool shown);
  ~ProgressBar();
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  // The fraction of the work done, 0 to 1. Calls must not overlap.
  void update(double fraction);
  // Erases the bar if it is drawn; later updates may draw it again.
  void finish();
  // The word after the bar, for the next stretch of the work.
  void relabel(const char* label) { label_ = label; }

  // update() as a hook for the codec, mapping its 0..1 onto first..last of
  // this bar (for work in several stretches).
  quilloran::ProgressCallback hook(double first = 0.0, double last = 1.0);

  // Whether standard error is a terminal a bar can be drawn on.
  static bool terminal_takes_bar();

 private:
  void draw(int percent);

  std::string label_;
  bool shown_;
  std::chrono::milliseconds quiet_start_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_draw_;
  bool drawn_ = false;
  int drawn_percent_ = -1;
};

}  // namespace qln::cli
