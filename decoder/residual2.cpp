// The format-2 residual's inverse transform and its addition to a picture.
#include "decoder/residual2.h"

#include <algorithm>
#include <climits>
#include <vector>

#include "kernels/simd.h"

#if QLN_HAVE_SSE2 && defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>
#define QLN_RESIDUAL2_AVX2 1
#else
#define QLN_RESIDUAL2_AVX2 0
#endif

namespace qln {
namespace {

std::uint8_t clamp_grey(int v) { return static_cast<std::uint8_t>(std::max(0, std::min(255, v))); }

// Floor of a / b for b > 0.
int floor_div(int a, int b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

// Every term of the two passes is a weighed level times two of the rows'
// entries (at most 12 each), so while step times the sum of the weighed
// levels' magnitudes stays within this, every partial sum, the half added
// for rounding included, fits 32 bits and gives the 64-bit sums exactly.
constexpr std::int64_t kNarrowMost = (std::int64_t{INT32_MAX} - 4096) / (12 * 12);

// The sparse transform in 32 bits, for blocks within kNarrowMost (nearly
// all): false, nothing written, for the others.
bool narrow_block_portable(const std::int16_t* levels, int step, int* out) {
  std::int32_t weighed[kResidualCoefficients];
  std::int64_t magnitude = 0;
  unsigned live_rows = 0;  // bit u: row u has a level that is not zero
  for (int u = 0; u < kResidualSide; ++u) {
    for (int v = 0; v < kResidualSide; ++v) {
      const int at = u * kResidualSide + v;
      const std::int32_t w = levels[at] * residual_level_weight(u, v);
      weighed[at] = w;
      magnitude += w < 0 ? -w : w;
      if (w != 0) live_rows |= 1u << u;
    }
  }
  if (magnitude * step > kNarrowMost) return false;
  std::int32_t sums[kResidualCoefficients] = {};
  for (int u = 0; u < kResidualSide; ++u) {
    if (!(live_rows >> u & 1)) continue;
    std::int32_t across[kResidualSide] = {};
    for (int v = 0; v < kResidualSide; ++v) {
      const std::int32_t w = weighed[u * kResidualSide + v] * step;
      if (w == 0) continue;
      for (int j = 0; j < kResidualSide; ++j) across[j] += w * kResidualBasis[v][j];
    }
    for (int i = 0; i < kResidualSide; ++i) {
      const std::int32_t basis = kResidualBasis[u][i];
      for (int j = 0; j < kResidualSide; ++j) sums[i * kResidualSide + j] += basis * across[j];
    }
  }
  for (int n = 0; n < kResidualCoefficients; ++n) {
    out[n] = std::max(-512, std::min(512, (sums[n] + 4096) >> 13));
  }
  return true;
}

#if QLN_RESIDUAL2_AVX2
// The levels' weights, row-major, and the transform's rows, as 32-bit lanes.
struct NarrowTables {
  alignas(32) std::int32_t weight[kResidualCoefficients] = {};
  alignas(32) std::int32_t basis[kResidualSide][kResidualSide] = {};
  NarrowTables() {
    for (int u = 0; u < kResidualSide; ++u) {
      for (int v = 0; v < kResidualSide; ++v) {
        weight[u * kResidualSide + v] = residual_level_weight(u, v);
        basis[u][v] = kResidualBasis[u][v];
      }
    }
  }
};
const NarrowTables kNarrowTables;

// narrow_block_portable's corrections, a row of eight in each of rows[].
__attribute__((target("avx2"), always_inline)) inline bool narrow_rows_avx2(
    const std::int16_t* levels, int step, __m256i* rows) {
  const NarrowTables& t = kNarrowTables;
  alignas(32) std::int32_t weighed[kResidualCoefficients];
  __m256i magnitude = _mm256_setzero_si256();
  unsigned live_rows = 0;
  for (int u = 0; u < kResidualSide; ++u) {
    const __m128i raw =
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(levels + u * kResidualSide));
    if (_mm_testz_si128(raw, raw)) continue;
    live_rows |= 1u << u;
    const __m256i w = _mm256_mullo_epi32(
        _mm256_cvtepi16_epi32(raw),
        _mm256_load_si256(reinterpret_cast<const __m256i*>(t.weight + u * kResidualSide)));
    _mm256_store_si256(reinterpret_cast<__m256i*>(weighed + u * kResidualSide), w);
    magnitude = _mm256_add_epi32(magnitude, _mm256_abs_epi32(w));
  }
  // At most 64 * 8192 * 26: the lanes' sum fits 32 bits.
  __m128i total =
      _mm_add_epi32(_mm256_castsi256_si128(magnitude), _mm256_extracti128_si256(magnitude, 1));
  total = _mm_add_epi32(total, _mm_shuffle_epi32(total, 0x4E));
  total = _mm_add_epi32(total, _mm_shuffle_epi32(total, 0xB1));
  if (static_cast<std::int64_t>(_mm_cvtsi128_si32(total)) * step > kNarrowMost) return false;
  const __m256i steps = _mm256_set1_epi32(step);
  __m256i sums[kResidualSide];
  for (__m256i& row : sums) row = _mm256_setzero_si256();
  for (int u = 0; u < kResidualSide; ++u) {
    if (!(live_rows >> u & 1)) continue;
    __m256i across = _mm256_setzero_si256();
    for (int v = 0; v < kResidualSide; ++v) {
      const std::int32_t w = weighed[u * kResidualSide + v];
      if (w == 0) continue;
      across = _mm256_add_epi32(
          across,
          _mm256_mullo_epi32(_mm256_set1_epi32(w),
                             _mm256_load_si256(reinterpret_cast<const __m256i*>(t.basis[v]))));
    }
    across = _mm256_mullo_epi32(across, steps);
    for (int i = 0; i < kResidualSide; ++i) {
      sums[i] =
          _mm256_add_epi32(sums[i], _mm256_mullo_epi32(_mm256_set1_epi32(t.basis[u][i]), across));
    }
  }
  const __m256i half = _mm256_set1_epi32(4096);
  const __m256i low = _mm256_set1_epi32(-512), high = _mm256_set1_epi32(512);
  for (int i = 0; i < kResidualSide; ++i) {
    const __m256i v = _mm256_srai_epi32(_mm256_add_epi32(sums[i], half), 13);
    rows[i] = _mm256_min_epi32(high, _mm256_max_epi32(low, v));
  }
  return true;
}

__attribute__((target("avx2"))) bool narrow_block_avx2(const std::int16_t* levels, int step,
                                                       int* out) {
  __m256i rows[kResidualSide];
  if (!narrow_rows_avx2(levels, step, rows)) return false;
  for (int i = 0; i < kResidualSide; ++i) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i * kResidualSide), rows[i]);
  }
  return true;
}

// The corrections added straight into eight rows of eight pixels, `stride`
// apart, each clamped to 0..255.
__attribute__((target("avx2"))) bool add_narrow_block_avx2(const std::int16_t* levels, int step,
                                                           std::uint8_t* pixels,
                                                           std::ptrdiff_t stride) {
  __m256i rows[kResidualSide];
  if (!narrow_rows_avx2(levels, step, rows)) return false;
  const __m256i zero = _mm256_setzero_si256(), white = _mm256_set1_epi32(255);
  for (int i = 0; i < kResidualSide; ++i) {
    std::uint8_t* row = pixels + i * stride;
    const __m256i grey = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<__m128i*>(row)));
    const __m256i sum =
        _mm256_min_epi32(white, _mm256_max_epi32(zero, _mm256_add_epi32(grey, rows[i])));
    // Lanes 0..3 and 4..7 as 16 bits in the low half, then as bytes.
    const __m256i words = _mm256_permute4x64_epi64(_mm256_packs_epi32(sum, sum), 0x08);
    const __m128i bytes = _mm_packus_epi16(_mm256_castsi256_si128(words), _mm_setzero_si128());
    _mm_storel_epi64(reinterpret_cast<__m128i*>(row), bytes);
  }
  return true;
}
#endif

// Adds a whole block's corrections into eight rows of eight pixels when
// the AVX2 kernel runs and the block is within kNarrowMost: false, nothing
// changed, otherwise.
bool add_narrow_block_fast(const std::int16_t* levels, int step, std::uint8_t* pixels,
                           std::ptrdiff_t stride) {
#if QLN_RESIDUAL2_AVX2
  static const bool have = __builtin_cpu_supports("avx2");
  if (have && simd_enabled()) return add_narrow_block_avx2(levels, step, pixels, stride);
#endif
  (void)levels, (void)step, (void)pixels, (void)stride;
  return false;
}

bool narrow_block_fast(const std::int16_t* levels, int step, int* out) {
#if QLN_RESIDUAL2_AVX2
  static const bool have = __builtin_cpu_supports("avx2");
  if (have && simd_enabled()) return narrow_block_avx2(levels, step, out);
#endif
  return narrow_block_portable(levels, step, out);
}

}  // namespace

void residual_block2(const std::int16_t* levels, int step, int* out) {
  // Every row of coefficients through the transform across, then every
  // column down. 64 bits: a level of 8191 at step 256 weighs 5.5e7 and the
  // two passes multiply it by up to 64 * 144.
  std::int64_t across[kResidualSide][kResidualSide];
  for (int u = 0; u < kResidualSide; ++u) {
    for (int j = 0; j < kResidualSide; ++j) {
      std::int64_t sum = 0;
      for (int v = 0; v < kResidualSide; ++v) {
        sum += static_cast<std::int64_t>(levels[u * kResidualSide + v]) * step *
               residual_level_weight(u, v) * kResidualBasis[v][j];
      }
      across[u][j] = sum;
    }
  }
  for (int i = 0; i < kResidualSide; ++i) {
    for (int j = 0; j < kResidualSide; ++j) {
      std::int64_t sum = 0;
      for (int u = 0; u < kResidualSide; ++u) sum += kResidualBasis[u][i] * across[u][j];
      const std::int64_t v = (sum + 4096) >> 13;
      out[i * kResidualSide + j] =
          static_cast<int>(std::max<std::int64_t>(-512, std::min<std::int64_t>(512, v)));
    }
  }
}

void residual_block2_sparse(const std::int16_t* levels, int step, int* out) {
  if (narrow_block_fast(levels, step, out)) return;
  // The sums of the reference, term for term, without the terms of zero
  // levels: rows of levels that are all zero add nothing to either pass.
  std::int64_t across[kResidualSide][kResidualSide];
  int live[kResidualSide];
  int live_rows = 0;
  for (int u = 0; u < kResidualSide; ++u) {
    std::int64_t* row = across[u];
    bool any = false;
    for (int v = 0; v < kResidualSide; ++v) {
      const int level = levels[u * kResidualSide + v];
      if (level == 0) continue;
      const std::int64_t weighed =
          static_cast<std::int64_t>(level) * step * residual_level_weight(u, v);
      if (!any) {
        for (int j = 0; j < kResidualSide; ++j) row[j] = weighed * kResidualBasis[v][j];
        any = true;
      } else {
        for (int j = 0; j < kResidualSide; ++j) row[j] += weighed * kResidualBasis[v][j];
      }
    }
    if (any) live[live_rows++] = u;
  }
  for (int i = 0; i < kResidualSide; ++i) {
    std::int64_t sums[kResidualSide] = {};
    for (int n = 0; n < live_rows; ++n) {
      const int u = live[n];
      const std::int64_t basis = kResidualBasis[u][i];
      for (int j = 0; j < kResidualSide; ++j) sums[j] += basis * across[u][j];
    }
    for (int j = 0; j < kResidualSide; ++j) {
      const std::int64_t v = (sums[j] + 4096) >> 13;
      out[i * kResidualSide + j] =
          static_cast<int>(std::max<std::int64_t>(-512, std::min<std::int64_t>(512, v)));
    }
  }
}

void add_residual2(const Residual2& residual, const Stream2Header& header, PaddedPicture2* p) {
  if (residual.blocks.empty()) return;
  const ResidualGrid2 grid(header);
  const int k = p->scale, r = p->reduce;
  int block[kResidualCoefficients];
  if (r == 1) {
    for (const ResidualBlock2& b : residual.blocks) {
      const int x0 = (b.index % grid.block_columns) * kResidualSide;
      const int y0 = (b.index / grid.block_columns) * kResidualSide;
      if (k == 1 && x0 + kResidualSide <= header.width && y0 + kResidualSide <= header.height &&
          add_narrow_block_fast(b.levels, residual.step,
                                p->pixels.data() + static_cast<std::size_t>(y0) * p->width + x0,
                                p->width)) {
        continue;
      }
      residual_block2_sparse(b.levels, residual.step, block);
      if (k == 1) {
        const int columns = std::min(kResidualSide, header.width - x0);
        for (int i = 0; i < kResidualSide && y0 + i < header.height; ++i) {
          std::uint8_t* row = p->pixels.data() + static_cast<std::size_t>(y0 + i) * p->width + x0;
          const int* adds = block + i * kResidualSide;
          for (int j = 0; j < columns; ++j) row[j] = clamp_grey(row[j] + adds[j]);
        }
        continue;
      }
      for (int i = 0; i < kResidualSide && y0 + i < header.height; ++i) {
        for (int j = 0; j < kResidualSide && x0 + j < header.width; ++j) {
          const int add = block[i * kResidualSide + j];
          for (int yy = (y0 + i) * k; yy < (y0 + i + 1) * k; ++yy) {
            std::uint8_t* row = p->pixels.data() + static_cast<std::size_t>(yy) * p->width;
            for (int xx = (x0 + j) * k; xx < (x0 + j + 1) * k; ++xx)
              row[xx] = clamp_grey(row[xx] + add);
          }
        }
      }
    }
    return;
  }
  // On a coarser grid: the corrections of the whole picture first, then
  // their means.
  std::vector<int> full(static_cast<std::size_t>(header.width) * header.height, 0);
  for (const ResidualBlock2& b : residual.blocks) {
    residual_block2_sparse(b.levels, residual.step, block);
    const int x0 = (b.index % grid.block_columns) * kResidualSide;
    const int y0 = (b.index / grid.block_columns) * kResidualSide;
    for (int i = 0; i < kResidualSide && y0 + i < header.height; ++i) {
      for (int j = 0; j < kResidualSide && x0 + j < header.width; ++j) {
        full[static_cast<std::size_t>(y0 + i) * header.width + x0 + j] =
            block[i * kResidualSide + j];
      }
    }
  }
  for (int y = 0; y < p->picture_height; ++y) {
    std::uint8_t* row = p->pixels.data() + static_cast<std::size_t>(y) * p->width;
    for (int x = 0; x < p->picture_width; ++x) {
      int sum = 0, count = 0;
      for (int yy = y * r; yy < std::min((y + 1) * r, header.height); ++yy) {
        for (int xx = x * r; xx < std::min((x + 1) * r, header.width); ++xx) {
          sum += full[static_cast<std::size_t>(yy) * header.width + xx];
          ++count;
        }
      }
      row[x] = clamp_grey(row[x] + floor_div(2 * sum + count, 2 * count));
    }
  }
}

}  // namespace qln
