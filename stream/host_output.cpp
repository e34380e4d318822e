// Host output: the per-thread redirection of the codec's progress lines and warnings.
#include "stream/host_output.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

namespace qln {
namespace {

// Borrowed, not owned: the HostOutput must outlive the scope that installed it. Null selects
// standard output.
thread_local const HostOutput* t_host_output = nullptr;

}  // namespace

ScopedHostOutput::ScopedHostOutput(const HostOutput* output) : previous_(t_host_output) {
  t_host_output = output;
}

// Puts back the pointer saved at construction, so nested scopes must end in reverse order and on
// the thread that opened them.
ScopedHostOutput::~ScopedHostOutput() { t_host_output = previous_; }

const HostOutput* current_host_output() { return t_host_output; }

void print_progress(const char* text) {
  if (t_host_output != nullptr) {
    if (t_host_output->progress) t_host_output->progress(text);
    return;
  }
  std::fputs(text, stdout);
  std::fflush(stdout);
}

void print_progress_format(const char* format, ...) {
  std::va_list arguments;
  va_start(arguments, format);
  std::va_list again;
  // The measuring pass uses up `arguments`, so the pass that writes the text needs its own copy.
  va_copy(again, arguments);
  const int length = std::vsnprintf(nullptr, 0, format, arguments);
  va_end(arguments);
  if (length >= 0) {
    // One extra char holds the terminating null.
    std::vector<char> text(static_cast<std::size_t>(length) + 1);
    std::vsnprintf(text.data(), text.size(), format, again);
    print_progress(text.data());
  }
  va_end(again);
}

}  // namespace qln
