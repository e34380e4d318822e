// Picture metrics: hand-computed figures, SSIM against a direct window-by-window sum, refusals.
#include "metrics/picture_metrics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace qln {
namespace {

// A picture stored with `pad` extra bytes at the end of each row, filled
// with a value the metrics must never read.
struct Picture {
  int width, height, pad;
  std::vector<std::uint8_t> bytes;
  std::vector<std::uint8_t*> rows;  // into bytes, which a move keeps where they are

  Picture(int w, int h, int p = 0)
      : width(w),
        height(h),
        pad(p),
        bytes(static_cast<std::size_t>((w + p) * h), 0xEE),
        rows(static_cast<std::size_t>(h)) {
    // Each row starts width + pad bytes after the one before: with width 12 and pad 3, row 2
    // starts at byte 30. The pointers are taken once here, so bytes must not be resized
    // afterwards.
    for (int y = 0; y < h; ++y) rows[static_cast<std::size_t>(y)] = &at(0, y);
  }
  // A copied rows would still point into the source's bytes, so copying is ruled out. That also
  // suppresses the implicit move, which the helpers need to return a named Picture, hence the
  // defaulted one below.
  Picture(const Picture&) = delete;
  Picture& operator=(const Picture&) = delete;
  Picture(Picture&&) = default;

  // There is no bounds check: an x from width to width + pad - 1 lands in the padding, so loops
  // over pixels stop at width.
  std::uint8_t& at(int x, int y) { return bytes[static_cast<std::size_t>(y * (width + pad) + x)]; }
  std::uint8_t at(int x, int y) const {
    return bytes[static_cast<std::size_t>(y * (width + pad) + x)];
  }
  // The view borrows both the row table and the pixels, so it is valid only while this Picture
  // lives.
  PixelRows view() const { return PixelRows{width, height, rows.data()}; }
};

Picture random_picture(int width, int height, unsigned seed, int pad = 0) {
  Picture p(width, height, pad);
  std::mt19937 random(seed);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // Smooth shading plus noise, so that windows have structure.
      const int shade = (x * 3 + y * 5) % 200;
      // The shade is at most 199 and the noise at most 55, so the sum is at most 254 and the cast
      // cannot wrap.
      p.at(x, y) = static_cast<std::uint8_t>(shade + static_cast<int>(random() % 56));
    }
  }
  return p;
}

// The same picture with some pixels moved by up to `amount` grey levels.
Picture disturbed(const Picture& source, int amount, unsigned seed) {
  Picture p(source.width, source.height, source.pad);
  // Both pictures have the same width, height and pad, so the buffers match in size and the
  // padding is carried over too. The row pointers stay the new picture's own.
  std::copy(source.bytes.begin(), source.bytes.end(), p.bytes.begin());
  std::mt19937 random(seed);
  for (int y = 0; y < p.height; ++y) {
    for (int x = 0; x < p.width; ++x) {
      // For amount 3 the remainder is 0 to 6, so the shift is -3 to 3.
      const int v = p.at(x, y) + static_cast<int>(random() % (2 * amount + 1)) - amount;
      // Clamping keeps a dark pixel dark: 2 - 3 becomes 0, where a bare cast would give 255.
      p.at(x, y) = static_cast<std::uint8_t>(std::min(255, std::max(0, v)));
    }
  }
  return p;
}

// SSIM straight from its definition: each 11 x 11 window summed on its own.
double direct_ssim(const Picture& a, const Picture& b) {
  double w1[11];
  double total = 0.0;
  for (int k = 0; k < 11; ++k) total += w1[k] = std::exp(-(k - 5) * (k - 5) / 4.5);
  // With the weights summing to 1, so do the products w1[i] * w1[j] over a window, which makes ma
  // and mb weighted means.
  for (double& w : w1) w /= total;
  // The usual SSIM constants, (0.01 * 255)^2 and (0.03 * 255)^2, keep the quotient defined when
  // means or variances are zero.
  const double c1 = 2.55 * 2.55;
  const double c2 = 7.65 * 7.65;
  double sum = 0.0;
  int windows = 0;
  // Only windows wholly inside the picture count: 12 x 30 gives 2 * 20 = 40. Both sides must be at
  // least 11, or the final division has no windows to divide by.
  for (int top = 0; top + 11 <= a.height; ++top) {
    for (int left = 0; left + 11 <= a.width; ++left) {
      double ma = 0, mb = 0, maa = 0, mbb = 0, mab = 0;
      for (int i = 0; i < 11; ++i) {
        for (int j = 0; j < 11; ++j) {
          const double w = w1[i] * w1[j];
          const double x = a.at(left + j, top + i);
          const double y = b.at(left + j, top + i);
          ma += w * x;
          mb += w * y;
          maa += w * x * x;
          mbb += w * y * y;
          mab += w * x * y;
        }
      }
      // Variance as the mean of squares less the square of the mean, and the covariance likewise.
      const double va = maa - ma * ma, vb = mbb - mb * mb, cov = mab - ma * mb;
      sum += (2 * ma * mb + c1) * (2 * cov + c2) / ((ma * ma + mb * mb + c1) * (va + vb + c2));
      ++windows;
    }
  }
  return sum / windows;
}

TEST(PictureMetrics, DifferencesOfAHandMadePairGiveTheirMsePsnrAndLargest) {
  // Differences 0, 1, 2, ..., 7 over eight pixels; one of 20 the other way.
  Picture a(4, 3), b(4, 3);
  for (int i = 0; i < 12; ++i) {
    a.at(i % 4, i / 4) = 100;
    b.at(i % 4, i / 4) = static_cast<std::uint8_t>(i < 8 ? 100 + i : 100);
  }
  // This pixel is darker in b while the others are equal or brighter, so a largest b - a taken
  // with its sign would be 7, not 20.
  b.at(3, 2) = 80;
  PictureMetrics m;
  ASSERT_TRUE(compare_pictures(a.view(), b.view(), &m).ok());
  // The sum is 540 over all 12 pixels, equal ones included, so the MSE is 45.
  const double mse = (0 + 1 + 4 + 9 + 16 + 25 + 36 + 49 + 400) / 12.0;
  EXPECT_DOUBLE_EQ(m.mse, mse);
  EXPECT_DOUBLE_EQ(m.psnr, 10 * std::log10(255.0 * 255.0 / mse));
  EXPECT_EQ(m.max_difference, 20);
  EXPECT_FALSE(m.has_ssim) << "a 4 x 3 picture holds no 11 x 11 window";
}

TEST(PictureMetrics, IdenticalPicturesHaveInfinitePsnrAndSsimOne) {
  const Picture a = random_picture(40, 23, 7);
  PictureMetrics m;
  ASSERT_TRUE(compare_pictures(a.view(), a.view(), &m).ok());
  EXPECT_EQ(m.mse, 0.0);
  EXPECT_EQ(m.psnr, std::numeric_limits<double>::infinity());
  EXPECT_EQ(m.max_difference, 0);
  ASSERT_TRUE(m.has_ssim);
  // Exact equality is fair here: with b equal to a, the numerator and denominator of the SSIM
  // quotient coincide.
  EXPECT_EQ(m.ssim, 1.0);
}

TEST(PictureMetrics, FlatPicturesHaveTheLuminanceTermAlone) {
  // No variance anywhere: SSIM = (2 u v + C1) / (u^2 + v^2 + C1).
  Picture a(16, 12), b(16, 12);
  for (std::uint8_t& v : a.bytes) v = 100;
  for (std::uint8_t& v : b.bytes) v = 140;
  PictureMetrics m;
  ASSERT_TRUE(compare_pictures(a.view(), b.view(), &m).ok());
  const double c1 = 2.55 * 2.55;
  // The variance factor is C2 / C2 = 1, leaving 28006.5025 / 29606.5025, about 0.946.
  EXPECT_NEAR(m.ssim, (2 * 100 * 140 + c1) / (100 * 100 + 140 * 140 + c1), 1e-12);
  EXPECT_DOUBLE_EQ(m.mse, 1600.0);
  EXPECT_EQ(m.max_difference, 40);
}

TEST(PictureMetrics, SsimAgreesWithTheDirectWindowSum) {
  // (width, height, row padding, noise added): the smallest picture with an
  // SSIM, rows longer than the window ring, padded rows, heavy and light damage.
  struct Case {
    int width, height, pad, amount;
  };
  const Case cases[] = {{11, 11, 0, 30}, {12, 30, 3, 10}, {37, 19, 0, 2}, {64, 48, 5, 60}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << " x " << c.height << " pad " << c.pad);
    const Picture a = random_picture(c.width, c.height, 11, c.pad);
    // A seed other than the picture's own keeps the damage from repeating the noise already in it.
    const Picture b = disturbed(a, c.amount, 12);
    PictureMetrics m;
    ASSERT_TRUE(compare_pictures(a.view(), b.view(), &m).ok());
    ASSERT_TRUE(m.has_ssim);
    // The tolerance leaves room for rounding when the same sums are added in another order.
    EXPECT_NEAR(m.ssim, direct_ssim(a, b), 1e-12);
    EXPECT_LT(m.ssim, 1.0);
    // The order of the pictures does not matter.
    PictureMetrics swapped;
    ASSERT_TRUE(compare_pictures(b.view(), a.view(), &swapped).ok());
    EXPECT_NEAR(swapped.ssim, m.ssim, 1e-12);
    EXPECT_EQ(swapped.mse, m.mse);
  }
}

TEST(PictureMetrics, MoreDamageLowersSsimAndPsnr) {
  const Picture a = random_picture(48, 48, 3);
  PictureMetrics light, heavy;
  // The temporary picture lives to the end of the full expression, so its view is still valid
  // during the call. Both calls use the same seed and differ only in amount.
  ASSERT_TRUE(compare_pictures(a.view(), disturbed(a, 3, 4).view(), &light).ok());
  ASSERT_TRUE(compare_pictures(a.view(), disturbed(a, 40, 4).view(), &heavy).ok());
  EXPECT_GT(light.ssim, heavy.ssim);
  EXPECT_GT(light.psnr, heavy.psnr);
}

TEST(PictureMetrics, RefusalsLeaveTheFiguresAlone) {
  const Picture a = random_picture(20, 20, 1);
  const Picture wider = random_picture(21, 20, 1);
  const Picture taller = random_picture(20, 21, 1);
  PixelRows no_data = a.view();
  no_data.rows = nullptr;
  PixelRows no_columns = a.view();
  no_columns.width = 0;
  PixelRows no_rows = a.view();
  no_rows.height = 0;
  struct Case {
    PixelRows first, second;
    StatusCode expected;
  };
  // An empty picture is reported ahead of a size mismatch: the fourth pair differs in width, 20
  // against 0, yet expects kNoPixels.
  const Case cases[] = {{a.view(), wider.view(), StatusCode::kSizesDiffer},
                        {taller.view(), a.view(), StatusCode::kSizesDiffer},
                        {no_data, a.view(), StatusCode::kNoPixels},
                        {a.view(), no_columns, StatusCode::kNoPixels},
                        {no_rows, no_rows, StatusCode::kNoPixels}};
  for (const Case& c : cases) {
    PictureMetrics m;
    // No real MSE is negative, so finding -1 afterwards shows the refused call did not write the
    // field.
    m.mse = -1.0;
    EXPECT_EQ(compare_pictures(c.first, c.second, &m).code, c.expected);
    EXPECT_EQ(m.mse, -1.0);
  }
}

TEST(PictureMetrics, ProgressRisesToOneOverTheRows) {
  const Picture a = random_picture(30, 200, 5);
  const Picture b = disturbed(a, 5, 6);
  std::vector<double> reported;
  PictureMetrics m;
  ASSERT_TRUE(compare_pictures(a.view(), b.view(), &m, [&reported](double fraction) {
                reported.push_back(fraction);
              }).ok());
  // Also guards front() and back() below, which need a non-empty vector.
  ASSERT_GE(reported.size(), 3u);
  // The strict rise rules out repeated reports, so 1.0 can appear only once, at the end.
  for (std::size_t i = 1; i < reported.size(); ++i) EXPECT_GT(reported[i], reported[i - 1]);
  EXPECT_GT(reported.front(), 0.0);
  EXPECT_EQ(reported.back(), 1.0);
}

}  // namespace
}  // namespace qln
