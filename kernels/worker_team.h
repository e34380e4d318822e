// WorkerTeam: a few threads started once and kept for many rounds of short jobs; a job's exception
// reaches the caller.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "kernels/simd.h"
#include "threads/thread_start.h"

#if QLN_HAVE_SSE2
#include <emmintrin.h>
#endif

namespace qln {

// run(job) opens a round: job(worker) is called by the calling thread
// (worker 0) and by each thread of the team that wakes while the round is
// open, each with its own number below size(); run() returns once the
// caller's call has returned and every call begun has returned. A job
// therefore shares its work out itself (an atomic counter of pieces, say),
// and the caller does what late threads do not take: rounds that follow one
// another, as iterations do, start no thread and never wait for a thread
// the system has not yet run. A thread that cannot be started leaves the
// team smaller. When a call throws, the first exception caught is rethrown
// by run() once the round is over.
class WorkerTeam {
 public:
  explicit WorkerTeam(int workers) {
    try {
      threads_.reserve(static_cast<std::size_t>(workers > 1 ? workers - 1 : 0));
      for (int w = 1; w < workers; ++w) {
        threads_.emplace_back([this, w] { serve(w); });
        start_elsewhere(threads_.back());
      }
    } catch (const std::system_error&) {
    } catch (const std::bad_alloc&) {
    }
  }

  ~WorkerTeam() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
      announced_.fetch_add(1, std::memory_order_release);
    }
    started_.notify_all();
    for (std::thread& thread : threads_) thread.join();
  }

  WorkerTeam(const WorkerTeam&) = delete;
  WorkerTeam& operator=(const WorkerTeam&) = delete;

  int size() const { return static_cast<int>(threads_.size()) + 1; }

  void run(const std::function<void(int)>& job) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      job_ = &job;
      failure_ = nullptr;
      open_ = true;
      ++round_;
      announced_.store(round_, std::memory_order_release);
    }
    started_.notify_all();
    call(job, 0);
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      open_ = false;
    }
    spin_until([this] { return inside_.load(std::memory_order_acquire) == 0; });
    std::unique_lock<std::mutex> lock(mutex_);
    finished_.wait(lock, [this] { return inside_ == 0; });
    job_ = nullptr;
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  void call(const std::function<void(int)>& job, int worker) {
    try {
      job(worker);
    } catch (...) {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (!failure_) failure_ = std::current_exception();
    }
  }

  // Polls done() for up to kSpin before the caller blocks: waking a thread
  // that sleeps costs some 25 us here, a good part of a short round, and
  // rounds follow one another closely.
  template <class Done>
  static void spin_until(Done done) {
    const auto until = std::chrono::steady_clock::now() + kSpin;
    for (unsigned polls = 1; !done(); ++polls) {
      if (polls % 64 == 0 && std::chrono::steady_clock::now() >= until) return;
#if QLN_HAVE_SSE2
      _mm_pause();
#endif
    }
  }

  void serve(int worker) {
    unsigned long seen = 0;
    for (;;) {
      const std::function<void(int)>* job = nullptr;
      spin_until([&] { return announced_.load(std::memory_order_acquire) != seen; });
      {
        std::unique_lock<std::mutex> lock(mutex_);
        started_.wait(lock, [&] { return stopping_ || (open_ && round_ != seen); });
        if (stopping_) return;
        seen = round_;
        job = job_;
        ++inside_;
      }
      call(*job, worker);
      bool last = false;
      {
        const std::lock_guard<std::mutex> lock(mutex_);
        last = --inside_ == 0 && !open_;
      }
      if (last) finished_.notify_one();
    }
  }

  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable started_;
  std::condition_variable finished_;
  const std::function<void(int)>* job_ = nullptr;
  unsigned long round_ = 0;
  static constexpr std::chrono::microseconds kSpin{50};
  // The last round opened, for threads that poll before they sleep; also
  // moved on when the team stops.
  std::atomic<unsigned long> announced_{0};
  // Calls of the round's job under way on the team's threads; changed under
  // the mutex, read without it by a caller that polls.
  std::atomic<int> inside_{0};
  bool open_ = false;  // whether a waking thread may still call the job
  bool stopping_ = false;
  std::exception_ptr failure_;
};

}  // namespace qln
