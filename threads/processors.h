// The processors this process may run on: what a thread setting of 0 (one
// thread per core) counts.
#pragma once

#include <algorithm>
#include <thread>

#if defined(__linux__)
#include <sched.h>
#endif

namespace qln {

// The processors of this process's affinity mask where the system tells
// (a process confined to two of many cores gets two threads), otherwise
// every processor the machine has; at least one.
inline int usable_processors() {
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return count;
  }
#endif
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

}  // namespace qln
