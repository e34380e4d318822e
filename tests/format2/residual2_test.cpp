// The format-2 residual (flag bit 2): encoded pictures of odd sides decode
// to what the encoder measured, at every zoom each correction covering its
// k x k pixels, on a coarser grid the mean of those it covers; without the
// section the same partition decodes as before; a damaged section is
// refused with a fault.
#include "decoder/residual2.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "decoder/decode_stream2.h"
#include "encoder/format2/encode_stream2.h"
#include "kernels/simd.h"
#include "stream/residual2_codes.h"
#include "stream/stream2_format.h"
#include "view/pixel_rows.h"

namespace qln::test {
namespace {

// A picture with smooth shading, an edge and noise: something the maps
// leave errors on.
struct TestPicture {
  int width, height;
  std::vector<std::uint8_t> pixels;
  std::vector<std::uint8_t*> rows;
  PixelRows view() { return PixelRows{width, height, rows.data()}; }
};

TestPicture test_picture(int width, int height, unsigned seed) {
  TestPicture p{
      width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height), {}};
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> noise(-20, 20);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const int shade = 60 + 3 * x + 2 * y + (x > width / 2 ? 50 : 0);
      p.pixels[static_cast<std::size_t>(y) * width + x] =
          static_cast<std::uint8_t>(std::clamp(shade + noise(random), 0, 255));
    }
  }
  for (int y = 0; y < height; ++y)
    p.rows.push_back(p.pixels.data() + static_cast<std::size_t>(y) * width);
  return p;
}

// A quick encode at a fixed lambda, on one thread, as every test here makes it.
Stream2Settings quick_settings() {
  Stream2Settings settings;
  settings.threads = 1;
  settings.effort = 2;
  settings.lambda = 60.0;
  return settings;
}

Stream2Result encode(TestPicture& picture, double ratio) {
  Stream2Settings settings = quick_settings();
  settings.residual_ratio = ratio;
  Stream2Result result;
  EXPECT_TRUE(encode_stream2(picture.view(), settings, &result));
  return result;
}

// The stream's header and the first payload_size bytes of `payload`, with
// the flags given and a fitting checksum.
std::vector<std::uint8_t> reassembled(const std::vector<std::uint8_t>& stream,
                                      const std::vector<std::uint8_t>& payload,
                                      std::size_t payload_size, int flags) {
  Stream2Header header;
  EXPECT_TRUE(read_stream2_header(stream.data(), stream.size(), &header).ok());
  header.flags = flags;
  return assemble_stream2(
      header, std::vector<std::uint8_t>(payload.begin(), payload.begin() + payload_size));
}

std::vector<std::uint8_t> payload_of(const std::vector<std::uint8_t>& stream) {
  return std::vector<std::uint8_t>(stream.begin() + kStream2HeaderBytes,
                                   stream.end() - kStream2TrailerBytes);
}

// Whether residual_block2_sparse gives residual_block2's correction for
// these levels, with the SIMD kernels on and with the portable ones.
void expect_sparse_matches(const std::int16_t* levels, int step) {
  int reference[kResidualCoefficients];
  residual_block2(levels, step, reference);
  for (const bool simd : {true, false}) {
    SCOPED_TRACE(simd ? "SIMD kernels" : "portable kernels");
    set_simd_enabled(simd);
    int sparse[kResidualCoefficients];
    residual_block2_sparse(levels, step, sparse);
    set_simd_enabled(true);
    ASSERT_TRUE(std::equal(reference, reference + kResidualCoefficients, sparse));
  }
}

TEST(Residual2, ASparseTransformGivesTheReferencesCorrections) {
  // Levels as streams hold them (a few, low in the zigzag), dense ones, and
  // the extremes the reader takes, at small and the largest steps.
  std::mt19937 random(29);
  const int steps[] = {1, 7, 64, kMostResidualStep};
  for (int trial = 0; trial < 400; ++trial) {
    std::int16_t levels[kResidualCoefficients] = {};
    const int kind = trial % 4;
    const int step = steps[(trial / 4) % 4];
    const int count = kind == 0 ? 1 : kind == 1 ? 5 : kResidualCoefficients;
    for (int n = 0; n < count; ++n) {
      const int at = kind == 2 ? n : static_cast<int>(random() % kResidualCoefficients);
      const int most = kind == 3 ? kMostResidualLevel : 40;
      int level = static_cast<int>(random() % (2 * most + 1)) - most;
      if (kind == 3 && n % 3 == 0) level = (n % 2 ? -1 : 1) * kMostResidualLevel;
      levels[at] = static_cast<std::int16_t>(level);
    }
    SCOPED_TRACE("trial " + std::to_string(trial) + ", step " + std::to_string(step));
    expect_sparse_matches(levels, step);
  }
  // Every level of one magnitude, signed so that all 64 terms of one pixel's
  // sums add up the same way: as the magnitude grows the sums pass from
  // what 32 bits hold to what only 64 bits do, and either way the pixel and
  // its neighbours come out as the reference's, even where they clamp.
  for (const int step : {1, 37, kMostResidualStep}) {
    for (const int pixel : {0, 9, 27, 63}) {
      const int pi = pixel / kResidualSide, pj = pixel % kResidualSide;
      for (int magnitude = 1; magnitude <= kMostResidualLevel; magnitude += 1 + magnitude / 8) {
        std::int16_t levels[kResidualCoefficients];
        for (int u = 0; u < kResidualSide; ++u) {
          for (int v = 0; v < kResidualSide; ++v) {
            const bool negative = (kResidualBasis[u][pi] < 0) != (kResidualBasis[v][pj] < 0);
            levels[u * kResidualSide + v] =
                static_cast<std::int16_t>(negative ? -magnitude : magnitude);
          }
        }
        SCOPED_TRACE(testing::Message()
                     << "step " << step << ", pixel " << pixel << ", magnitude " << magnitude);
        expect_sparse_matches(levels, step);
      }
    }
  }
  // No level at all: no correction.
  const std::int16_t none[kResidualCoefficients] = {};
  for (const bool simd : {true, false}) {
    set_simd_enabled(simd);
    int out[kResidualCoefficients];
    residual_block2_sparse(none, kMostResidualStep, out);
    set_simd_enabled(true);
    EXPECT_TRUE(std::all_of(out, out + kResidualCoefficients, [](int v) { return v == 0; }));
  }
}

TEST(Residual2, CorrectionsAddedOnTheFileGridAreTheReferencesClampedOnEveryKernel) {
  // A picture whose sides leave part blocks on the right and at the bottom,
  // stored with a wider stride; blocks of small levels, of levels that push
  // pixels past 0 and 255, and of the extremes, the 64-bit sums among them.
  Stream2Header header;
  header.width = 45;
  header.height = 27;
  const ResidualGrid2 grid(header);
  std::mt19937 random(41);
  Residual2 residual;
  residual.step = 53;
  for (int index = 0; index < grid.block_columns * grid.block_rows; ++index) {
    if (index % 5 == 3) continue;  // some blocks left uncoded
    ResidualBlock2 block;
    block.index = index;
    const int most = index % 3 == 0 ? 3 : index % 3 == 1 ? 400 : kMostResidualLevel;
    for (int n = 0; n < 6; ++n) {
      block.levels[random() % kResidualCoefficients] =
          static_cast<std::int16_t>(static_cast<int>(random() % (2 * most + 1)) - most);
    }
    residual.blocks.push_back(block);
  }
  PaddedPicture2 start;
  start.picture_width = header.width;
  start.picture_height = header.height;
  start.width = header.width + 11;
  start.height = header.height + 5;
  start.pixels.resize(static_cast<std::size_t>(start.width) * start.height);
  for (std::uint8_t& pixel : start.pixels) pixel = static_cast<std::uint8_t>(random());

  PaddedPicture2 expected = start;
  for (const ResidualBlock2& b : residual.blocks) {
    int block[kResidualCoefficients];
    residual_block2(b.levels, residual.step, block);
    const int x0 = (b.index % grid.block_columns) * kResidualSide;
    const int y0 = (b.index / grid.block_columns) * kResidualSide;
    for (int i = 0; i < kResidualSide && y0 + i < header.height; ++i) {
      for (int j = 0; j < kResidualSide && x0 + j < header.width; ++j) {
        std::uint8_t& pixel =
            expected.pixels[static_cast<std::size_t>(y0 + i) * expected.width + x0 + j];
        pixel = static_cast<std::uint8_t>(
            std::max(0, std::min(255, pixel + block[i * kResidualSide + j])));
      }
    }
  }
  for (const bool simd : {true, false}) {
    SCOPED_TRACE(simd ? "SIMD kernels" : "portable kernels");
    set_simd_enabled(simd);
    PaddedPicture2 picture = start;
    add_residual2(residual, header, &picture);
    set_simd_enabled(true);
    EXPECT_EQ(picture.pixels, expected.pixels);
  }
}

TEST(Residual2, OddSidesDecodeToTheEncodersPictureAndEveryZoomSpreadsTheCorrections) {
  const struct { int width, height; } sides[] = {{11, 3}, {7, 5}, {37, 23}, {70, 41}};
  for (const auto& side : sides) {
    SCOPED_TRACE(testing::Message() << side.width << " x " << side.height);
    TestPicture picture = test_picture(side.width, side.height, 7u * side.width + side.height);
    const Stream2Result result = encode(picture, 0.05);
    Stream2Contents contents;
    ASSERT_TRUE(parse_stream2(result.bytes.data(), result.bytes.size(), &contents).ok());
    ASSERT_NE(contents.header.flags & kStream2Residual, 0);
    ASSERT_FALSE(contents.residual.blocks.empty());

    const Picture2 decoded = render_stream2(contents, 1, 10);
    EXPECT_DOUBLE_EQ(psnr_of2(picture.view(), decoded.pixels), result.psnr);
    Stream2Contents bare = contents;
    bare.residual = Residual2{};
    const double bare_psnr = psnr_of2(picture.view(), render_stream2(bare, 1, 10).pixels);
    EXPECT_GT(result.psnr, bare_psnr);

    // The corrections at zoom 1, from the decoded pictures with and without
    // them where no clamping may hide them, and at every zoom each fine
    // pixel with its coarse pixel's correction.
    std::vector<int> correction(decoded.pixels.size(), 0);
    const Picture2 plain = render_stream2(bare, 1, 10);
    for (std::size_t i = 0; i < correction.size(); ++i)
      correction[i] = decoded.pixels[i] - plain.pixels[i];
    for (const int zoom : {2, 4, 8}) {
      const Picture2 fine = render_stream2(contents, zoom, 10);
      const Picture2 fine_plain = render_stream2(bare, zoom, 10);
      int corrected = 0;
      for (int y = 0; y < fine.height; ++y) {
        for (int x = 0; x < fine.width; ++x) {
          const std::size_t at = static_cast<std::size_t>(y) * fine.width + x;
          const int c = correction[static_cast<std::size_t>(y / zoom) * side.width + x / zoom];
          const int expected = std::clamp(fine_plain.pixels[at] + c, 0, 255);
          const int coarse =
              decoded.pixels[static_cast<std::size_t>(y / zoom) * side.width + x / zoom];
          if (coarse == 0 || coarse == 255) continue;  // perhaps clamped: its correction unknown
          ASSERT_EQ(fine.pixels[at], expected) << "zoom " << zoom << " at " << x << ", " << y;
          corrected += c != 0;
        }
      }
      EXPECT_GT(corrected, 0) << "zoom " << zoom;
    }
  }
}

TEST(Residual2, ACoarserGridGetsTheRoundedMeanOfTheCorrectionsItCovers) {
  // Odd sides: the last coarse pixels cover fewer picture pixels.
  TestPicture picture = test_picture(37, 23, 5);
  const Stream2Result result = encode(picture, 0.02);
  Stream2Contents contents;
  ASSERT_TRUE(parse_stream2(result.bytes.data(), result.bytes.size(), &contents).ok());
  const auto grey = [](int width, int height, int reduce) {
    PaddedPicture2 p;
    p.width = p.picture_width = width;
    p.height = p.picture_height = height;
    p.reduce = reduce;
    p.pixels.assign(static_cast<std::size_t>(width) * height, 128);
    return p;
  };
  PaddedPicture2 full = grey(37, 23, 1);
  add_residual2(contents.residual, contents.header, &full);
  for (const int reduce : {2, 4, 8}) {
    SCOPED_TRACE(reduce);
    PaddedPicture2 coarse = grey((37 + reduce - 1) / reduce, (23 + reduce - 1) / reduce, reduce);
    add_residual2(contents.residual, contents.header, &coarse);
    int changed = 0;
    for (int y = 0; y < coarse.picture_height; ++y) {
      for (int x = 0; x < coarse.picture_width; ++x) {
        int sum = 0, count = 0;
        bool clamped = false;
        for (int yy = y * reduce; yy < std::min(23, (y + 1) * reduce); ++yy) {
          for (int xx = x * reduce; xx < std::min(37, (x + 1) * reduce); ++xx) {
            const int v = full.pixels[static_cast<std::size_t>(yy) * 37 + xx];
            clamped = clamped || v == 0 || v == 255;
            sum += v - 128;
            ++count;
          }
        }
        if (clamped) continue;
        const double mean = static_cast<double>(sum) / count;
        const int expected = std::clamp(128 + static_cast<int>(std::floor(mean + 0.5)), 0, 255);
        EXPECT_EQ(coarse.pixels[static_cast<std::size_t>(y) * coarse.width + x], expected)
            << x << ", " << y;
        changed += expected != 128;
      }
    }
    EXPECT_GT(changed, 0);
  }
}

TEST(Residual2, WithoutTheFlagTheEncoderWritesNoSectionAndTheSamePartitionDecodesAsBefore) {
  TestPicture picture = test_picture(45, 29, 3);
  Stream2Settings settings = quick_settings();
  settings.residual = false;
  Stream2Result off;
  ASSERT_TRUE(encode_stream2(picture.view(), settings, &off));
  Stream2Contents contents;
  ASSERT_TRUE(parse_stream2(off.bytes.data(), off.bytes.size(), &contents).ok());
  EXPECT_EQ(contents.header.flags & kStream2Residual, 0);
  EXPECT_TRUE(contents.residual.blocks.empty());
  EXPECT_EQ(contents.residual.step, 0);

  // A stream with the section, its flag cleared and the section cut off:
  // its partition's picture is the one the section corrects.
  const Stream2Result on = encode(picture, 0.05);
  Stream2Contents with;
  ASSERT_TRUE(parse_stream2(on.bytes.data(), on.bytes.size(), &with).ok());
  ASSERT_FALSE(with.residual.blocks.empty());
  const std::vector<std::uint8_t> payload = payload_of(on.bytes);
  const std::vector<std::uint8_t> cleared =
      reassembled(on.bytes, payload, payload.size(), with.header.flags & ~kStream2Residual);
  Stream2Contents without;
  ASSERT_TRUE(parse_stream2(cleared.data(), cleared.size(), &without).ok());
  EXPECT_TRUE(without.residual.blocks.empty());
  Stream2Contents bare = with;
  bare.residual = Residual2{};
  EXPECT_EQ(render_stream2(without, 1, 10).pixels, render_stream2(bare, 1, 10).pixels);
  EXPECT_NE(render_stream2(without, 1, 10).pixels, render_stream2(with, 1, 10).pixels);
}

TEST(Residual2, ACutOrDamagedSectionIsRefusedWithAFaultOrReadWithinThePayload) {
  TestPicture picture = test_picture(40, 36, 11);
  const Stream2Result result = encode(picture, 0.02);
  Stream2Contents whole;
  ASSERT_TRUE(parse_stream2(result.bytes.data(), result.bytes.size(), &whole).ok());
  ASSERT_GT(whole.residual.blocks.size(), 4u);
  const std::vector<std::uint8_t> payload = payload_of(result.bytes);
  const int flags = whole.header.flags;
  int refused = 0;
  // Every cut: the section's last bytes are where a short payload shows.
  for (std::size_t cut = 0; cut < payload.size(); ++cut) {
    const std::vector<std::uint8_t> stream = reassembled(result.bytes, payload, cut, flags);
    Stream2Contents contents;
    const Status status = parse_stream2(stream.data(), stream.size(), &contents);
    if (!status.ok()) {
      EXPECT_EQ(status.code, StatusCode::kInvalidStream) << "cut " << cut;
      EXPECT_NE(status.fault.kind, StreamFault::Kind::kNone) << "cut " << cut;
      ++refused;
    }
  }
  EXPECT_GT(refused, 0);
  // Bytes of the section flipped: read in full or refused, and what is read
  // renders.
  for (std::size_t at = payload.size() / 2; at < payload.size(); ++at) {
    std::vector<std::uint8_t> changed = payload;
    changed[at] ^= 0x5A;
    const std::vector<std::uint8_t> stream =
        reassembled(result.bytes, changed, changed.size(), flags);
    Stream2Contents contents;
    const Status status = parse_stream2(stream.data(), stream.size(), &contents);
    if (!status.ok()) {
      EXPECT_NE(status.fault.kind, StreamFault::Kind::kNone) << "byte " << at;
      continue;
    }
    const Picture2 decoded = render_stream2(contents, 2, 2);
    EXPECT_EQ(decoded.pixels.size(), static_cast<std::size_t>(4 * 40 * 36));
  }
}

}  // namespace
}  // namespace qln::test
