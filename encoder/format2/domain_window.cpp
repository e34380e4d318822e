// The screen of a block over its window of domains: portable, SSE2 and AVX2 products, float bounds.
#include "encoder/format2/domain_window.h"

#include <cstddef>
#include <limits>

#include "kernels/block_dot.h"
#include "kernels/block_dot_avx2.h"
#include "kernels/simd.h"

namespace qln {
namespace {

// Domains narrower than this have their products taken a row of windows at
// a time by the SSE2 kernels; the others one window at a time.
constexpr int kRowProductWidth = 4;

// How far the float covariance may be from the double one, for a block of
// sum `sum`. With grey levels 0..255 and sum >= 0, the product and sum x
// mean are each at most 255 x sum, and each of the three float roundings
// (the product to a float, sum x mean, the difference) is within 2^-24 of
// what it rounds: within 2^-24 x 2 x 510 x sum of the exact difference, 6.1e-5 x sum,
// and the double one nearer still. A margin over that, and over the
// rounding of the margin itself.
float covariance_margin(double sum) { return static_cast<float>(6.7e-5 * sum + 1e-3); }

void size_outputs(const DomainWindow2& w, WindowScreen2* out) {
  out->pitch = (w.x1 - w.x0 + 16) / 16 * 16;
  const std::size_t rows = static_cast<std::size_t>(w.y1 - w.y0 + 1);
  out->products.resize(rows * out->pitch);
  out->bounds.resize(rows * out->pitch);
  out->row_bounds.resize(rows);
}

const std::int16_t* domain_row(const DomainWindow2& w, int y) {
  return w.half + static_cast<std::size_t>(y) * w.half_width + w.x0;
}
const float* mean_row(const DomainWindow2& w, int y) {
  return w.means + static_cast<std::size_t>(y) * w.stats_width + w.x0;
}
const float* inverse_row(const DomainWindow2& w, int y) {
  return w.inverse_variances + static_cast<std::size_t>(y) * w.stats_width + w.x0;
}

// One row's bounds from its products: (|product - sum x mean| + margin)^2 x
// inverse variance, in floats; -infinity for a flat domain. Each rounding
// can only lower the bound by a few parts in 2^24, which the threshold allows for.
// Returns the largest.
float bound_row_portable(const std::int32_t* raw, const float* mean, const float* inverse,
                         int count, float sum, float margin, float* bounds) {
  float largest = -std::numeric_limits<float>::infinity();
  for (int i = 0; i < count; ++i) {
    const float covariance = static_cast<float>(raw[i]) - sum * mean[i];
    const float most = (covariance < 0.0f ? -covariance : covariance) + margin;
    bounds[i] =
        inverse[i] == 0.0f ? -std::numeric_limits<float>::infinity() : most * most * inverse[i];
    if (bounds[i] > largest) largest = bounds[i];
  }
  return largest;
}

#if QLN_BLOCK_DOT_SSE2
// A row at a time: the narrow domains' products a row of windows at once,
// the others' one by one, flat domains passed over.
void screen_window_sse2(const DomainWindow2& w, WindowScreen2* out) {
  const int count = w.x1 - w.x0 + 1;
  const float sum = static_cast<float>(w.sum), margin = covariance_margin(w.sum);
  for (int y = w.y0; y <= w.y1; ++y) {
    const std::size_t at = static_cast<std::size_t>(y - w.y0) * out->pitch;
    std::int32_t* products = out->products.data() + at;
    const std::int16_t* row = domain_row(w, y);
    const float* inverse = inverse_row(w, y);
    if (w.dw <= kRowProductWidth) {
      block_dot_row_sse2(w.block, w.dw, w.dh, row, w.half_width, count, w.half_width - w.x0,
                         products);
    } else {
      for (int i = 0; i < count; ++i) {
        products[i] =
            inverse[i] == 0.0f ? 0 : block_dot_sse2(w.block, w.dw, w.dh, row + i, w.half_width);
      }
    }
    out->row_bounds[static_cast<std::size_t>(y - w.y0)] = bound_row_portable(
        products, mean_row(w, y), inverse, count, sum, margin, out->bounds.data() + at);
  }
}
#endif

#if QLN_BLOCK_DOT_AVX2
// The products of a block up to 8 wide, its pixels in pairs as one 32-bit
// lane holds them, with the sixteen windows side by side from `line`: it
// reads the picture up to line[dw + 14] on each of the block's dh rows.
__attribute__((target("avx2"))) inline void sixteen_products_avx2(const std::int16_t* line0,
                                                                  std::ptrdiff_t stride, int dw,
                                                                  int dh, const std::int32_t* pair,
                                                                  std::int32_t* out) {
  __m256i low = _mm256_setzero_si256(), high = _mm256_setzero_si256();
  for (int r = 0, p = 0; r < dh; ++r) {
    const std::int16_t* line = line0 + r * stride;
    for (int c = 0; c < dw; c += 2, ++p) {
      const __m256i left = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(line + c));
      const __m256i right = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(line + c + 1));
      const __m256i both = _mm256_set1_epi32(pair[p]);
      low = _mm256_add_epi32(low, _mm256_madd_epi16(_mm256_unpacklo_epi16(left, right), both));
      high = _mm256_add_epi32(high, _mm256_madd_epi16(_mm256_unpackhi_epi16(left, right), both));
    }
  }
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_permute2x128_si256(low, high, 0x20));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 8),
                      _mm256_permute2x128_si256(low, high, 0x31));
}

// The products of a block up to 8 wide, its pixels in pairs as one 32-bit
// lane holds them, with eight windows side by side from `line0` and the
// eight below them, one row in each half of the register: it reads the
// picture up to line0[dw + 6] on each of the block's dh + 1 rows.
__attribute__((target("avx2"))) inline void two_rows_of_eight_avx2(const std::int16_t* line0,
                                                                   std::ptrdiff_t stride, int dw,
                                                                   int dh, const std::int32_t* pair,
                                                                   std::int32_t* out,
                                                                   std::int32_t* below) {
  __m256i low = _mm256_setzero_si256(), high = _mm256_setzero_si256();
  for (int r = 0, p = 0; r < dh; ++r) {
    const std::int16_t* line = line0 + r * stride;
    for (int c = 0; c < dw; c += 2, ++p) {
      const __m256i left = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(line + stride + c),
                                               reinterpret_cast<const __m128i*>(line + c));
      const __m256i right =
          _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(line + stride + c + 1),
                              reinterpret_cast<const __m128i*>(line + c + 1));
      const __m256i both = _mm256_set1_epi32(pair[p]);
      low = _mm256_add_epi32(low, _mm256_madd_epi16(_mm256_unpacklo_epi16(left, right), both));
      high = _mm256_add_epi32(high, _mm256_madd_epi16(_mm256_unpackhi_epi16(left, right), both));
    }
  }
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_permute2x128_si256(low, high, 0x20));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(below),
                      _mm256_permute2x128_si256(low, high, 0x31));
}

// The whole window in one call. Domains up to 8 wide: in a window at most
// eight wide with room on the right, two rows of eight at a time; else
// sixteen windows of a row at a time, near the picture's right edge the
// sixteen that end with the row (or, in a picture too narrow for that,
// eight, then one by one);
// wider ones: one window at a time, sixteen samples at once, flat domains
// passed over. Then eight bounds at a time, the last ones read under a mask,
// by the float operations of bound_row_portable.
__attribute__((target("avx2"))) void screen_window_avx2(const DomainWindow2& w,
                                                        WindowScreen2* out) {
  const int count = w.x1 - w.x0 + 1;
  const std::ptrdiff_t readable = w.half_width - w.x0;
  const bool narrow = w.dw <= 8;
  const bool two_rows = narrow && count <= 8 && 8 + w.dw <= readable;
  // The block's pixels in pairs, as one 32-bit lane holds them.
  std::int32_t pair[8 / 2 * 64];
  if (narrow) {
    for (int r = 0; r < w.dh; ++r) {
      for (int c = 0; c < w.dw; c += 2) {
        const std::int16_t* b = w.block + r * w.dw + c;
        pair[r * (w.dw / 2) + c / 2] = static_cast<std::int32_t>(
            (static_cast<std::uint32_t>(static_cast<std::uint16_t>(b[1])) << 16) |
            static_cast<std::uint16_t>(b[0]));
      }
    }
  }
  const __m256 sum = _mm256_set1_ps(static_cast<float>(w.sum));
  const __m256 margin = _mm256_set1_ps(covariance_margin(w.sum));
  const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
  const __m256 flat = _mm256_set1_ps(-std::numeric_limits<float>::infinity());
  const __m256i lane_numbers = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  for (int y = w.y0; y <= w.y1; ++y) {
    const std::size_t at = static_cast<std::size_t>(y - w.y0) * out->pitch;
    std::int32_t* products = out->products.data() + at;
    const std::int16_t* row = domain_row(w, y);
    const float* inverse = inverse_row(w, y);
    // A window at most eight wide: its rows two at a time, the second of
    // a pair done with the first.
    const bool second_of_pair = two_rows && (y - w.y0) % 2 == 1;
    if (second_of_pair) {
      // Its products are in already.
    } else if (two_rows && y < w.y1) {
      two_rows_of_eight_avx2(row, w.half_width, w.dw, w.dh, pair, products, products + out->pitch);
    } else if (narrow) {
      int k = 0;
      for (; k < count && k + 16 + w.dw <= readable; k += 16) {
        sixteen_products_avx2(row + k, w.half_width, w.dw, w.dh, pair, products + k);
      }
      // Near the picture's right edge: the sixteen windows that end where
      // the row does, some of them done already, when the picture reaches
      // that far to the left.
      const std::ptrdiff_t back = readable - w.dw - 15;
      if (k < count && w.x0 + back >= 0) {
        std::int32_t last[16];
        sixteen_products_avx2(row + back, w.half_width, w.dw, w.dh, pair, last);
        for (; k < count; ++k) products[k] = last[k - back];
      }
      for (; k < count && k + 8 + w.dw <= readable; k += 8) {
        __m128i low = _mm_setzero_si128(), high = _mm_setzero_si128();
        for (int r = 0, p = 0; r < w.dh; ++r) {
          const std::int16_t* line = row + r * w.half_width + k;
          for (int c = 0; c < w.dw; c += 2, ++p) {
            const __m128i left = _mm_loadu_si128(reinterpret_cast<const __m128i*>(line + c));
            const __m128i right = _mm_loadu_si128(reinterpret_cast<const __m128i*>(line + c + 1));
            const __m128i both = _mm_set1_epi32(pair[p]);
            low = _mm_add_epi32(low, _mm_madd_epi16(_mm_unpacklo_epi16(left, right), both));
            high = _mm_add_epi32(high, _mm_madd_epi16(_mm_unpackhi_epi16(left, right), both));
          }
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(products + k), low);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(products + k + 4), high);
      }
      for (; k < count; ++k) {
        products[k] = block_dot_portable(w.block, w.dw, w.dh, row + k, w.half_width);
      }
    } else {
      block_dot_windows_avx2(w.block, w.dw, w.dh, row, w.half_width, count, inverse, products);
    }
    const float* mean = mean_row(w, y);
    float* bounds = out->bounds.data() + at;
    __m256 largest = flat;
    for (int i = 0; i < count; i += 8) {
      __m256 means, inverses;
      if (count - i >= 8) {
        means = _mm256_loadu_ps(mean + i);
        inverses = _mm256_loadu_ps(inverse + i);
      } else {
        // Past the window: no reads, and flat.
        const __m256i lanes = _mm256_cmpgt_epi32(_mm256_set1_epi32(count - i), lane_numbers);
        means = _mm256_maskload_ps(mean + i, lanes);
        inverses = _mm256_maskload_ps(inverse + i, lanes);
      }
      const __m256 raw =
          _mm256_cvtepi32_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(products + i)));
      const __m256 covariance = _mm256_sub_ps(raw, _mm256_mul_ps(sum, means));
      const __m256 most = _mm256_add_ps(_mm256_and_ps(covariance, magnitude), margin);
      const __m256 bound = _mm256_mul_ps(_mm256_mul_ps(most, most), inverses);
      const __m256 kept =
          _mm256_blendv_ps(bound, flat, _mm256_cmp_ps(inverses, _mm256_setzero_ps(), _CMP_EQ_OQ));
      _mm256_storeu_ps(bounds + i, kept);
      largest = _mm256_max_ps(largest, kept);
    }
    __m128 most = _mm_max_ps(_mm256_castps256_ps128(largest), _mm256_extractf128_ps(largest, 1));
    most = _mm_max_ps(most, _mm_movehl_ps(most, most));
    most = _mm_max_ss(most, _mm_shuffle_ps(most, most, 1));
    out->row_bounds[static_cast<std::size_t>(y - w.y0)] = _mm_cvtss_f32(most);
  }
}
#endif

// A window of step over 1, a row of the lattice at a time: each domain's
// product by the fastest kernel there is (the portable one unless fast),
// flat domains passed over, and the bounds of bound_row_portable from the
// statistics of the lattice, copied side by side.
void screen_lattice(const DomainWindow2& w, bool fast, WindowScreen2* out) {
  const int count = lattice_positions2(w.x1 - w.x0, w.step);
  const int rows = lattice_positions2(w.y1 - w.y0, w.step);
  out->pitch = (count + 15) / 16 * 16;
  out->products.resize(static_cast<std::size_t>(rows) * out->pitch);
  out->bounds.resize(out->products.size());
  out->row_bounds.resize(static_cast<std::size_t>(rows));
  const float sum = static_cast<float>(w.sum), margin = covariance_margin(w.sum);
#if QLN_BLOCK_DOT_AVX2
  const bool avx2 = fast && block_dot_avx2_enabled() && w.dw % 16 == 0;
#endif
#if QLN_BLOCK_DOT_SSE2
  const bool sse2 = fast && simd_enabled();
#endif
  float means[kWindowRow2], inverses[kWindowRow2];
  for (int r = 0; r < rows; ++r) {
    const int y = w.y0 + r * w.step;
    const std::size_t at = static_cast<std::size_t>(r) * out->pitch;
    std::int32_t* products = out->products.data() + at;
    const std::int16_t* row = domain_row(w, y);
    const float* mean = mean_row(w, y);
    const float* inverse = inverse_row(w, y);
    for (int i = 0; i < count; ++i) {
      means[i] = mean[static_cast<std::ptrdiff_t>(i) * w.step];
      inverses[i] = inverse[static_cast<std::ptrdiff_t>(i) * w.step];
    }
    for (int i = 0; i < count; ++i) {
      const std::int16_t* window = row + static_cast<std::ptrdiff_t>(i) * w.step;
      if (inverses[i] == 0.0f) {
        products[i] = 0;
        continue;
      }
#if QLN_BLOCK_DOT_AVX2
      if (avx2) {
        block_dot_windows_avx2(w.block, w.dw, w.dh, window, w.half_width, 1, inverses + i,
                               products + i);
        continue;
      }
#endif
#if QLN_BLOCK_DOT_SSE2
      if (sse2) {
        products[i] = block_dot_sse2(w.block, w.dw, w.dh, window, w.half_width);
        continue;
      }
#endif
      products[i] = block_dot_portable(w.block, w.dw, w.dh, window, w.half_width);
    }
    out->row_bounds[static_cast<std::size_t>(r)] =
        bound_row_portable(products, means, inverses, count, sum, margin, out->bounds.data() + at);
  }
}

}  // namespace

void screen_window2_portable(const DomainWindow2& w, WindowScreen2* out) {
  if (w.step != 1) {
    screen_lattice(w, false, out);
    return;
  }
  size_outputs(w, out);
  const int count = w.x1 - w.x0 + 1;
  const float sum = static_cast<float>(w.sum), margin = covariance_margin(w.sum);
  for (int y = w.y0; y <= w.y1; ++y) {
    const std::size_t at = static_cast<std::size_t>(y - w.y0) * out->pitch;
    std::int32_t* products = out->products.data() + at;
    block_dot_row_portable(w.block, w.dw, w.dh, domain_row(w, y), w.half_width, count, products);
    out->row_bounds[static_cast<std::size_t>(y - w.y0)] = bound_row_portable(
        products, mean_row(w, y), inverse_row(w, y), count, sum, margin, out->bounds.data() + at);
  }
}

void screen_window2(const DomainWindow2& w, WindowScreen2* out) {
  if (w.step != 1) {
    screen_lattice(w, true, out);
    return;
  }
#if QLN_BLOCK_DOT_AVX2
  if (block_dot_avx2_enabled() && (w.dw <= 8 ? w.dw % 2 == 0 : w.dw % 16 == 0)) {
    size_outputs(w, out);
    screen_window_avx2(w, out);
    return;
  }
#endif
#if QLN_BLOCK_DOT_SSE2
  if (simd_enabled()) {
    size_outputs(w, out);
    screen_window_sse2(w, out);
    return;
  }
#endif
  screen_window2_portable(w, out);
}

}  // namespace qln
