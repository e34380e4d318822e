// Flat leaves with gradients (flag bit 3): the ramp's rounding, the plane
// at every zoom, the reader's limits, a clear bit reading no gradient, and
// the encoder's use of them on sloped pictures at odd sides.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "decoder/decode_stream2.h"
#include "decoder/fast_stream2.h"
#include "encoder/format2/encode_stream2.h"
#include "stream/range_coder.h"
#include "stream/stream2_codes.h"
#include "support/codec_test_support.h"

namespace qln::test {
namespace {

TEST(Stream2Gradient, RampIsTheRiseAtThePixelCentreRoundedToTheNearest) {
  // (rise, side log2): every column's ramp against rise * ((2i + 1) / 2W - 1/2).
  const struct {
    int rise, side_log2;
  } cases[] = {{1, 1},
               {-1, 1},
               {3, 2},
               {-7, 3},
               {kMaxGradientRise, 0},
               {kMaxGradientRise, 6},
               {-kMaxGradientRise, 9},
               {37, 5},
               {-2, 4},
               {255, 7}};
  for (const auto& c : cases) {
    const int side = 1 << c.side_log2;
    for (int i = 0; i < side; ++i) {
      SCOPED_TRACE(testing::Message() << "rise " << c.rise << ", side " << side << ", i " << i);
      const double exact = c.rise * ((2.0 * i + 1.0) / (2.0 * side) - 0.5);
      const int ramp = gradient_ramp(c.rise, i, c.side_log2);
      // Nearest, halves up.
      EXPECT_EQ(ramp, static_cast<int>(std::floor(exact + 0.5)));
      EXPECT_LE(std::abs(ramp), kMaxGradientRise / 2);
    }
  }
}

// A 40 x 24 picture in blocks of 8, each flat, some of them planes steep
// enough to be clamped at 0 or 255.
Stream2Contents sloped_contents() {
  Stream2Contents c;
  c.header.width = 37;
  c.header.height = 21;
  c.header.top_log2 = 3;
  c.header.min_log2 = 1;
  c.header.flags = kStream2Gradients;
  const int rises[][2] = {{0, 0},
                          {24, 0},
                          {0, -24},
                          {kMaxGradientRise, -kMaxGradientRise},
                          {-5, 3},
                          {60, 60},
                          {-kMaxGradientRise, 0},
                          {1, -1}};
  int n = 0;
  for (int y = 0; y < 24; y += 8) {
    for (int x = 0; x < 40; x += 8, ++n) {
      Leaf2 leaf;
      leaf.x = x;
      leaf.y = y;
      // One leaf in three a rectangle's half, so that rises across and down
      // run over different sides.
      leaf.w_log2 = 3;
      leaf.h_log2 = n % 3 == 0 ? 2 : 3;
      leaf.dc = n % 4 == 0 ? 3 : (n % 4 == 1 ? 250 : 40 + 11 * n);
      leaf.rise_x = rises[n % 8][0];
      leaf.rise_y = rises[n % 8][1];
      c.leaves.push_back(leaf);
      if (leaf.h_log2 == 2) {
        leaf.y += 4;
        leaf.rise_x = -leaf.rise_x;
        c.leaves.push_back(leaf);
      }
    }
  }
  return c;
}

TEST(Stream2Gradient, APlaneIsTheSameAtEveryZoomAndTheFastIterationsDrawIt) {
  const Stream2Contents contents = sloped_contents();
  const PaddedPicture2 one = iterate_stream2_reference(contents, 1, 2);
  for (const Leaf2& leaf : contents.leaves) {
    // The zoom-1 pixels are the plane's, clamped.
    for (int j = 0; j < (1 << leaf.h_log2) && leaf.y + j < contents.header.height; ++j) {
      for (int i = 0; i < (1 << leaf.w_log2) && leaf.x + i < contents.header.width; ++i) {
        const int v = leaf.dc + gradient_ramp(leaf.rise_x, i, leaf.w_log2) +
                      gradient_ramp(leaf.rise_y, j, leaf.h_log2);
        ASSERT_EQ(one.pixels[static_cast<std::size_t>(leaf.y + j) * one.width + leaf.x + i],
                  std::max(0, std::min(255, v)));
      }
    }
  }
  for (const int zoom : {2, 4, 8}) {
    SCOPED_TRACE(testing::Message() << "zoom " << zoom);
    const PaddedPicture2 fine = iterate_stream2_reference(contents, zoom, 2);
    EXPECT_EQ(iterate_stream2_fast(contents, zoom, 2).pixels, fine.pixels);
    // Each zoom-1 pixel of a plane not clamped is the mean of its zoom x zoom
    // square, within the two ramps' rounding.
    for (const Leaf2& leaf : contents.leaves) {
      const bool clamped =
          leaf.dc < 8 || leaf.dc > 247 || std::abs(leaf.rise_x) + std::abs(leaf.rise_y) > 2 * 40;
      if (clamped) continue;
      for (int y = leaf.y; y < leaf.y + (1 << leaf.h_log2) && y < contents.header.height; ++y) {
        for (int x = leaf.x; x < leaf.x + (1 << leaf.w_log2) && x < contents.header.width; ++x) {
          double sum = 0.0;
          for (int j = 0; j < zoom; ++j) {
            for (int i = 0; i < zoom; ++i) {
              sum +=
                  fine.pixels[static_cast<std::size_t>(zoom * y + j) * fine.width + zoom * x + i];
            }
          }
          EXPECT_NEAR(sum / (zoom * zoom), one.pixels[static_cast<std::size_t>(y) * one.width + x],
                      1.0)
              << "at " << x << ", " << y;
        }
      }
    }
  }
}

// Writes single-leaf partitions: an 8 x 8 picture in one flat leaf whose
// record the chooser gives.
struct OneLeaf {
  LeafCode2 code;
  Split2 split(int, int, int, int) { return Split2::kLeaf; }
  LeafCode2 leaf(const Leaf2&, int) { return code; }
};

Stream2Header one_leaf_header(int flags) {
  Stream2Header h;
  h.width = h.height = 8;
  h.top_log2 = h.min_log2 = 3;
  h.dc_step = 4;
  h.flags = flags;
  return h;
}

// The writer's walk checks the record as the reader does: its verdict goes
// to *written, and the stream holds what it wrote up to there.
std::vector<std::uint8_t> one_leaf_stream(const Stream2Header& header, const LeafCode2& code,
                                          Status* written = nullptr) {
  std::vector<std::uint8_t> payload;
  RangeEncoder encoder(&payload);
  OneLeaf chooser{code};
  std::vector<Leaf2> leaves;
  const Status status = code_partition2(encoder, header, chooser, &leaves);
  if (written != nullptr) *written = status;
  encoder.finish();
  return assemble_stream2(header, payload);
}

TEST(Stream2Gradient, TheReaderTakesRisesUpToTheLimitAndRefusesSteeperOnes) {
  // The 8 x 8 leaf's mean step is dc_step 4 (flag bit 0 clear): rises in
  // steps of four of them.
  const int step = 4 * kGradientStepMeanSteps, limit = kMaxGradientRise / step;
  // (gradient across, down, refused)
  const struct {
    int gx, gy;
    bool refused;
  } cases[] = {{limit, -limit, false}, {-limit, 0, false},    {3, 0, false},   {0, -9, false},
               {limit + 1, 0, true},   {0, -limit - 1, true}, {-4000, 2, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.gx << ", " << c.gy);
    LeafCode2 code;
    code.dc_residual = 1;
    code.gradient_x = c.gx;
    code.gradient_y = c.gy;
    Status written;
    const std::vector<std::uint8_t> stream =
        one_leaf_stream(one_leaf_header(kStream2Gradients), code, &written);
    Stream2Contents contents;
    const Status read = parse_stream2(stream.data(), stream.size(), &contents);
    if (c.refused) {
      EXPECT_EQ(written.fault.kind, StreamFault::Kind::kGradientTooSteep);
      EXPECT_EQ(read.fault.kind, StreamFault::Kind::kGradientTooSteep);
      continue;
    }
    ASSERT_TRUE(written.ok());
    ASSERT_TRUE(read.ok());
    ASSERT_EQ(contents.leaves.size(), 1u);
    EXPECT_EQ(contents.leaves[0].dc, 132);
    EXPECT_EQ(contents.leaves[0].rise_x, step * c.gx);
    EXPECT_EQ(contents.leaves[0].rise_y, step * c.gy);
  }
}

TEST(Stream2Gradient, WithTheBitClearNoGradientIsWrittenOrRead) {
  LeafCode2 sloped;
  sloped.dc_residual = -2;
  sloped.gradient_x = 5;
  sloped.gradient_y = -3;
  LeafCode2 level = sloped;
  level.gradient_x = level.gradient_y = 0;
  for (const int flags : {0, kStream2MeanStepsBySize | kStream2WideFilter}) {
    SCOPED_TRACE(flags);
    const Stream2Header header = one_leaf_header(flags);
    // The chooser's gradient is not written: the bytes are those of a flat leaf.
    const std::vector<std::uint8_t> stream = one_leaf_stream(header, sloped);
    EXPECT_EQ(stream, one_leaf_stream(header, level));
    Stream2Contents contents;
    ASSERT_TRUE(parse_stream2(stream.data(), stream.size(), &contents).ok());
    ASSERT_EQ(contents.leaves.size(), 1u);
    EXPECT_EQ(contents.leaves[0].rise_x, 0);
    EXPECT_EQ(contents.leaves[0].rise_y, 0);
    // With the bit set the same leaf costs its gradient's bits.
    Stream2Header with = header;
    with.flags |= kStream2Gradients;
    EXPECT_GT(one_leaf_stream(with, sloped).size(), one_leaf_stream(with, level).size());
  }
}

// Tiles of 16 x 16 pixels, each a plane of its own slope, with a little noise.
TestPicture sloped_picture(int width, int height) {
  TestPicture picture(width, height);
  unsigned state = 7;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      state = state * 1103515245u + 12345u;
      const int tx = x / 16, ty = y / 16;
      const int sx = (tx * 7 + ty * 3) % 9 - 4, sy = (tx * 5 + ty * 11) % 7 - 3;
      const int v = 60 + 40 * ((tx + 2 * ty) % 4) + sx * (x % 16) + sy * (y % 16) +
                    static_cast<int>((state >> 16) % 3) - 1;
      picture.at(x, y) = static_cast<std::uint8_t>(std::max(0, std::min(255, v)));
    }
  }
  return picture;
}

TEST(Stream2Gradient, TheEncoderSpendsGradientsWhereTheyPayAndDecodesThemAtEveryZoom) {
  for (const auto& [width, height] : {std::pair{61, 45}, std::pair{128, 33}}) {
    SCOPED_TRACE(testing::Message() << width << " x " << height);
    TestPicture picture = sloped_picture(width, height);
    Stream2Settings settings;
    settings.effort = 2;
    settings.threads = 1;
    settings.target_ratio = 30.0;
    Stream2Result with, without;
    ASSERT_TRUE(encode_stream2(picture.rows(), settings, &with));
    settings.gradients = false;
    ASSERT_TRUE(encode_stream2(picture.rows(), settings, &without));
    EXPECT_NE(with.header.flags & kStream2Gradients, 0);
    EXPECT_EQ(without.header.flags & kStream2Gradients, 0);
    // Planes fit these tiles far better than means and maps do, at the same budget.
    EXPECT_GT(with.psnr, without.psnr + 1.0);

    Stream2Contents contents, plain;
    ASSERT_TRUE(parse_stream2(with.bytes.data(), with.bytes.size(), &contents).ok());
    ASSERT_TRUE(parse_stream2(without.bytes.data(), without.bytes.size(), &plain).ok());
    int sloped = 0;
    for (const Leaf2& leaf : contents.leaves) {
      if (leaf.rise_x != 0 || leaf.rise_y != 0) ++sloped;
    }
    EXPECT_GT(sloped, 0);
    for (const Leaf2& leaf : plain.leaves) EXPECT_EQ(leaf.rise_x | leaf.rise_y, 0);
    for (const int zoom : {1, 2, 4, 8}) {
      SCOPED_TRACE(testing::Message() << "zoom " << zoom);
      EXPECT_EQ(iterate_stream2_fast(contents, zoom, 3).pixels,
                iterate_stream2_reference(contents, zoom, 3).pixels);
    }
  }
}

}  // namespace
}  // namespace qln::test
