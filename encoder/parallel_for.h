// parallel_for: a count of independent jobs shared by a few threads.
#pragma once

#include <algorithm>
#include <atomic>
#include <functional>
#include <system_error>
#include <thread>
#include <vector>

namespace qln {

// Threads for a setting of 0 (one per core) or more.
inline int thread_count(int setting) {
  if (setting > 0) return setting;
  return std::max(1u, std::thread::hardware_concurrency());
}

// Calls job(i, worker) for every i below count, on at most `threads`
// workers numbered from 0; worker 0 is the calling thread. A thread that
// cannot be started leaves its share to the others. The jobs must not throw.
template <class Job>
void parallel_for(int count, int threads, Job&& job) {
  const int workers = std::max(1, std::min(threads, count));
  std::atomic<int> next{0};
  const auto work = [&](int worker) {
    for (int i = next.fetch_add(1); i < count; i = next.fetch_add(1)) job(i, worker);
  };
  std::vector<std::thread> pool;
  try {
    pool.reserve(static_cast<std::size_t>(workers));
    for (int w = 1; w < workers; ++w) pool.emplace_back(work, w);
  } catch (const std::system_error&) {
  } catch (const std::bad_alloc&) {
  }
  work(0);
  for (std::thread& thread : pool) thread.join();
}

}  // namespace qln
