// The public calls when memory runs out: whichever allocation fails, the call
// returns kNoMemory with no data, as the codec reports it rather than as its
// text reads. Any large allocation of this binary may be made to fail.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "quilloran/quilloran.h"
#include "support/replaced_new.h"

namespace {

// Allocations of at least kLarge bytes are counted while armed; the one
// whose number is g_fail_at fails.
constexpr std::size_t kLarge = 512;
std::atomic<bool> g_armed{false};
std::atomic<long> g_large{0};
std::atomic<long> g_fail_at{0};

}  // namespace

bool allocation_allowed(std::size_t size) {
  return !(g_armed.load(std::memory_order_relaxed) && size >= kLarge &&
           g_large.fetch_add(1) + 1 == g_fail_at.load());
}

namespace {

// While alive, the n-th large allocation fails.
class FailingAllocation {
 public:
  explicit FailingAllocation(long n) {
    g_large = 0;
    g_fail_at = n;
    g_armed = true;
  }
  ~FailingAllocation() { g_armed = false; }
  FailingAllocation(const FailingAllocation&) = delete;
  FailingAllocation& operator=(const FailingAllocation&) = delete;
};

std::vector<std::uint8_t> picture_pixels(int width, int height) {
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      pixels[static_cast<std::size_t>(y) * width + x] =
          static_cast<std::uint8_t>((x * 5 + y * 3 + (x * y) % 7) & 0xFF);
    }
  }
  return pixels;
}

// Runs `call` with the 1st, 2nd, ... large allocation failing until one run
// needs no more allocations than it was allowed; each failed run must be
// kNoMemory with nothing returned. Returns how many runs failed.
template <class Call>
long fail_each_allocation_in_turn(Call call) {
  for (long n = 1; n < 100000; ++n) {
    bool finished = false;
    {
      FailingAllocation failing(n);
      finished = call(n);
    }
    if (finished) return n - 1;
  }
  ADD_FAILURE() << "the call never finished";
  return 0;
}

TEST(PublicApiMemory, EveryFailedAllocationOfAnEncodeOrDecodeIsNoMemory) {
  const int width = 64, height = 48;
  const std::vector<std::uint8_t> pixels = picture_pixels(width, height);
  const quilloran::GreyView view{pixels.data(), width, height, width};
  quilloran::EncoderSettings settings;
  settings.threads = 1;
  const quilloran::EncodeResult expected = quilloran::encode(view, settings);
  ASSERT_TRUE(expected.ok()) << expected.error.message;

  const long encode_failures = fail_each_allocation_in_turn([&](long n) {
    const quilloran::EncodeResult result = quilloran::encode(view, settings);
    if (result.ok()) {
      EXPECT_EQ(result.data, expected.data);
      return true;
    }
    EXPECT_EQ(result.error.status, quilloran::Status::kNoMemory)
        << "allocation " << n << ": " << result.error.message;
    EXPECT_TRUE(result.data.empty()) << "allocation " << n;
    return false;
  });
  // The encoder's planes, pool and stream are all large: some runs failed.
  EXPECT_GT(encode_failures, 0);

  const long decode_failures = fail_each_allocation_in_turn([&](long n) {
    const quilloran::DecodeResult result =
        quilloran::decode(expected.data.data(), expected.data.size());
    if (result.ok()) return true;
    EXPECT_EQ(result.error.status, quilloran::Status::kNoMemory)
        << "allocation " << n << ": " << result.error.message;
    return false;
  });
  EXPECT_GT(decode_failures, 0);

  // Reduced decodes of both formats, with their own planes and tables.
  settings.format = quilloran::kFormat2;
  const quilloran::EncodeResult second = quilloran::encode(view, settings);
  ASSERT_TRUE(second.ok()) << second.error.message;
  for (const quilloran::EncodeResult* stream : {&expected, &second}) {
    for (int reduce : {2, 8}) {
      SCOPED_TRACE("reduce " + std::to_string(reduce));
      quilloran::DecodeOptions options;
      options.reduce = reduce;
      const long failures = fail_each_allocation_in_turn([&](long n) {
        const quilloran::DecodeResult result =
            quilloran::decode(stream->data.data(), stream->data.size(), options);
        if (result.ok()) return true;
        EXPECT_EQ(result.error.status, quilloran::Status::kNoMemory)
            << "allocation " << n << ": " << result.error.message;
        EXPECT_TRUE(result.picture.pixels.empty()) << "allocation " << n;
        return false;
      });
      EXPECT_GT(failures, 0);
    }
  }
}

}  // namespace
