// Warning hook: forwards warnings to the installed sink or to standard error.
#include "stream/warnings.h"

#include <cstdio>

namespace qln {
namespace {

void write_to_stderr(const char* text) {
  std::fprintf(stderr, "%s\n", text);
  std::fflush(stderr);
}

WarningSink g_sink = write_to_stderr;

}  // namespace

void set_warning_sink(WarningSink sink) { g_sink = sink != nullptr ? sink : write_to_stderr; }

void show_warning(const char* text) { g_sink(text); }

}  // namespace qln
