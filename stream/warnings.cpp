// Warning hook: forwards warnings to the calling thread's host, the installed sink or standard error.
#include "stream/warnings.h"

#include <cstdio>

#include "stream/host_output.h"

namespace qln {
namespace {

void write_to_stderr(const char* text) {
  std::fprintf(stderr, "%s\n", text);
  std::fflush(stderr);
}

WarningSink g_sink = write_to_stderr;

}  // namespace

void set_warning_sink(WarningSink sink) { g_sink = sink != nullptr ? sink : write_to_stderr; }

void show_warning(const char* text, StatusCode code) {
  if (const HostOutput* host = current_host_output()) {
    if (host->warning) host->warning(text, code);
    return;
  }
  g_sink(text);
}

}  // namespace qln
