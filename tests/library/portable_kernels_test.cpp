// The SSE2 kernels against their portable versions, through the whole codec:
// every way of encoding and decoding gives the same bytes and pixels with the
// SSE2 kernels switched off, so the portable code that a machine without
// SSE2 would run is built and checked here too.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "kernels/simd.h"
#include "quilloran/quilloran.h"

namespace {

// Shading, a sharp-edged disc and a fine texture, with a picture size that is
// not a multiple of any block side.
std::vector<std::uint8_t> textured(int w, int h) {
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(w) * h);
  unsigned state = 2024u;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      state = state * 1103515245u + 12345u;
      double v = 80 + 0.6 * x + 30 * std::sin(x * 0.11) * std::cos(y * 0.07);
      const double dx = x - 0.55 * w, dy = y - 0.45 * h;
      if (dx * dx + dy * dy < 0.08 * w * h) v += 70;
      v += static_cast<int>((state >> 16) % 17) - 8;
      pixels[static_cast<std::size_t>(y) * w + x] =
          static_cast<std::uint8_t>(std::lround(std::fmin(255.0, std::fmax(0.0, v))));
    }
  }
  return pixels;
}

struct Way {
  const char* name;
  std::function<std::vector<std::uint8_t>(const quilloran::GreyView&)> encode;
};

std::vector<std::uint8_t> plain(const quilloran::GreyView& view, quilloran::EncoderSettings s) {
  const quilloran::EncodeResult result = quilloran::encode(view, s);
  EXPECT_TRUE(result.ok()) << result.error.message;
  return result.data;
}

std::vector<std::uint8_t> targeted(const quilloran::GreyView& view,
                                   quilloran::QualitySettings s) {
  const quilloran::QualityResult result = quilloran::encode_quality(view, s);
  EXPECT_TRUE(result.ok()) << result.error.message;
  return result.data;
}

TEST(PortableKernels, EveryEncodeAndDecodeGivesTheSameBytesAndPixelsWithoutSse2) {
  const int width = 101, height = 77;
  const std::vector<std::uint8_t> pixels = textured(width, height);
  const quilloran::GreyView view{pixels.data(), width, height, width};

  quilloran::EncoderSettings dense;  // 4 x 4 and 8 x 8 ranges, every class searched
  dense.min_depth = 3;
  dense.max_depth = 7;
  dense.tolerance = 2.0;
  dense.subclass_search = dense.fullclass_search = true;
  quilloran::EncoderSettings second;
  second.format = 2;
  second.effort = 3;
  quilloran::QualitySettings quality;
  quality.target_size = 900;
  quilloran::QualitySettings second_quality = quality;
  second_quality.format = 2;
  second_quality.effort = 2;

  const Way ways[] = {
      {"format 1, the default settings", [](auto& v) { return plain(v, {}); }},
      {"format 1, dense settings", [&](auto& v) { return plain(v, dense); }},
      {"format 1, a target size", [&](auto& v) { return targeted(v, quality); }},
      {"format 2", [&](auto& v) { return plain(v, second); }},
      {"format 2, a target size", [&](auto& v) { return targeted(v, second_quality); }},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    const std::vector<std::uint8_t> with_sse2 = way.encode(view);
    ASSERT_FALSE(with_sse2.empty());
    for (const int scale : {1, 2}) {
      quilloran::DecodeOptions options;
      options.scale = scale;
      const quilloran::DecodeResult decoded =
          quilloran::decode(with_sse2.data(), with_sse2.size(), options);
      ASSERT_TRUE(decoded.ok()) << decoded.error.message;
      quilloran::DecodeResult portable_decode;
      std::vector<std::uint8_t> portable_bytes;
      {
        const qln::PortableKernelsOnly portable;
        if (scale == 1) portable_bytes = way.encode(view);
        portable_decode = quilloran::decode(with_sse2.data(), with_sse2.size(), options);
      }
      if (scale == 1) {
        EXPECT_EQ(portable_bytes, with_sse2);
      }
      ASSERT_TRUE(portable_decode.ok()) << portable_decode.error.message;
      EXPECT_EQ(portable_decode.picture.pixels, decoded.picture.pixels) << "zoom " << scale;
    }
  }
}

}  // namespace
