// What the codec's fuzz targets share: the codec kept quiet, and a failed check ending the run.
#pragma once

#include <cstdio>
#include <cstdlib>

#include "stream/warnings.h"

namespace qln::fuzzing {

inline void ignore_warning(const Status&) {}

// The codec prints progress lines and warnings; the fuzzer's own reports go
// to standard error.
inline void silence_codec() {
  if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
  set_warning_sink(ignore_warning);
}

// A check the codec failed: said on standard error, then the run ends with
// the input kept by the fuzzer.
[[noreturn]] inline void fail(const char* target, const char* what) {
  std::fprintf(stderr, "%s: %s\n", target, what);
  std::abort();
}

}  // namespace qln::fuzzing
