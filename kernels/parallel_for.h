// parallel_for: independent jobs shared by a few threads; a job's exception reaches the caller.
#pragma once

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "threads/processors.h"
#include "threads/thread_start.h"

namespace qln {

// Threads for a setting of 0 (one per core this process may use) or more.
inline int thread_count(int setting) {
  if (setting > 0) return setting;
  return usable_processors();
}

// The workers parallel_for numbers for `count` jobs on `threads` threads:
// at least one, never more than there are jobs.
inline int worker_count(int count, int threads) { return std::max(1, std::min(threads, count)); }

// Calls job(i, worker) for every i below count, in increasing order of i as
// the workers take them, on worker_count(count, threads) workers numbered
// from 0; worker 0 is the calling thread. A thread that cannot be started
// leaves its share to the others. When a job throws, no worker takes another
// job, and once every worker has stopped the first exception caught is
// rethrown here; the jobs not taken by then never run.
template <class Job>
void parallel_for(int count, int threads, Job&& job) {
  const int workers = worker_count(count, threads);
  std::atomic<int> next{0};
  std::mutex failure_mutex;
  std::exception_ptr failure;
  const auto work = [&](int worker) {
    try {
      for (int i = next.fetch_add(1); i < count; i = next.fetch_add(1)) job(i, worker);
    } catch (...) {
      next.store(count);
      const std::lock_guard<std::mutex> lock(failure_mutex);
      if (!failure) failure = std::current_exception();
    }
  };
  {
    std::vector<std::thread> pool;
    try {
      pool.reserve(static_cast<std::size_t>(workers - 1));
      for (int w = 1; w < workers; ++w) {
        pool.emplace_back(work, w);
        start_elsewhere(pool.back());
      }
    } catch (const std::system_error&) {
    } catch (const std::bad_alloc&) {
    }
    work(0);
    for (std::thread& thread : pool) thread.join();
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace qln
