// The format-2 fast iterations and edge filter against the straightforward ones, with the SSE2
// kernels and with their portable versions: random partitions with the extreme scales, means,
// gradients and every orientation, on pictures with odd sides at every zoom, and encoded
// photographs' streams.
#include "decoder/fast_stream2.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include "decoder/decode_stream2.h"
#include "decoder_test_support.h"
#include "encoder/format2/encode_stream2.h"
#include "kernels/simd.h"
#include "stream/stream2_codes.h"

namespace qln {
namespace {

// The leaves of a random partition of node (x, y, a, b), skipping children
// outside the picture as the reader does, with random maps: scales and
// means at their extremes as often as between them; most flat leaves with
// a gradient, its rises at their extremes as often as between them.
void random_leaves(const Stream2Header& h, const Stream2Geometry& g, int x, int y, int a, int b,
                   std::mt19937& random, std::vector<Leaf2>* leaves) {
  const bool can_h = b > h.min_log2, can_v = a > h.min_log2;
  // A map needs a domain inside the half-size picture one way or the other.
  const bool fits = ((1 << a) <= g.half_width && (1 << b) <= g.half_height) ||
                    ((1 << b) <= g.half_width && (1 << a) <= g.half_height);
  int split = (can_h || can_v) ? static_cast<int>(random() % 5) : 0;
  if (!fits && (can_h || can_v)) split = 2 + static_cast<int>(random() % 3);
  if (split >= 2) {
    const bool both = can_h && can_v;
    const bool quad = both && split == 4;
    const bool vertical = quad ? false : (both ? split == 3 : can_v);
    std::vector<Leaf2> children;
    const int ca = quad || vertical ? a - 1 : a, cb = quad || !vertical ? b - 1 : b;
    const int step_x = 1 << ca, step_y = 1 << cb;
    const int nx = quad || vertical ? 2 : 1, ny = quad || !vertical ? 2 : 1;
    for (int j = 0; j < ny; ++j) {
      for (int i = 0; i < nx; ++i) {
        const int cx = x + i * step_x, cy = y + j * step_y;
        if (cx < h.width && cy < h.height) random_leaves(h, g, cx, cy, ca, cb, random, leaves);
      }
    }
    return;
  }
  Leaf2 leaf;
  leaf.x = x;
  leaf.y = y;
  leaf.w_log2 = a;
  leaf.h_log2 = b;
  const int extreme = 1 << h.scale_bits;
  const int pick = static_cast<int>(random() % 4);
  leaf.dc = pick == 0 ? 0 : (pick == 1 ? 255 : static_cast<int>(random() % 256));
  const int magnitude = random() % 2 ? extreme : 1 + static_cast<int>(random() % extreme);
  leaf.scale = random() % 5 == 0 ? 0 : (random() % 2 ? magnitude : -magnitude);
  leaf.orientation = static_cast<int>(random() % 8);
  if (!fits) leaf.scale = 0;
  if (leaf.scale == 0) {
    const auto rise = [&] {
      const int r = random() % 2 ? kMaxGradientRise : static_cast<int>(random() % 40);
      return random() % 2 ? r : -r;
    };
    if (random() % 4 != 0) {
      leaf.rise_x = random() % 3 == 0 ? 0 : rise();
      leaf.rise_y = random() % 3 == 0 ? 0 : rise();
    }
    leaves->push_back(leaf);
    return;
  }
  int dw, dh;
  domain_size(a, b, leaf.orientation, &dw, &dh);
  if (dw > g.half_width || dh > g.half_height) leaf.orientation ^= 4;
  domain_size(a, b, leaf.orientation, &dw, &dh);
  leaf.domain_x = static_cast<int>(random() % (g.half_width - dw + 1));
  leaf.domain_y = static_cast<int>(random() % (g.half_height - dh + 1));
  leaves->push_back(leaf);
}

Stream2Contents random_contents(int width, int height, int top_log2, int min_log2, int scale_bits,
                                std::mt19937& random) {
  Stream2Contents c;
  c.header.width = width;
  c.header.height = height;
  c.header.top_log2 = top_log2;
  c.header.min_log2 = min_log2;
  c.header.scale_bits = scale_bits;
  const Stream2Geometry g(c.header);
  const int top = 1 << top_log2;
  for (int y = 0; y < g.padded_height; y += top) {
    for (int x = 0; x < g.padded_width; x += top) {
      random_leaves(c.header, g, x, y, top_log2, top_log2, random, &c.leaves);
    }
  }
  return c;
}

// The fast iterations, SSE2 and portable, against the reference's padded pictures.
void expect_fast_iterations_match(const Stream2Contents& contents, int scale, int iterations) {
  const PaddedPicture2 reference = iterate_stream2_reference(contents, scale, iterations);
  for (const bool simd : {true, false}) {
    SCOPED_TRACE(simd ? "SSE2 kernels" : "portable kernels");
    PaddedPicture2 fast;
    if (simd) {
      fast = iterate_stream2_fast(contents, scale, iterations);
    } else {
      const PortableKernelsOnly portable;
      fast = iterate_stream2_fast(contents, scale, iterations);
    }
    ASSERT_EQ(fast.width, reference.width);
    ASSERT_EQ(fast.height, reference.height);
    ASSERT_EQ(fast.picture_width, reference.picture_width);
    ASSERT_EQ(fast.picture_height, reference.picture_height);
    ASSERT_EQ(fast.pixels, reference.pixels);
  }
}

// The fast edge filter, SSE2 and portable, against the reference at every
// strength, narrow and wide (whose threshold across the edge passes 255 from
// strength 8), on the picture the iterations decode.
void expect_fast_filter_matches(const Stream2Contents& contents, int scale, int iterations) {
  const PaddedPicture2 decoded = iterate_stream2_reference(contents, scale, iterations);
  std::vector<std::uint8_t> scratch;
  for (const bool wide : {false, true}) {
    for (int strength = 1; strength <= 15; strength += strength < 4 ? 1 : 5) {
      PaddedPicture2 reference = decoded;
      filter_edges2_reference(contents.leaves, strength, wide, &reference);
      for (const bool simd : {true, false}) {
        SCOPED_TRACE(testing::Message() << (simd ? "SSE2 kernels" : "portable kernels")
                                        << ", strength " << strength << (wide ? ", wide" : ""));
        PaddedPicture2 fast = decoded;
        if (simd) {
          filter_edges2_fast(contents.leaves, strength, wide, &fast, &scratch);
        } else {
          const PortableKernelsOnly portable;
          filter_edges2_fast(contents.leaves, strength, wide, &fast);
        }
        ASSERT_EQ(fast.pixels, reference.pixels);
      }
    }
  }
}

TEST(FastStream2, RandomPartitionsDecodeAsTheReferenceAtEveryZoomAndScalePrecision) {
  std::mt19937 random(2027);
  struct Case {
    int width, height, top_log2, min_log2;
  };
  const Case cases[] = {{45, 30, 3, 1}, {97, 61, 4, 1}, {64, 64, 6, 2},  {33, 129, 5, 1},
                        {130, 7, 3, 2}, {1, 1, 3, 1},   {200, 150, 6, 1}};
  for (const Case& c : cases) {
    for (int scale_bits = 2; scale_bits <= 6; scale_bits += 2) {
      const Stream2Contents contents =
          random_contents(c.width, c.height, c.top_log2, c.min_log2, scale_bits, random);
      for (const int zoom : {1, 2, 4, 8}) {
        if (zoom > 2 && c.width * c.height > 5000) continue;
        SCOPED_TRACE(testing::Message() << c.width << " x " << c.height << ", top " << c.top_log2
                                        << ", scale bits " << scale_bits << ", zoom " << zoom);
        // One iteration writes the flat leaves into one picture only.
        for (const int iterations : {1, zoom == 1 ? 6 : 2}) {
          expect_fast_iterations_match(contents, zoom, iterations);
        }
        expect_fast_filter_matches(contents, zoom, 2);
      }
    }
  }
}

// Leaves of one size in rows, flat with steep gradients, so that most lines
// are filtered: sides every 2 pixels, at the start of each run of sixteen
// columns only (whose p0 lies in the run before) and every 32 (the run
// before holding no line), on sides that are not multiples of sixteen.
TEST(FastStream2, EvenGridsOfLeavesFilterAsTheReference) {
  struct Case {
    int width, height, side_log2;
  };
  for (const Case c : {Case{70, 20, 1}, Case{150, 36, 4}, Case{200, 66, 5}, Case{41, 9, 1}}) {
    Stream2Contents contents;
    contents.header.width = c.width;
    contents.header.height = c.height;
    contents.header.top_log2 = std::max(3, c.side_log2);
    contents.header.min_log2 = 1;
    contents.header.scale_bits = 3;
    int n = 0;
    for (int y = 0; y < c.height; y += 1 << c.side_log2) {
      for (int x = 0; x < c.width; x += 1 << c.side_log2, ++n) {
        Leaf2 leaf;
        leaf.x = x;
        leaf.y = y;
        leaf.w_log2 = leaf.h_log2 = c.side_log2;
        leaf.dc = 60 + (n * 37) % 140;
        leaf.rise_x = n % 3 == 0 ? 0 : (n % 2 ? 24 : -30);
        leaf.rise_y = n % 4 == 0 ? 0 : 12;
        contents.leaves.push_back(leaf);
      }
    }
    SCOPED_TRACE(testing::Message()
                 << c.width << " x " << c.height << ", sides " << (1 << c.side_log2));
    for (const int zoom : {1, 2}) expect_fast_filter_matches(contents, zoom, 1);
  }
}

// Pictures tiled with mapped leaves of one small shape (2 and 4 pixels a
// side, and 8 wide, which have kernels of their own), every orientation, scales at and
// between their extremes and means at 0 and 255 among others: whole blocks
// and blocks cut by sides that are not multiples of theirs.
TEST(FastStream2, GridsOfSmallMappedLeavesIterateAsTheReference) {
  std::mt19937 random(41);
  struct Case {
    int w_log2, h_log2, width, height;
  };
  for (const Case c :
       {Case{1, 1, 30, 22}, Case{1, 2, 27, 34}, Case{2, 1, 41, 19}, Case{2, 2, 37, 45},
        Case{2, 2, 64, 32}, Case{3, 1, 45, 30}, Case{3, 2, 70, 38}, Case{3, 3, 53, 67}}) {
    Stream2Contents contents;
    contents.header.width = c.width;
    contents.header.height = c.height;
    contents.header.top_log2 = 3;
    contents.header.min_log2 = 1;
    contents.header.scale_bits = 4;
    const Stream2Geometry g(contents.header);
    const int extreme = 1 << contents.header.scale_bits;
    int n = 0;
    for (int y = 0; y < g.padded_height; y += 1 << c.h_log2) {
      for (int x = 0; x < g.padded_width; x += 1 << c.w_log2, ++n) {
        if (x >= c.width || y >= c.height) continue;
        Leaf2 leaf;
        leaf.x = x;
        leaf.y = y;
        leaf.w_log2 = c.w_log2;
        leaf.h_log2 = c.h_log2;
        leaf.dc = n % 5 == 0 ? 0 : (n % 5 == 1 ? 255 : static_cast<int>(random() % 256));
        const int magnitude = n % 3 == 0 ? extreme : 1 + static_cast<int>(random() % extreme);
        leaf.scale = n % 2 ? magnitude : -magnitude;
        leaf.orientation = n % 8;
        int dw, dh;
        domain_size(c.w_log2, c.h_log2, leaf.orientation, &dw, &dh);
        leaf.domain_x = static_cast<int>(random() % (g.half_width - dw + 1));
        leaf.domain_y = static_cast<int>(random() % (g.half_height - dh + 1));
        contents.leaves.push_back(leaf);
      }
    }
    SCOPED_TRACE(testing::Message() << c.width << " x " << c.height << ", leaves "
                                    << (1 << c.w_log2) << " x " << (1 << c.h_log2));
    for (const int zoom : {1, 2}) expect_fast_iterations_match(contents, zoom, 6);
  }
}

// A start built up a few leaves at a time, as while the partition is read,
// and with one call for all: the same pictures as the reference.
TEST(FastStream2, StartsLaidOutPieceByPieceIterateAsTheReference) {
  std::mt19937 random(7);
  const Stream2Contents contents = random_contents(97, 61, 4, 1, 3, random);
  for (const int iterations : {1, 2, 5}) {
    const PaddedPicture2 reference = iterate_stream2_reference(contents, 1, iterations);
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, contents.leaves.size()}) {
      SCOPED_TRACE(testing::Message() << iterations << " iterations, pieces of " << piece);
      FastStream2Start start(contents.header, 1, iterations);
      for (std::size_t n = 0; n < contents.leaves.size();) {
        n = std::min(contents.leaves.size(), n + piece);
        start.add(contents.leaves.data(), n);
        ASSERT_EQ(start.laid_out(), n);
      }
      EXPECT_EQ(iterate_stream2_fast(contents, std::move(start)).pixels, reference.pixels);
    }
  }
}

TEST(FastStream2, EncodedPicturesDecodeAsTheReference) {
  std::mt19937 random(19);
  struct Case {
    int width, height;
    double ratio;
  };
  for (const Case c : {Case{77, 51, 6.0}, Case{128, 96, 12.0}, Case{255, 33, 30.0}}) {
    test::TestPicture picture(c.width, c.height);
    for (int y = 0; y < c.height; ++y) {
      for (int x = 0; x < c.width; ++x) {
        const int texture = static_cast<int>(random() % 40);
        picture.at(x, y) =
            static_cast<std::uint8_t>((x * 5 + y * 3 + (x / 9 + y / 7) % 2 * 70 + texture) % 256);
      }
    }
    Stream2Settings settings;
    settings.effort = 2;
    settings.target_ratio = c.ratio;
    Stream2Result result;
    ASSERT_TRUE(encode_stream2(picture.rows(), settings, &result));
    Stream2Contents contents;
    ASSERT_TRUE(parse_stream2(result.bytes.data(), result.bytes.size(), &contents).ok());
    SCOPED_TRACE(testing::Message() << c.width << " x " << c.height);
    expect_fast_iterations_match(contents, 1, 10);
    expect_fast_iterations_match(contents, 2, 3);
    expect_fast_filter_matches(contents, 1, 10);
  }
}

}  // namespace
}  // namespace qln
