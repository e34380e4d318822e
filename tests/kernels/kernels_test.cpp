// The kernels every search and decoder shares: the exact dot product in its
// portable, SSE2 and AVX2 versions, and the thread helper.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#endif

#include "kernels/block_dot.h"
#include "kernels/block_dot_avx2.h"
#include "kernels/dot_product.h"
#include "kernels/parallel_for.h"

namespace qln::test {
namespace {

// Every version of the dot product against a plain 64-bit sum taken last to
// first, on lengths around the vector widths and the old chunk sizes (8192,
// 16384), odd lengths, vectors not aligned to 16 bytes, and values up to the
// int16 extremes, where pairs of products leave 32 bits.
TEST(DotProduct, PortableAndSse2AreExactForEveryInt16) {
  struct Case {
    const char* name;
    std::vector<int> lengths;
    int low_a, high_a, low_b, high_b;  // values drawn uniformly
  };
  const std::vector<int> short_lengths = {0, 1, 2, 7, 8, 9, 15, 16, 17, 31, 33, 63, 64, 65, 255};
  const std::vector<int> long_lengths = {1023, 8191, 8192, 8193, 16383, 16384, 16385, 65537};
  const std::vector<Case> cases = {
      {"pixels by group sums", long_lengths, 0, 255, 0, 1020},
      {"centred range by group sums", short_lengths, -16320, 16320, 0, 1020},
      {"coarse copies", long_lengths, 0, 1020, 0, 1020},
      {"largest positive products", long_lengths, -32768, -32768, -32768, -32768},
      {"largest negative products", long_lengths, -32768, -32768, 32767, 32767},
      {"extremes at random", short_lengths, -32768, -32767, -32768, 32767},
      {"full range", long_lengths, -32768, 32767, -32768, 32767},
  };
  std::mt19937 random(2024);
  for (const Case& c : cases) {
    for (const int length : c.lengths) {
      for (const int misalign : {0, 1}) {
        SCOPED_TRACE(testing::Message()
                     << c.name << ", length " << length << ", offset " << misalign);
        std::uniform_int_distribution<int> draw_a(c.low_a, c.high_a);
        std::uniform_int_distribution<int> draw_b(c.low_b, c.high_b);
        std::vector<std::int16_t> a(static_cast<std::size_t>(length + misalign));
        std::vector<std::int16_t> b(a.size());
        for (std::size_t i = 0; i < a.size(); ++i) {
          a[i] = static_cast<std::int16_t>(draw_a(random));
          b[i] = static_cast<std::int16_t>(draw_b(random));
        }
        const std::int16_t* first_a = a.data() + misalign;
        const std::int16_t* first_b = b.data() + misalign;
        std::int64_t expected = 0;
        for (int i = length - 1; i >= 0; --i) {
          expected += static_cast<std::int64_t>(first_a[i]) * static_cast<std::int64_t>(first_b[i]);
        }
        EXPECT_EQ(dot_product_portable(first_a, first_b, length), expected);
#if QLN_DOT_PRODUCT_SSE2
        EXPECT_EQ(dot_product_sse2(first_a, first_b, length), expected);
#endif
        EXPECT_EQ(dot_product(first_a, first_b, length), expected);
      }
    }
  }
}

// Thrown by a job, to be recognised where it arrives.
struct JobFailure {
  int index;
  int worker;
};

// The block-by-window product in both versions against a plain sum, for
// every block shape the format-2 search uses (sides 1 to 64, odd heights
// for the two-rows-at-a-time path of width 4), windows at odd offsets and
// strides, and grey levels at random and at 255 everywhere (the largest
// total: 4096 * 255 * 255).
TEST(BlockDot, PortableAndSse2AgreeForEveryBlockShape) {
  std::mt19937 random(77);
  std::uniform_int_distribution<int> grey(0, 255);
  const int stride = 131;
  std::vector<std::int16_t> picture(static_cast<std::size_t>(stride) * 80);
  std::vector<std::int16_t> block(64 * 64);
  for (const bool brightest : {false, true}) {
    for (std::int16_t& v : picture) v = static_cast<std::int16_t>(brightest ? 255 : grey(random));
    for (std::int16_t& v : block) v = static_cast<std::int16_t>(brightest ? 255 : grey(random));
    for (const int width : {1, 2, 4, 8, 16, 32, 64}) {
      for (const int height : {1, 2, 3, 4, 5, 8, 16, 32, 64}) {
        const std::int16_t* window = picture.data() + 3 * stride + 5;
        std::int64_t expected = 0;
        for (int r = 0; r < height; ++r) {
          for (int c = 0; c < width; ++c) expected += block[r * width + c] * window[r * stride + c];
        }
        SCOPED_TRACE(testing::Message() << width << " x " << height << (brightest ? " at 255" : ""));
        EXPECT_EQ(block_dot_portable(block.data(), width, height, window, stride), expected);
#if QLN_BLOCK_DOT_SSE2
        EXPECT_EQ(block_dot_sse2(block.data(), width, height, window, stride), expected);
#endif
      }
    }
  }
}

// Rows of products, windows side by side, in both versions against the
// one-window product: counts below, at and past a multiple of 8, and reads
// that may run to the row's end exactly, so that the eight-wide path and the
// window-by-window tail both take part (the windows' last read ends at the
// row's end when readable = count - 1 + width).
TEST(BlockDot, RowsOfWindowsAgreeWithOneWindowAtATime) {
  std::mt19937 random(78);
  std::uniform_int_distribution<int> grey(0, 255);
  const int stride = 97;
  std::vector<std::int16_t> picture(static_cast<std::size_t>(stride) * 40);
  for (std::int16_t& v : picture) v = static_cast<std::int16_t>(grey(random));
  std::vector<std::int16_t> block(8 * 16);
  for (std::int16_t& v : block) v = static_cast<std::int16_t>(grey(random));
  for (const int width : {1, 2, 4, 8}) {
    for (const int height : {1, 2, 4, 8, 16}) {
      for (const int count : {1, 7, 8, 9, 17, 49}) {
        for (const int slack : {0, 3, 16}) {
          const std::int16_t* window = picture.data() + 2 * stride + 1;
          const std::ptrdiff_t readable = count - 1 + width + slack;
          std::vector<std::int32_t> expected(static_cast<std::size_t>(count));
          for (int k = 0; k < count; ++k) {
            expected[static_cast<std::size_t>(k)] =
                block_dot_portable(block.data(), width, height, window + k, stride);
          }
          SCOPED_TRACE(testing::Message() << width << " x " << height << ", " << count
                                          << " windows, " << slack << " to spare");
          std::vector<std::int32_t> out((static_cast<std::size_t>(count) + 7) / 8 * 8, -1);
          block_dot_row_portable(block.data(), width, height, window, stride, count, out.data());
          EXPECT_EQ(std::vector<std::int32_t>(out.begin(), out.begin() + count), expected);
#if QLN_BLOCK_DOT_SSE2
          std::fill(out.begin(), out.end(), -1);
          block_dot_row_sse2(block.data(), width, height, window, stride, count, readable,
                             out.data());
          EXPECT_EQ(std::vector<std::int32_t>(out.begin(), out.begin() + count), expected);
#endif
        }
      }
    }
  }
}

// The AVX2 products of wide blocks, one window at a time, against the
// portable product, at the int16 extremes of grey levels (0 and 255) and on
// random ones, every height a format-2 domain has; windows marked flat give 0.
TEST(BlockDot, WideWindowsOneAtATimeAgreeWithThePortableProduct) {
#if QLN_BLOCK_DOT_AVX2
  if (!block_dot_avx2_enabled()) GTEST_SKIP() << "no AVX2 on this processor";
  std::mt19937 random(91);
  std::uniform_int_distribution<int> grey(0, 255);
  const int stride = 150, count = 21;
  std::vector<std::int16_t> picture(static_cast<std::size_t>(stride) * 70);
  std::vector<std::int16_t> block(64 * 64);
  std::vector<float> skip(count, 1.0f);
  skip[3] = skip[20] = 0.0f;
  for (const bool brightest : {false, true}) {
    for (std::int16_t& v : picture) v = static_cast<std::int16_t>(brightest ? 255 : grey(random));
    for (std::int16_t& v : block) v = static_cast<std::int16_t>(brightest ? 255 : grey(random));
    for (const int width : {16, 32, 64}) {
      for (const int height : {8, 16, 32, 64}) {
        SCOPED_TRACE(testing::Message()
                     << width << " x " << height << (brightest ? " at 255" : ""));
        const std::int16_t* window = picture.data() + stride + 3;
        std::vector<std::int32_t> out(count, -1);
        block_dot_windows_avx2(block.data(), width, height, window, stride, count, skip.data(),
                               out.data());
        for (int k = 0; k < count; ++k) {
          const std::int32_t expected =
              skip[k] == 0.0f ? 0
                              : block_dot_portable(block.data(), width, height, window + k, stride);
          EXPECT_EQ(out[k], expected) << "window " << k;
        }
      }
    }
  }
#else
  GTEST_SKIP() << "built without AVX2";
#endif
}

TEST(ParallelFor, EveryIndexRunsExactlyOnceOnTheWorkersItCounts) {
  struct Case {
    int count;
    int threads;
  };
  for (const Case c :
       {Case{0, 1}, Case{0, 4}, Case{1, 4}, Case{5, 1}, Case{7, 3}, Case{3, 8}, Case{2000, 4}}) {
    SCOPED_TRACE(testing::Message() << c.count << " jobs on " << c.threads << " threads");
    std::vector<std::atomic<int>> runs(static_cast<std::size_t>(c.count));
    std::atomic<int> outside_workers{0};
    const int workers = worker_count(c.count, c.threads);
    parallel_for(c.count, c.threads, [&](int i, int worker) {
      if (worker < 0 || worker >= workers) ++outside_workers;
      ++runs[static_cast<std::size_t>(i)];
    });
    EXPECT_EQ(outside_workers.load(), 0);
    for (int i = 0; i < c.count; ++i) EXPECT_EQ(runs[static_cast<std::size_t>(i)].load(), 1) << i;
  }
}

TEST(ParallelFor, AnExceptionThrownOnAnotherThreadReachesTheCaller) {
  // The calling thread (worker 0) holds its first job until a job on the
  // other thread has thrown, so the failure that arrives is the helper's.
  std::atomic<bool> thrown{false};
  std::vector<std::atomic<int>> runs(64);
  bool caught = false;
  try {
    parallel_for(64, 2, [&](int i, int worker) {
      ++runs[static_cast<std::size_t>(i)];
      if (worker != 0) {
        thrown = true;
        throw JobFailure{i, worker};
      }
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!thrown && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  } catch (const JobFailure& failure) {
    caught = true;
    EXPECT_EQ(failure.worker, 1);
    EXPECT_EQ(runs[static_cast<std::size_t>(failure.index)].load(), 1);
  }
  EXPECT_TRUE(caught);
  for (const std::atomic<int>& count : runs) EXPECT_LE(count.load(), 1);
}

TEST(ParallelFor, AFailureStopsTheJobsNotYetTaken) {
  std::vector<int> runs(10, 0);
  EXPECT_THROW(parallel_for(10, 1,
                            [&](int i, int) {
                              ++runs[static_cast<std::size_t>(i)];
                              if (i == 3) throw std::runtime_error("job 3");
                            }),
               std::runtime_error);
  EXPECT_EQ(runs, (std::vector<int>{1, 1, 1, 1, 0, 0, 0, 0, 0, 0}));
}

#if defined(__linux__)
// A thread setting of 0 means one thread per processor the process may run
// on: confined to one processor (or two, where the machine has them), the
// count follows the mask, not the machine. Explicit settings are kept.
TEST(ParallelFor, ThreadsOfTheAutomaticSettingFollowTheAffinityMask) {
  cpu_set_t before;
  ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
  std::vector<int> allowed;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &before)) allowed.push_back(cpu);
  }
  ASSERT_FALSE(allowed.empty());
  EXPECT_EQ(thread_count(0), static_cast<int>(allowed.size()));
  for (std::size_t count = 1; count <= std::min<std::size_t>(2, allowed.size()); ++count) {
    cpu_set_t confined;
    CPU_ZERO(&confined);
    for (std::size_t i = 0; i < count; ++i) CPU_SET(allowed[i], &confined);
    ASSERT_EQ(sched_setaffinity(0, sizeof confined, &confined), 0);
    const int automatic = thread_count(0);
    const int explicit_three = thread_count(3);
    ASSERT_EQ(sched_setaffinity(0, sizeof before, &before), 0);
    EXPECT_EQ(automatic, static_cast<int>(count));
    EXPECT_EQ(explicit_three, 3);
  }
}
#endif

}  // namespace
}  // namespace qln::test
