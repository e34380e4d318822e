// Host output: where the codec's progress lines and warnings go, standard output and the warning sink unless the calling thread's host takes them.
#pragma once

#include <functional>

#include "stream/warnings.h"

namespace qln {

// What one thread's host does with the codec's lines and warnings. An
// empty function drops them.
struct HostOutput {
  std::function<void(const char* text)> progress;  // progress and statistics lines
  // The warnings show_warning reports.
  std::function<void(const Status& status)> warning;
};

// While alive, the codec's lines and warnings from this thread go to `output` instead of
// standard output and the installed warning sink. Other threads are not
// affected, so several callers may run the codec at once. Scopes nest.
class ScopedHostOutput {
 public:
  explicit ScopedHostOutput(const HostOutput* output);
  ~ScopedHostOutput();
  ScopedHostOutput(const ScopedHostOutput&) = delete;
  ScopedHostOutput& operator=(const ScopedHostOutput&) = delete;

 private:
  const HostOutput* previous_;
};

// This thread's host output, or null when lines and warnings go to their defaults.
const HostOutput* current_host_output();

// A progress line as the codec prints it: written to standard output and
// flushed, or given to this thread's host.
void print_progress(const char* text);

// The same with printf formatting.
#if defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
void print_progress_format(const char* format, ...);

}  // namespace qln
