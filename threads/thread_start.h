// start_elsewhere: a thread just started is sent to another of the process's processors at once.
#pragma once

#include <thread>

#if defined(__linux__)
#include <pthread.h>
#include <sched.h>
#endif

namespace qln {

// Linux queues a new thread on the processor of the thread that started it,
// and while that one keeps working the newcomer waits there until the
// system next balances its queues: a millisecond or several, a whole short
// job. Confining it for a moment to the process's other processors moves it
// off the busy one before it first runs; it is given the whole mask back at
// once, and since it already stands on one of its processors it stays there.
// Nothing is done where the system cannot tell the processors or there is
// no other one.
inline void start_elsewhere(std::thread& thread) {
#if defined(__linux__)
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0 || CPU_COUNT(&allowed) < 2) return;
  const int here = sched_getcpu();
  if (here < 0 || here >= CPU_SETSIZE || !CPU_ISSET(here, &allowed)) return;
  cpu_set_t others = allowed;
  CPU_CLR(here, &others);
  if (pthread_setaffinity_np(thread.native_handle(), sizeof others, &others) == 0) {
    pthread_setaffinity_np(thread.native_handle(), sizeof allowed, &allowed);
  }
#else
  (void)thread;
#endif
}

}  // namespace qln
