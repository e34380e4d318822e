// WorkerTeam: rounds that follow at once and after a pause, and where its threads start and run.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <pthread.h>
#include <sched.h>
#endif

#include "kernels/parallel_for.h"
#include "kernels/worker_team.h"

namespace qln::test {
namespace {

// Many rounds, back to back (a woken thread still polling) and with pauses
// longer than it polls (one asleep): each round's pieces are all done once,
// by the caller or the team, and what the team wrote is seen by the caller
// as soon as run() returns.
TEST(WorkerTeam, EveryRoundDoesEachPieceOnceWhetherItsThreadsPollOrSleep) {
  constexpr int kPieces = 64;
  WorkerTeam team(3);
  ASSERT_GE(team.size(), 1);
  for (const auto pause : {std::chrono::microseconds(0), std::chrono::microseconds(300)}) {
    std::vector<int> done(kPieces, 0);
    for (int round = 1; round <= 200; ++round) {
      std::atomic<int> next{0};
      team.run([&](int) {
        for (int i = next.fetch_add(1); i < kPieces; i = next.fetch_add(1)) ++done[i];
      });
      for (int i = 0; i < kPieces; ++i) ASSERT_EQ(done[i], round) << "piece " << i;
      if (pause.count() > 0) std::this_thread::sleep_for(pause);
    }
  }
}

#if defined(__linux__)
bool same_mask(const cpu_set_t& a, const cpu_set_t& b) { return CPU_EQUAL(&a, &b) != 0; }

// A thread is sent elsewhere only for its start: once running, the team's
// and parallel_for's threads may use every processor the process may. Each
// call waits for all `expected` calls to be under way, so that every thread
// is checked.
TEST(WorkerTeam, ThreadsRunWithTheWholeAffinityMaskOfTheProcess) {
  cpu_set_t process;
  ASSERT_EQ(sched_getaffinity(0, sizeof process, &process), 0);
  std::atomic<int> narrowed{0};
  std::atomic<int> calls{0};
  const auto check_this_thread = [&](int expected) {
    cpu_set_t mine;
    CPU_ZERO(&mine);
    if (pthread_getaffinity_np(pthread_self(), sizeof mine, &mine) != 0 ||
        !same_mask(mine, process)) {
      ++narrowed;
    }
    ++calls;
    while (calls.load() < expected) std::this_thread::yield();
  };
  {
    WorkerTeam team(4);
    team.run([&](int) { check_this_thread(team.size()); });
    EXPECT_EQ(calls.load(), team.size());
  }
  calls = 0;
  parallel_for(4, 4, [&](int, int) { check_this_thread(4); });
  EXPECT_EQ(calls.load(), 4);
  EXPECT_EQ(narrowed.load(), 0);
}
#endif

}  // namespace
}  // namespace qln::test
