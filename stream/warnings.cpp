// Warning hook: forwards warnings to the calling thread's host or the installed sink.
#include "stream/warnings.h"

#include "stream/host_output.h"

namespace qln {
namespace {

WarningSink g_sink = nullptr;

}  // namespace

void set_warning_sink(WarningSink sink) { g_sink = sink; }

void show_warning(const Status& status) {
  if (const HostOutput* host = current_host_output()) {
    if (host->warning) host->warning(status);
    return;
  }
  if (g_sink != nullptr) g_sink(status);
}

}  // namespace qln
