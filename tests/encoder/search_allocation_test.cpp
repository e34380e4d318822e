// The reference search allocates nothing: every global operator new of this
// test binary is counted while the search runs.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <vector>

#include "encoder/domain_pool.h"
#include "encoder/encode_stream.h"
#include "encoder/reference/reference_search.h"
#include "encoder_test_support.h"
#include "support/replaced_new.h"

namespace {

std::atomic<bool> g_counting{false};
std::atomic<long> g_allocations{0};

}  // namespace

bool allocation_allowed(std::size_t) {
  if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1);
  return true;
}

namespace qln {
namespace {

// Counts the allocations made while it lives.
class AllocationCount {
 public:
  AllocationCount() {
    g_allocations = 0;
    g_counting = true;
  }
  ~AllocationCount() { g_counting = false; }
  long now() const { return g_allocations.load(); }
};

TEST(SearchAllocation, TheCounterSeesAllocations) {
  AllocationCount count;
  void* volatile block = ::operator new(64);
  const long seen = count.now();
  ::operator delete(block);
  EXPECT_EQ(seen, 1);
}

TEST(SearchAllocation, EncodingTheRectangleAllocatesNothing) {
  // A picture that splits ranges down to the deepest depth and keeps a strip
  // of squares below it; the search writes into a buffer that already has
  // room for the whole stream.
  test::TestPicture picture = test::natural_picture(256, 258, 17);
  const EncoderSettings settings;
  const StreamHeader header = encoder_stream_header(settings, picture.height(), picture.width());
  InputPlanes planes;
  DomainPool pool;
  test::StdoutCapture quiet;
  ASSERT_TRUE(load_input_planes(picture.rows(), planes));
  ASSERT_TRUE(build_domain_pool(planes, header, pool));
  fill_half_images(planes);

  std::vector<std::uint8_t> searched;
  searched.reserve(1 << 20);
  BitWriter writer(&searched);
  write_stream_header(writer, header);
  RangeBuffer range_buffer((1 << pool.top_exponent) >> settings.min_depth);
  Encoder encoder{settings, planes, pool, writer, range_buffer, zero_scale_code()};
  long allocations = 0;
  {
    AllocationCount count;
    encode_rectangle(encoder, 0, 0, header.height, header.width);
    allocations = count.now();
  }
  EXPECT_EQ(allocations, 0);

  // It was the whole search: the same bytes as the encoder writes.
  writer.flush_bits();
  std::vector<std::uint8_t> encoded;
  ASSERT_TRUE(encode_stream(picture.rows(), settings, encoded));
  EXPECT_EQ(searched, encoded);
}

}  // namespace
}  // namespace qln
