// Leaf search of the quality mode: domain tables, oriented ranges, screening
// of every domain and orientation by its unquantised error, then the codes of
// the best few chosen by the error the decoder's own arithmetic leaves.
#include "encoder/quality/leaf_search.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "kernels/dot_product.h"
#include "kernels/orientation.h"
#include "kernels/parallel_for.h"
#include "kernels/simd.h"

#if QLN_HAVE_SSE2
#include <emmintrin.h>
#endif
// AVX2 products where the processor has them, chosen when the program runs.
#if QLN_HAVE_SSE2 && defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define QLN_HAVE_AVX2 1
#include <immintrin.h>
#else
#define QLN_HAVE_AVX2 0
#endif

namespace qln {
namespace {

// Scale codes run from 0 to 31 and offset codes from 0 to 127; the clamps, loops and rounding
// formulas below depend on these two counts.
constexpr int kScaleCodes = 1 << 5;
constexpr int kOffsetCodes = 1 << 7;

// oriented_products sums its products in 32-bit lanes: up to 2^14 products
// of 8-bit samples, or the 2^10 of a coarse copy's sums of four, stay below 2^31.
constexpr int kLargestPackedArea = 1 << 14;

// An n x n block (n even) in four mirror parts of n^2 / 4 samples each:
// with x_m(p, q) the block mirrored by m (bit 0 reverses its columns, bit 1
// its rows), part c at (p, q) for p, q < n / 2 is the sum over m of
// (-1)^|c & m| x_m(p, q), part c at c * n^2 / 4 + p * n / 2 + q in `out`.
// Sums of four samples of at most 1020 stay within 16 bits.
void mirror_parts(const std::int16_t* block, int n, std::int16_t* out) {
  const int half = n / 2;
  const int quarter = half * half;
  for (int p = 0; p < half; ++p) {
    for (int q = 0; q < half; ++q) {
      const int x0 = block[p * n + q];
      const int x1 = block[p * n + n - 1 - q];
      const int x2 = block[(n - 1 - p) * n + q];
      const int x3 = block[(n - 1 - p) * n + n - 1 - q];
      const int o = p * half + q;
      out[o] = static_cast<std::int16_t>(x0 + x1 + x2 + x3);
      out[quarter + o] = static_cast<std::int16_t>(x0 - x1 + x2 - x3);
      out[2 * quarter + o] = static_cast<std::int16_t>(x0 + x1 - x2 - x3);
      out[3 * quarter + o] = static_cast<std::int16_t>(x0 - x1 - x2 + x3);
    }
  }
}

// The orientation codes of the same transposition (b = 1) or none (b = 0)
// with the rows and columns reversed as mirror m says: copy
// kMirroredCode[b][m] is copy kUnmirroredCode[b] mirrored by m.
constexpr int orientation_code(bool transposed, bool rows_reversed, bool columns_reversed) {
  int code = 0;
  while (kOrientations[code].transposed != transposed ||
         kOrientations[code].rows_reversed != rows_reversed ||
         kOrientations[code].columns_reversed != columns_reversed) {
    ++code;
  }
  return code;
}
constexpr int kUnmirroredCode[2] = {orientation_code(false, false, false),
                                    orientation_code(true, false, false)};
constexpr int kMirroredCode[2][4] = {
    {orientation_code(false, false, false), orientation_code(false, false, true),
     orientation_code(false, true, false), orientation_code(false, true, true)},
    {orientation_code(true, false, false), orientation_code(true, false, true),
     orientation_code(true, true, false), orientation_code(true, true, true)}};

// The decoder's value for a domain sample under a scale and an offset.
inline int decoded_value(int sample, double scale, double offset) {
  double v = sample * scale + offset + 0.5;
  if (v < 0.0) {
    v = 0.0;
  } else if (v > 255.0) {
    v = 255.0;
  }
  return static_cast<int>(v);
}

#if QLN_HAVE_AVX2
bool have_avx2() {
  static const bool have = __builtin_cpu_supports("avx2");
  return have;
}

// simulated_error four samples at a time for the first count - count % 4:
// the same decoded values by the same operations, and a sum of squared
// integers below 2^53 is the same in any order.
__attribute__((target("avx2"))) double simulated_error_avx2(const std::int16_t* range,
                                                            const std::int16_t* domain, int count,
                                                            double scale, double offset) {
  const __m256d s = _mm256_set1_pd(scale);
  const __m256d o = _mm256_set1_pd(offset);
  const __m256d half = _mm256_set1_pd(0.5);
  const __m256d low = _mm256_setzero_pd();
  const __m256d high = _mm256_set1_pd(255.0);
  __m256d sum = _mm256_setzero_pd();
  for (int k = 0; k + 4 <= count; k += 4) {
    std::int64_t four_samples;
    std::int64_t four_pixels;
    std::memcpy(&four_samples, domain + k, sizeof four_samples);
    std::memcpy(&four_pixels, range + k, sizeof four_pixels);
    const __m128i samples = _mm_cvtepi16_epi32(_mm_cvtsi64_si128(four_samples));
    const __m128i pixels = _mm_cvtepi16_epi32(_mm_cvtsi64_si128(four_pixels));
    __m256d v =
        _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(_mm256_cvtepi32_pd(samples), s), o), half);
    v = _mm256_min_pd(_mm256_max_pd(v, low), high);
    const __m128i difference = _mm_sub_epi32(pixels, _mm256_cvttpd_epi32(v));
    sum = _mm256_add_pd(sum, _mm256_cvtepi32_pd(_mm_mullo_epi32(difference, difference)));
  }
  alignas(32) double lanes[4];
  _mm256_store_pd(lanes, sum);
  return (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
}
#endif

double simulated_error(const std::int16_t* range, const std::int16_t* domain, int count,
                       double scale, double offset) {
  double error = 0.0;
#if QLN_HAVE_AVX2
  if (simd_enabled() && have_avx2()) {
    const int vectored = count - count % 4;
    error = simulated_error_avx2(range, domain, vectored, scale, offset);
    for (int k = vectored; k < count; ++k) {
      const double difference = range[k] - decoded_value(domain[k], scale, offset);
      error += difference * difference;
    }
    return error;
  }
#endif
  for (int k = 0; k < count; ++k) {
    const double difference = range[k] - decoded_value(domain[k], scale, offset);
    error += difference * difference;
  }
  return error;
}

// The scale codes whose scale stays within the options' largest magnitude.
struct ScaleRange {
  int first_code;
  int last_code;
  double lowest;
  double highest;
};

ScaleRange find_scale_range(double largest_scale) {
  ScaleRange range{kScaleCodes - 1, 0, 0.0, 0.0};
  for (int code = 0; code < kScaleCodes; ++code) {
    if (std::fabs(decode_scale(code)) > largest_scale) continue;
    range.first_code = std::min(range.first_code, code);
    range.last_code = std::max(range.last_code, code);
  }
  range.lowest = decode_scale(range.first_code);
  range.highest = decode_scale(range.last_code);
  return range;
}

// find_scale_range, asked for every range and candidate, kept for the
// largest scale last asked on each thread.
ScaleRange scale_range(const LeafSearchOptions& options) {
  thread_local double cached_largest = -1.0;
  thread_local ScaleRange cached{};
  if (options.largest_scale != cached_largest) {
    cached = find_scale_range(options.largest_scale);
    cached_largest = options.largest_scale;
  }
  return cached;
}

// Offset code position (not rounded) of offset o under the decoded scale s.
double offset_position(double o, double s) {
  // A positive scale can need offsets down to -255 * s, so that amount is added to start the
  // positions at 0. With s = 0.5, offset -127.5 gives position 0 and offset 255 gives 382.5 /
  // 382.5 * 127 = 127. A negative scale needs no shift, as its offsets already start at 0.
  if (s > 0.0) o += 255.0 * s;
  return o / ((std::fabs(s) + 1.0) * 255.0) * static_cast<double>(kOffsetCodes - 1);
}

int clamp_int(int value, int low, int high) { return std::max(low, std::min(high, value)); }

// A candidate of the screening: its unquantised error reduction.
struct Screened {
  double gain = -1.0;
  int domain = 0;
  int orientation = 0;
  double product = 0.0;
};

// Keeps the `size` largest gains, largest first.
class BestList {
 public:
  BestList() : BestList(1) {}
  explicit BestList(int size) : size_(std::max(1, std::min(size, kMaxSize))) {}
  double threshold() const { return count_ < size_ ? -1.0 : items_[count_ - 1].gain; }
  void offer(const Screened& candidate) {
    if (count_ == size_ && !(candidate.gain > items_[count_ - 1].gain)) return;
    int i = count_ < size_ ? count_++ : count_ - 1;
    while (i > 0 && items_[i - 1].gain < candidate.gain) {
      items_[i] = items_[i - 1];
      --i;
    }
    items_[i] = candidate;
  }
  int count() const { return count_; }
  const Screened& operator[](int i) const { return items_[i]; }

 private:
  static constexpr int kMaxSize = 32;
  Screened items_[kMaxSize];
  int size_;
  int count_ = 0;
};

// Error reduction below the range's own variance of the best unquantised
// scale within the codes' span, for the centred product c.
inline double screening_gain(double c, double inverse_variance, const ScaleRange& scales) {
  // With variance V = 1 / inverse_variance, a scale s reduces the error by 2sc - s^2 V, which
  // peaks at s = c / V with the value c * s. Beyond a limit the nearest allowed scale is best: c =
  // 200 and V = 100 want s = 2, but a limit of 1 gives 400 - 100 = 300 instead of 400. The inverse
  // variance must not be 0.
  double s = c * inverse_variance;
  if (s > scales.highest || s < scales.lowest) {
    s = s > scales.highest ? scales.highest : scales.lowest;
    return 2.0 * s * c - s * s / inverse_variance;
  }
  return c * s;
}

// The eight products of a domain with the oriented copies of a range, whose
// area is a multiple of 8 and at most kLargestPackedArea.
inline void oriented_products_portable(const std::int16_t* r, const std::int16_t* d, int area,
                                       std::int32_t products[8]) {
  for (int t = 0; t < 8; ++t) {
    products[t] = static_cast<std::int32_t>(
        dot_product_portable(r + static_cast<std::size_t>(t) * area, d, area));
  }
}

// Whether any of the eight centred products c gives c^2 / variance above the
// threshold: the exact test.
inline bool may_beat_portable(const std::int32_t products[8], double centre,
                              double inverse_variance, double threshold) {
  // c^2 / variance is the gain without scale limits, and limiting the scale can only lower it. One
  // comparison with the largest square therefore settles all eight orientations.
  double largest = 0.0;
  for (int t = 0; t < 8; ++t) {
    const double c = products[t] - centre;
    largest = std::max(largest, c * c);
  }
  return largest * inverse_variance > threshold;
}

#if QLN_HAVE_SSE2
inline void oriented_products_sse2(const std::int16_t* r, const std::int16_t* d, int area,
                                   std::int32_t products[8]) {
  __m128i sums[8];
  for (__m128i& s : sums) s = _mm_setzero_si128();
  for (int k = 0; k < area; k += 8) {
    // The domain samples are loaded once per step and multiplied with all eight copies, which lie
    // `area` samples apart. The step of 8 is why the area has to be a multiple of 8.
    const __m128i domain = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + k));
    for (int t = 0; t < 8; ++t) {
      const __m128i pixels =
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(r + static_cast<std::size_t>(t) * area + k));
      // _mm_madd_epi16 multiplies eight pairs and adds neighbours, so each orientation gathers
      // four partial sums that still have to be added together.
      sums[t] = _mm_add_epi32(sums[t], _mm_madd_epi16(pixels, domain));
    }
  }
  // Four lane sums at a time: a transpose by unpacking, then two additions.
  for (int t = 0; t < 8; t += 4) {
    // For sums a and b the two unpacks give a0 b0 a1 b1 and a2 b2 a3 b3, so ab holds a0+a2, b0+b2,
    // a1+a3, b1+b3. The 64-bit unpacks then join ab with cd, and the last addition leaves the four
    // complete products in orientation order.
    const __m128i ab = _mm_add_epi32(_mm_unpacklo_epi32(sums[t], sums[t + 1]),
                                     _mm_unpackhi_epi32(sums[t], sums[t + 1]));
    const __m128i cd = _mm_add_epi32(_mm_unpacklo_epi32(sums[t + 2], sums[t + 3]),
                                     _mm_unpackhi_epi32(sums[t + 2], sums[t + 3]));
    const __m128i total = _mm_add_epi32(_mm_unpacklo_epi64(ab, cd), _mm_unpackhi_epi64(ab, cd));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(products + t), total);
  }
}

// The same test in single precision with a margin, so that it never
// rejects a product the exact test would keep.
inline bool may_beat_sse2(const std::int32_t products[8], double centre, double inverse_variance,
                          double threshold) {
  const __m128 middle = _mm_set1_ps(static_cast<float>(centre));
  const __m128 low = _mm_sub_ps(
      _mm_cvtepi32_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(products))), middle);
  const __m128 high = _mm_sub_ps(
      _mm_cvtepi32_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(products + 4))), middle);
  __m128 largest = _mm_max_ps(_mm_mul_ps(low, low), _mm_mul_ps(high, high));
  // The largest of the four lanes is found by comparing with the halves swapped, then with
  // neighbours swapped, after which lane 0 holds it.
  largest = _mm_max_ps(largest, _mm_shuffle_ps(largest, largest, _MM_SHUFFLE(1, 0, 3, 2)));
  largest = _mm_max_ps(largest, _mm_shuffle_ps(largest, largest, _MM_SHUFFLE(2, 3, 0, 1)));
  const double squared = static_cast<double>(_mm_cvtss_f32(largest));
  // The factor 1.001 and the added 1 lean towards keeping a domain. With threshold 300 and inverse
  // variance 0.01 the bound is 30000, and a square of 29970 passes as 30000.97 though its gain is
  // 299.7. This costs only time, because screen_exhaustively checks every gain again. A threshold
  // of 0 or less lets everything through.
  return squared * 1.001 + 1.0 >= threshold / inverse_variance || !(threshold > 0.0);
}
#endif

inline void oriented_products(const std::int16_t* r, const std::int16_t* d, int area,
                              std::int32_t products[8]) {
#if QLN_HAVE_SSE2
  if (simd_enabled()) {
    oriented_products_sse2(r, d, area, products);
    return;
  }
#endif
  oriented_products_portable(r, d, area, products);
}

// Offers domain j's eight oriented products to the lists that may take
// them: `best` when `first`, `also` when `second`.
inline void offer_orientations(const std::int32_t products[8], int j, double centre,
                               double inverse_variance, const ScaleRange& scales, bool first,
                               bool second, BestList& best, BestList* also) {
  for (int t = 0; t < 8; ++t) {
    const double product = static_cast<double>(products[t]);
    const double gain = screening_gain(product - centre, inverse_variance, scales);
    if (first && gain > best.threshold()) best.offer(Screened{gain, j, t, product});
    if (second && gain > also->threshold()) also->offer(Screened{gain, j, t, product});
  }
}

inline bool may_beat(const std::int32_t products[8], double centre, double inverse_variance,
                     double threshold) {
#if QLN_HAVE_SSE2
  if (simd_enabled()) return may_beat_sse2(products, centre, inverse_variance, threshold);
#endif
  return may_beat_portable(products, centre, inverse_variance, threshold);
}

#if QLN_HAVE_AVX2

// The products of the eight oriented copies of a range (`parts`,
// OrientedRange::parts) with the eight domains of a block (`d`,
// build_blocked_samples): sums[t] holds copy t's product with each. Part c of a range copy meets
// part c of a domain alone, so the eight products take a quarter of the multiplications: with S_c
// the product of the parts c of an untransposed copy and of a domain, the
// copy mirrored by m has the product (sum over c of (-1)^|c & m| S_c) / 4.
// Four times a product stays below 2^32 (a product is below 2^30 for every
// area taken), so the sums wrap in 32 bits and a logical shift divides.
// `Pairs`, when not 0, fixes area / 8 so that the loop unrolls.
template <int Pairs>
__attribute__((target("avx2"))) inline void block_products_avx2(const std::int16_t* parts,
                                                                const std::int16_t* d, int area,
                                                                __m256i sums[8]) {
  const int pairs = Pairs != 0 ? Pairs : area / 8;
  __m256i part_sums[2][4];
  for (int c = 0; c < 4; ++c) {
    __m256i plain = _mm256_setzero_si256();
    __m256i transposed = _mm256_setzero_si256();
    const std::int16_t* plain_parts = parts + static_cast<std::size_t>(c) * 2 * pairs;
    const std::int16_t* transposed_parts = parts + static_cast<std::size_t>(4 + c) * 2 * pairs;
    const std::int16_t* domain_part = d + static_cast<std::size_t>(c) * pairs * 16;
    for (int m = 0; m < pairs; ++m) {
      const __m256i domain =
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(domain_part + 16 * m));
      std::int32_t plain_pair;
      std::int32_t transposed_pair;
      std::memcpy(&plain_pair, plain_parts + 2 * m, sizeof plain_pair);
      std::memcpy(&transposed_pair, transposed_parts + 2 * m, sizeof transposed_pair);
      plain = _mm256_add_epi32(plain, _mm256_madd_epi16(domain, _mm256_set1_epi32(plain_pair)));
      transposed = _mm256_add_epi32(transposed,
                                    _mm256_madd_epi16(domain, _mm256_set1_epi32(transposed_pair)));
    }
    part_sums[0][c] = plain;
    part_sums[1][c] = transposed;
  }
  for (int b = 0; b < 2; ++b) {
    const __m256i* s = part_sums[b];
    const __m256i a0 = _mm256_add_epi32(s[0], s[1]);
    const __m256i a1 = _mm256_sub_epi32(s[0], s[1]);
    const __m256i a2 = _mm256_add_epi32(s[2], s[3]);
    const __m256i a3 = _mm256_sub_epi32(s[2], s[3]);
    const __m256i mirrored[4] = {_mm256_add_epi32(a0, a2), _mm256_add_epi32(a1, a3),
                                 _mm256_sub_epi32(a0, a2), _mm256_sub_epi32(a1, a3)};
    for (int m = 0; m < 4; ++m) {
      sums[kMirroredCode[b][m]] = _mm256_srli_epi32(mirrored[m], 2);
    }
  }
}

// offer_orientations with the eight gains found four at a time, by the
// same operations as screening_gain's; only the orientations whose gain
// beats a list's threshold of the moment are offered, in order, as there.
__attribute__((target("avx2"))) void offer_orientations_avx2(const std::int32_t products[8], int j,
                                                             double centre, double inverse_variance,
                                                             const ScaleRange& scales, bool first,
                                                             bool second, BestList& best,
                                                             BestList* also) {
  alignas(32) double gains[8];
  const __m256d middle = _mm256_set1_pd(centre);
  const __m256d inverse = _mm256_set1_pd(inverse_variance);
  const __m256d highest = _mm256_set1_pd(scales.highest);
  const __m256d lowest = _mm256_set1_pd(scales.lowest);
  const __m256d two = _mm256_set1_pd(2.0);
  for (int half = 0; half < 8; half += 4) {
    const __m256d c = _mm256_sub_pd(
        _mm256_cvtepi32_pd(_mm_loadu_si128(reinterpret_cast<const __m128i*>(products + half))),
        middle);
    const __m256d s = _mm256_mul_pd(c, inverse);
    const __m256d above = _mm256_cmp_pd(s, highest, _CMP_GT_OQ);
    const __m256d below = _mm256_cmp_pd(s, lowest, _CMP_LT_OQ);
    const __m256d limited = _mm256_blendv_pd(lowest, highest, above);
    const __m256d clamped = _mm256_sub_pd(_mm256_mul_pd(_mm256_mul_pd(two, limited), c),
                                          _mm256_div_pd(_mm256_mul_pd(limited, limited), inverse));
    const __m256d gain = _mm256_blendv_pd(_mm256_mul_pd(c, s), clamped, _mm256_or_pd(above, below));
    _mm256_store_pd(gains + half, gain);
  }
  // Thresholds only rise: an orientation whose gain does not beat them now
  // is never offered below.
  const auto beating = [&gains](double threshold) {
    int bits = 0;
    for (int t = 0; t < 8; ++t) bits |= (gains[t] > threshold ? 1 : 0) << t;
    return bits;
  };
  int orientations =
      (first ? beating(best.threshold()) : 0) | (second ? beating(also->threshold()) : 0);
  for (; orientations != 0; orientations &= orientations - 1) {
    const int t = __builtin_ctz(static_cast<unsigned>(orientations));
    const double product = static_cast<double>(products[t]);
    if (first && gains[t] > best.threshold()) best.offer(Screened{gains[t], j, t, product});
    if (second && gains[t] > also->threshold()) also->offer(Screened{gains[t], j, t, product});
  }
}

// may_beat_sse2's verdicts for four and four domains at once, a bit a
// domain among `mapped`: `squared` holds each domain's largest square with
// its margin, `inverse` its inverse variance.
__attribute__((target("avx2"))) inline int passing_domains(__m256d squared_low,
                                                           __m256d squared_high,
                                                           __m256d inverse_low,
                                                           __m256d inverse_high, int mapped,
                                                           double threshold) {
  if (!(threshold > 0.0)) return mapped;
  const __m256d limit = _mm256_set1_pd(threshold);
  const int low =
      _mm256_movemask_pd(_mm256_cmp_pd(squared_low, _mm256_div_pd(limit, inverse_low), _CMP_GE_OQ));
  const int high = _mm256_movemask_pd(
      _mm256_cmp_pd(squared_high, _mm256_div_pd(limit, inverse_high), _CMP_GE_OQ));
  return (low | (high << 4)) & mapped;
}

// The same without the divisions, passing every domain passing_domains
// passes and a few more: a squared value a >= 1 (its margin adds 1) passes
// there when a >= th / v rounded, so a * v >= th (1 - 2^-53) before and
// th (1 - 2^-52) after rounding, which is above th (1 - 1e-12) rounded.
__attribute__((target("avx2"))) inline int maybe_passing_domains(__m256d squared_low,
                                                                 __m256d squared_high,
                                                                 __m256d inverse_low,
                                                                 __m256d inverse_high, int mapped,
                                                                 double threshold) {
  if (!(threshold > 0.0)) return mapped;
  const __m256d limit = _mm256_set1_pd(threshold * (1.0 - 1e-12));
  const int low =
      _mm256_movemask_pd(_mm256_cmp_pd(_mm256_mul_pd(squared_low, inverse_low), limit, _CMP_GE_OQ));
  const int high = _mm256_movemask_pd(
      _mm256_cmp_pd(_mm256_mul_pd(squared_high, inverse_high), limit, _CMP_GE_OQ));
  return (low | (high << 4)) & mapped;
}

// screen_exhaustively's walk over domains `begin` (a multiple of
// kBlockDomains) to `end`, eight domains at a time from the table's blocked
// samples (build_blocked_samples), for areas that are multiples of 16 up to
// kLargestPackedArea; a walk in stretches, each on from the last with the
// same lists, makes the lists of one walk over them all. Each orientation's products with the eight
// domains come out in one register (block_products_avx2), so that nothing
// is summed across lanes; the test of may_beat_sse2 then runs for the
// eight at once on the same values (the same single-precision squares, the
// same double division), with the lists' thresholds as they stand at the
// block's start. A threshold only rises and a higher one passes fewer
// domains, so the domains passed are those the walk a domain at a time
// passes and more: each is tested again, in order, against the thresholds
// of the moment, as that walk does, unless they have not moved.
__attribute__((target("avx2"))) void walk_blocks_avx2(
    const std::int16_t* parts, int area, double range_sum, int begin, int end,
    const std::int16_t* blocked, const float* weights, const std::vector<double>& means,
    const std::vector<double>& inverse_variances, const ScaleRange& scales, BestList& best,
    BestList* also) {
  alignas(32) std::int32_t block_products[8][8];  // [orientation][domain of the block]
  double last_means[kBlockDomains];
  double last_inverses[kBlockDomains];
  alignas(16) std::int32_t products[8];
  const __m256d sum = _mm256_set1_pd(range_sum);
  for (int first_domain = begin; first_domain < end; first_domain += kBlockDomains) {
    const int in_block = std::min(kBlockDomains, end - first_domain);
    const std::int16_t* d =
        blocked + static_cast<std::size_t>(first_domain) * static_cast<std::size_t>(area);
    __m256i sums[8];
    if (area == 16) {
      block_products_avx2<2>(parts, d, 16, sums);
    } else {
      block_products_avx2<0>(parts, d, area, sums);
    }
    const double* block_means = means.data() + first_domain;
    const double* block_inverses = inverse_variances.data() + first_domain;
    if (in_block < kBlockDomains) {
      // Past the last domain: flat ones, never offered.
      for (int l = 0; l < kBlockDomains; ++l) {
        const std::size_t j = static_cast<std::size_t>(first_domain + l);
        last_means[l] = l < in_block ? means[j] : 0.0;
        last_inverses[l] = l < in_block ? inverse_variances[j] : 0.0;
      }
      block_means = last_means;
      block_inverses = last_inverses;
    }
    const __m256d inverse_low = _mm256_loadu_pd(block_inverses);
    const __m256d inverse_high = _mm256_loadu_pd(block_inverses + 4);
    const __m256 middle =
        _mm256_set_m128(_mm256_cvtpd_ps(_mm256_mul_pd(sum, _mm256_loadu_pd(block_means + 4))),
                        _mm256_cvtpd_ps(_mm256_mul_pd(sum, _mm256_loadu_pd(block_means))));
    // The largest square of the eight is that of the largest or of the
    // smallest product: conversion, subtraction and squaring keep the order.
    // Taken as a tree, so that the blocks' test waits on fewer steps.
    __m256i most4[4];
    __m256i least4[4];
    for (int t = 0; t < 4; ++t) {
      most4[t] = _mm256_max_epi32(sums[t], sums[t + 4]);
      least4[t] = _mm256_min_epi32(sums[t], sums[t + 4]);
    }
    const __m256i most = _mm256_max_epi32(_mm256_max_epi32(most4[0], most4[2]),
                                          _mm256_max_epi32(most4[1], most4[3]));
    const __m256i least = _mm256_min_epi32(_mm256_min_epi32(least4[0], least4[2]),
                                           _mm256_min_epi32(least4[1], least4[3]));
    const __m256 c_most = _mm256_sub_ps(_mm256_cvtepi32_ps(most), middle);
    const __m256 c_least = _mm256_sub_ps(_mm256_cvtepi32_ps(least), middle);
    const __m256 largest =
        _mm256_max_ps(_mm256_mul_ps(c_most, c_most), _mm256_mul_ps(c_least, c_least));
    const double best_start = best.threshold();
    const double also_start = also != nullptr ? also->threshold() : 0.0;
    // A first test in single precision that passes every domain the tests
    // below may pass (build_screening_weights), so that most blocks end here.
    const double lowest_start = also != nullptr ? std::min(best_start, also_start) : best_start;
    if (lowest_start > 0.0) {
      const __m256 w = _mm256_loadu_ps(weights + first_domain);
      const __m256 bound = _mm256_add_ps(_mm256_mul_ps(largest, w), w);
      const __m256 limit = _mm256_set1_ps(static_cast<float>(lowest_start * (1.0 - 1e-5)));
      if (_mm256_movemask_ps(_mm256_cmp_ps(bound, limit, _CMP_GE_OQ)) == 0) continue;
    }
    const __m256d margin = _mm256_set1_pd(1.001);
    const __m256d one = _mm256_set1_pd(1.0);
    const __m256d squared_low =
        _mm256_add_pd(_mm256_mul_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(largest)), margin), one);
    const __m256d squared_high = _mm256_add_pd(
        _mm256_mul_pd(_mm256_cvtps_pd(_mm256_extractf128_ps(largest, 1)), margin), one);
    const __m256d zero = _mm256_setzero_pd();
    const int mapped = _mm256_movemask_pd(_mm256_cmp_pd(inverse_low, zero, _CMP_NEQ_OQ)) |
                       (_mm256_movemask_pd(_mm256_cmp_pd(inverse_high, zero, _CMP_NEQ_OQ)) << 4);
    // Each list's verdicts at the block's start, exact where any may pass.
    int best_bits = maybe_passing_domains(squared_low, squared_high, inverse_low, inverse_high,
                                          mapped, best_start);
    if (best_bits != 0) {
      best_bits =
          passing_domains(squared_low, squared_high, inverse_low, inverse_high, mapped, best_start);
    }
    int also_bits = 0;
    if (also != nullptr) {
      also_bits = maybe_passing_domains(squared_low, squared_high, inverse_low, inverse_high,
                                        mapped, also_start);
      if (also_bits != 0) {
        also_bits = passing_domains(squared_low, squared_high, inverse_low, inverse_high, mapped,
                                    also_start);
      }
    }
    int offered = best_bits | also_bits;
    if (offered == 0) continue;
    for (int t = 0; t < 8; ++t) {
      _mm256_store_si256(reinterpret_cast<__m256i*>(block_products[t]), sums[t]);
    }
    for (; offered != 0; offered &= offered - 1) {
      const int l = __builtin_ctz(static_cast<unsigned>(offered));
      const int j = first_domain + l;
      for (int t = 0; t < 8; ++t) products[t] = block_products[t][l];
      const double inverse_variance = block_inverses[l];
      const double centre = range_sum * block_means[l];
      // A verdict of the block's start holds while its threshold does.
      const double best_now = best.threshold();
      const bool first = best_now == best_start
                             ? (best_bits >> l & 1) != 0
                             : may_beat_sse2(products, centre, inverse_variance, best_now);
      bool second = false;
      if (also != nullptr) {
        const double also_now = also->threshold();
        second = also_now == also_start
                     ? (also_bits >> l & 1) != 0
                     : may_beat_sse2(products, centre, inverse_variance, also_now);
      }
      if (!first && !second) continue;
      offer_orientations_avx2(products, j, centre, inverse_variance, scales, first, second, best,
                              also);
    }
  }
}
#endif

// Whether the blocked walk screens `area` samples of a range from these
// blocked samples and mirror parts.
bool blocked_walk_takes(int area, const std::vector<std::int16_t>& blocked,
                        const std::int16_t* parts) {
#if QLN_HAVE_AVX2
  return area % 16 == 0 && area <= kLargestPackedArea && !blocked.empty() && parts != nullptr &&
         simd_enabled() && have_avx2();
#else
  (void)area;
  (void)blocked;
  (void)parts;
  return false;
#endif
}

// Every domain and orientation by its unquantised gain. A domain whose best
// orientation cannot beat the list even without the scale's limits is
// passed over after its eight products. `r` is the first of the range's
// eight copies of `area` samples, the domains those of `samples`. `also`,
// when not null, is a second list filled from the same products as its own
// walk would fill it.
void screen_exhaustively(const std::int16_t* r, const std::int16_t* parts, int area,
                         double range_sum, const DomainTable& table,
                         const std::vector<std::int16_t>& samples,
                         const std::vector<std::int16_t>& blocked, const float* weights,
                         const std::vector<double>& means,
                         const std::vector<double>& inverse_variances, const ScaleRange& scales,
                         BestList& best, BestList* also) {
  const bool packed = area % 8 == 0 && area <= kLargestPackedArea;
  const int domains = table.count();
#if QLN_HAVE_AVX2
  if (blocked_walk_takes(area, blocked, parts)) {
    walk_blocks_avx2(parts, area, range_sum, 0, domains, blocked.data(), weights, means,
                     inverse_variances, scales, best, also);
    return;
  }
#endif
  std::int32_t products[8];
  for (int j = 0; j < domains; ++j) {
    const double inverse_variance = inverse_variances[static_cast<std::size_t>(j)];
    if (inverse_variance == 0.0) continue;
    const double centre = range_sum * means[static_cast<std::size_t>(j)];
    const std::int16_t* d = samples.data() + static_cast<std::size_t>(j) * area;
    if (packed) {
      oriented_products(r, d, area, products);
    } else {
      for (int t = 0; t < 8; ++t) {
        products[t] = static_cast<std::int32_t>(
            dot_product(r + static_cast<std::size_t>(t) * area, d, area));
      }
    }
    const bool first = may_beat(products, centre, inverse_variance, best.threshold());
    const bool second =
        also != nullptr && may_beat(products, centre, inverse_variance, also->threshold());
    if (!first && !second) continue;
    offer_orientations(products, j, centre, inverse_variance, scales, first, second, best, also);
  }
}

// The candidates of the half-resolution screening offered to the lists by
// their exact products.
void offer_exact_products(const OrientedRange& range, const DomainTable& table,
                          const BestList& coarse, const ScaleRange& scales, BestList& best,
                          BestList* also) {
  const int area = range.side() * range.side();
  for (int i = 0; i < coarse.count(); ++i) {
    const int j = coarse[i].domain;
    const int t = coarse[i].orientation;
    const double product = static_cast<double>(dot_product(range.copy(t), table.domain(j), area));
    const std::size_t k = static_cast<std::size_t>(j);
    const double gain =
        screening_gain(product - range.sum() * table.means[k], table.inverse_variances[k], scales);
    if (gain > best.threshold()) best.offer(Screened{gain, j, t, product});
    if (also != nullptr && gain > also->threshold()) also->offer(Screened{gain, j, t, product});
  }
}

// Large ranges are screened first at half resolution; the candidates kept
// there get their exact products. With `also`, a second list is filled as
// if by a walk of its own (its own passing over of domains, by its own
// threshold), from the same products.
void screen_domains(const OrientedRange& range, const DomainTable& table, const ScaleRange& scales,
                    BestList& best, BestList* also = nullptr) {
  const int area = range.side() * range.side();
  if (!table.has_coarse() || !range.has_coarse()) {
    screen_exhaustively(range.copy(0), range.parts(), area, range.sum(), table, table.samples,
                        table.blocked_samples, table.screening_weights.data(), table.means,
                        table.inverse_variances, scales, best, also);
    return;
  }
  // The coarse list has the same length for both.
  BestList coarse(kCoarseCandidates);
  screen_exhaustively(range.coarse_copy(0), range.parts(), area / 4, range.sum(), table,
                      table.coarse_samples, table.blocked_samples, table.screening_weights.data(),
                      table.coarse_means, table.coarse_inverse_variances, scales, coarse, nullptr);
  offer_exact_products(range, table, coarse, scales, best, also);
}

// Domains the blocked walk takes in one stretch for every range of a group,
// so that the stretch's samples stay in the first-level cache meanwhile.
int stretch_domains(int area) {
  const int bytes_per_block = kBlockDomains * area * static_cast<int>(sizeof(std::int16_t));
  return kBlockDomains * std::max(1, kStretchBytes / bytes_per_block);
}

// screen_domains for `count` ranges of one side (at most kGroupRanges), with
// lists best[g] and, when `also` is not null, also[g] for range g: the same
// lists. Where the blocked walk takes the ranges, it walks the domains a
// stretch at a time for every range in turn, so that the table is read from
// memory once for the group rather than once for each range.
void screen_group(const OrientedRange* ranges, int count, const DomainTable& table,
                  const ScaleRange& scales, BestList* best, BestList* also) {
#if QLN_HAVE_AVX2
  const bool coarse = table.has_coarse() && ranges[0].has_coarse();
  const int area = ranges[0].side() * ranges[0].side() / (coarse ? 4 : 1);
  if (count > 1 && blocked_walk_takes(area, table.blocked_samples, ranges[0].parts())) {
    BestList coarse_lists[kGroupRanges];
    for (int g = 0; g < count && coarse; ++g) coarse_lists[g] = BestList(kCoarseCandidates);
    const std::vector<double>& means = coarse ? table.coarse_means : table.means;
    const std::vector<double>& inverses =
        coarse ? table.coarse_inverse_variances : table.inverse_variances;
    const int domains = table.count();
    const int stretch = stretch_domains(area);
    for (int first = 0; first < domains; first += stretch) {
      const int end = std::min(domains, first + stretch);
      for (int g = 0; g < count; ++g) {
        const OrientedRange& range = ranges[g];
        BestList& list = coarse ? coarse_lists[g] : best[g];
        BestList* second = coarse || also == nullptr ? nullptr : &also[g];
        walk_blocks_avx2(range.parts(), area, range.sum(), first, end, table.blocked_samples.data(),
                         table.screening_weights.data(), means, inverses, scales, list, second);
      }
    }
    for (int g = 0; g < count && coarse; ++g) {
      offer_exact_products(ranges[g], table, coarse_lists[g], scales, best[g],
                           also == nullptr ? nullptr : &also[g]);
    }
    return;
  }
#endif
  for (int g = 0; g < count; ++g) {
    screen_domains(ranges[g], table, scales, best[g], also == nullptr ? nullptr : &also[g]);
  }
}

// Exact codes for one candidate whose product with the range is known.
bool fit_codes(const OrientedRange& range, const DomainTable& table, int domain_index,
               int orientation, double product, const LeafSearchOptions& options,
               LeafRecord& record) {
  const std::size_t j = static_cast<std::size_t>(domain_index);
  const int count = range.side() * range.side();
  const double n = static_cast<double>(count);
  const double domain_sum = table.sums[j];
  const double inverse_variance = table.inverse_variances[j];
  if (inverse_variance == 0.0) return false;
  // This is the least-squares scale, the centred product over the domain's variance, before any
  // rounding to a code.
  const double fitted = (product - range.sum() * table.means[j]) * inverse_variance;
  const std::int16_t* r = range.copy(orientation);
  const std::int16_t* d = table.domain(domain_index);

  const int zero_code = zero_scale_code();
  const ScaleRange scales = scale_range(options);
  bool found = false;
  // Each pair of codes is judged by the error after decoding, rounding and clipping included.
  // Whatever the record held before is ignored until the first pair has been stored, and on equal
  // errors the pair tried first stays.
  const auto consider = [&](int scale_code, int offset_code) {
    const double s = decode_scale(scale_code);
    const double error = simulated_error(r, d, count, s, decode_offset(offset_code, s));
    if (!found || error < record.error) {
      found = true;
      record.error = error;
      record.scale_code = scale_code;
      record.offset_code = offset_code;
      record.orientation = orientation;
      record.domain_index = domain_index;
    }
  };

  if (!options.choose_codes) {
    // The default encoder's rounding of the least-squares fit.
    const double position = (fitted + 1.0) / 2.0 * kScaleCodes + 0.5;
    // Scales -1..1 are spread over 32 codes, so a fit of 0.5 gives position 24.5 and code 24. The
    // negated comparison also sends a NaN to the first code, and the limit of 64 keeps the cast in
    // range before the final clamp.
    const int scale_code =
        !(position >= 0.0) ? scales.first_code
                           : clamp_int(static_cast<int>(std::min(position, 64.0)), scales.first_code,
                                       scales.last_code);
    // A scale that rounds to zero makes the domain irrelevant, so no mapped record is made;
    // best_flat_record covers that case.
    if (scale_code == zero_code) return false;
    const double s = decode_scale(scale_code);
    // The best offset for a decoded scale is the mean of what remains, (range sum - s * domain
    // sum) / n. It uses the rounded scale rather than the fitted one, so the offset makes up for
    // part of the scale's rounding.
    const double offset = offset_position((range.sum() - s * domain_sum) / n, s) + 0.5;
    const int offset_code =
        !(offset >= 0.0) ? 0 : clamp_int(static_cast<int>(std::min(offset, 1024.0)), 0, kOffsetCodes - 1);
    consider(scale_code, offset_code);
    return true;
  }

  // The base is the scale code just below the fit, and the loop tries two codes on either side of
  // it. A fit of 0.3 gives 1.3 * 16 = 20.8, so base 20 and codes 19 to 22. Limiting the fit to
  // -2..2 keeps the conversion to int in range.
  const int base = static_cast<int>(std::floor((std::max(-2.0, std::min(2.0, fitted)) + 1.0) *
                                               (kScaleCodes / 2)));
  for (int scale_code = base - 1; scale_code <= base + 2; ++scale_code) {
    if (scale_code < scales.first_code || scale_code > scales.last_code || scale_code == zero_code) {
      continue;
    }
    const double s = decode_scale(scale_code);
    const double position = offset_position((range.sum() - s * domain_sum) / n, s);
    // Both offset codes around the exact position are tried, such as 63 and 64 for 63.4, since
    // clipping and rounding can favour either. At the ends the clamp may give the same code twice,
    // which changes nothing.
    const int low = static_cast<int>(std::floor(std::max(-1.0, std::min(1024.0, position))));
    for (int offset_code = low; offset_code <= low + 1; ++offset_code) {
      consider(scale_code, clamp_int(offset_code, 0, kOffsetCodes - 1));
    }
  }
  return found;
}

}  // namespace

namespace {

// Samples domain r of the grid from the plane into slot i of the table.
void sample_domain(const GrayPlane& plane, const DomainGrid& grid, int r, DomainTable& table,
                   std::size_t i) {
  const int n = grid.range_size;
  const std::size_t area = static_cast<std::size_t>(n) * n;
  // Domains are numbered down a column of the grid first: with 10 rows, domain 23 is row 3 of
  // column 2. The domain covers 2n x 2n pixels from here, so the grid must keep that square inside
  // the plane.
  const int top = (r % grid.row_count) * grid.row_step;
  const int left = (r / grid.row_count) * grid.column_step;
  std::int16_t* out = table.samples.data() + i * area;
  std::int64_t sum = 0;
  std::int64_t squares = 0;
  // Column pairs outside, so that the plane is read along its lines.
  for (int q = 0; q < n; ++q) {
    const std::uint8_t* a = plane.line(left + 2 * q) + top;
    const std::uint8_t* b = plane.line(left + 2 * q + 1) + top;
    for (int p = 0; p < n; ++p) {
      // The shift drops the fraction of the mean, so a group summing to 7 gives 1, not 1.75.
      const int sample = (a[2 * p] + a[2 * p + 1] + b[2 * p] + b[2 * p + 1]) >> 2;
      // The plane is stored by columns but the table by rows, p being the row and q the column, to
      // match the layout of the range copies.
      out[p * n + q] = static_cast<std::int16_t>(sample);
      sum += sample;
      squares += sample * sample;
    }
  }
  const double total = static_cast<double>(area);
  const double variance = static_cast<double>(squares) -
                          static_cast<double>(sum) * static_cast<double>(sum) / total;
  table.sums[i] = static_cast<double>(sum);
  table.squares[i] = static_cast<double>(squares);
  table.means[i] = static_cast<double>(sum) / total;
  // The variance is the sum of squared deviations, not divided by the count. Sixteen samples of 7
  // give 784 - 112^2 / 16 = 0 and are stored as 0, the mark for a flat domain; the small bound
  // absorbs rounding in the division.
  table.inverse_variances[i] = variance > 1e-9 ? 1.0 / variance : 0.0;
}

// Sums of the 2 x 2 groups of an n x n block laid out row by row: under
// every orientation code a group lands on a group, so halved copies pair
// as the full ones do.
void halve_samples(const std::int16_t* block, int n, std::int16_t* out) {
  // n must be even, or the last row and column would be left out. The largest sum, 1020, fits
  // easily in 16 bits.
  const int half = n / 2;
  for (int p = 0; p < half; ++p) {
    for (int q = 0; q < half; ++q) {
      const std::int16_t* a = block + (2 * p) * n + 2 * q;
      out[p * half + q] = static_cast<std::int16_t>(a[0] + a[1] + a[n] + a[n + 1]);
    }
  }
}

void size_table(DomainTable& table, std::size_t count, std::size_t area) {
  table.samples.resize(count * area);
  table.sums.resize(count);
  table.squares.resize(count);
  table.means.resize(count);
  table.inverse_variances.resize(count);
}

// Domain j's mirror parts (of `area` samples from `samples`) in its place
// among the blocked samples as block_products_avx2 reads them: in blocks of
// kBlockDomains domains, pair m of samples 2m and 2m + 1 of the parts of
// the block's domain l at 2 * (m * kBlockDomains + l), the last block
// filled up with zeros. `parts` holds area samples.
void block_domain(const std::int16_t* samples, int area, int j, std::int16_t* parts,
                  std::int16_t* blocked) {
  const int n = static_cast<int>(std::lround(std::sqrt(static_cast<double>(area))));
  const std::size_t block_area = static_cast<std::size_t>(kBlockDomains) * area;
  mirror_parts(samples, n, parts);
  std::int16_t* to =
      blocked + static_cast<std::size_t>(j / kBlockDomains) * block_area + 2 * (j % kBlockDomains);
  for (int m = 0; m < area / 2; ++m) {
    to[2 * m * kBlockDomains] = parts[2 * m];
    to[2 * m * kBlockDomains + 1] = parts[2 * m + 1];
  }
}

// The half-resolution samples of domain r, their mean and inverse variance.
void halve_domain(DomainTable& table, int r, std::size_t coarse_area) {
  std::int16_t* c = table.coarse_samples.data() + static_cast<std::size_t>(r) * coarse_area;
  halve_samples(table.domain(r), table.side, c);
  std::int64_t sum = 0;
  std::int64_t squares = 0;
  for (std::size_t k = 0; k < coarse_area; ++k) {
    sum += c[k];
    squares += c[k] * c[k];
  }
  const double total = static_cast<double>(coarse_area);
  const double variance =
      static_cast<double>(squares) - static_cast<double>(sum) * static_cast<double>(sum) / total;
  table.coarse_means[static_cast<std::size_t>(r)] = static_cast<double>(sum) / total;
  table.coarse_inverse_variances[static_cast<std::size_t>(r)] =
      variance > 1e-9 ? 1.0 / variance : 0.0;
}

// The weights of the blocked walk's first test, by domain, zero past the
// last (as far as its blocks go): 1.002 times the inverse variance screened,
// in single precision. With L a domain's largest square (a float, at least
// 0) and w its weight, L w + w in single precision is at least
// (L + 1) 1.002 (1 - 2^-22) times the inverse variance, above the
// (1.001 L + 1) times it that the double test compares with the threshold
// (1 - 1e-12); the first test's limit of (1 - 1e-5) times the threshold,
// in single precision below (1 - 1e-6) times it, so passes every domain
// that test may pass.
void build_screening_weights(const std::vector<double>& inverse_variances, int count,
                             std::vector<float>& weights) {
  const std::size_t blocks = (static_cast<std::size_t>(count) + kBlockDomains - 1) / kBlockDomains;
  weights.assign(blocks * kBlockDomains, 0.0f);
  for (int j = 0; j < count; ++j) {
    weights[static_cast<std::size_t>(j)] =
        static_cast<float>(inverse_variances[static_cast<std::size_t>(j)] * 1.002);
  }
}

// Domains sampled by one job of build_domain_table: whole blocks, so that
// no two jobs write into one block of the blocked samples.
constexpr int kTableJobDomains = 8 * kBlockDomains;

}  // namespace

void build_domain_table(const GrayPlane& plane, const DomainGrid& grid, DomainTable& table,
                        int threads) {
  table.grid = grid;
  table.side = grid.range_size;
  const int count = table.count();
  const int n = grid.range_size;
  size_table(table, static_cast<std::size_t>(count), static_cast<std::size_t>(n) * n);
  const bool coarse = n >= kCoarseSide && n <= kLargestCoarseSide;
  const std::size_t coarse_area = coarse ? static_cast<std::size_t>(n / 2) * (n / 2) : 0;
  table.coarse_samples.clear();
  if (coarse) {
    table.coarse_samples.resize(static_cast<std::size_t>(count) * coarse_area);
    table.coarse_means.resize(static_cast<std::size_t>(count));
    table.coarse_inverse_variances.resize(static_cast<std::size_t>(count));
  }
  // The blocked samples are of the samples screened, the coarse ones when
  // there are any; none for areas the blocked walk does not take.
  const int area = coarse ? static_cast<int>(coarse_area) : n * n;
  const bool blocked = area % 16 == 0 && area <= kLargestPackedArea;
  table.blocked_samples.clear();
  if (blocked) {
    const std::size_t blocks =
        (static_cast<std::size_t>(count) + kBlockDomains - 1) / kBlockDomains;
    table.blocked_samples.assign(blocks * kBlockDomains * static_cast<std::size_t>(area), 0);
  }
  const int jobs = (count + kTableJobDomains - 1) / kTableJobDomains;
  const int workers = worker_count(jobs, threads);
  std::vector<std::vector<std::int16_t>> parts(
      static_cast<std::size_t>(workers), std::vector<std::int16_t>(static_cast<std::size_t>(area)));
  parallel_for(jobs, workers, [&](int job, int worker) {
    const int last = std::min(count, (job + 1) * kTableJobDomains);
    for (int r = job * kTableJobDomains; r < last; ++r) {
      const std::size_t i = static_cast<std::size_t>(r);
      sample_domain(plane, grid, r, table, i);
      if (coarse) halve_domain(table, r, coarse_area);
      if (!blocked) continue;
      const std::int16_t* screened =
          coarse ? table.coarse_samples.data() + i * coarse_area : table.domain(r);
      block_domain(screened, area, r, parts[static_cast<std::size_t>(worker)].data(),
                   table.blocked_samples.data());
    }
  });
  build_screening_weights(coarse ? table.coarse_inverse_variances : table.inverse_variances, count,
                          table.screening_weights);
}

void reserve_single_domain(int side, DomainTable& table) {
  const std::size_t area = static_cast<std::size_t>(side) * side;
  // Sizing with area 0 afterwards keeps the reserved capacity, so refit_mapped_record can use this
  // table for sides up to `side` without allocating.
  table.samples.reserve(area);
  size_table(table, 1, 0);
}

bool refit_mapped_record(const OrientedRange& range, const GrayPlane& plane,
                         const DomainGrid& grid, const LeafSearchOptions& options,
                         DomainTable& scratch, LeafRecord& record) {
  scratch.grid = grid;
  scratch.side = grid.range_size;
  size_table(scratch, 1, static_cast<std::size_t>(grid.range_size) * grid.range_size);
  sample_domain(plane, grid, record.domain_index, scratch, 0);
  const int domain_index = record.domain_index;
  // The scratch table holds only this domain, in slot 0, so the record points there while its
  // error is measured and gets its grid index back afterwards.
  record.domain_index = 0;
  record.error = mapped_record_error(range, scratch, record);
  record.domain_index = domain_index;
  LeafRecord candidate;
  // The domain and orientation stay as they were and only the codes are fitted again. On false the
  // record keeps its codes, but its error is now the one measured here.
  if (!fit_mapped_record(range, scratch, 0, record.orientation, options, candidate)) return false;
  candidate.domain_index = domain_index;
  // The old codes stay unless the new ones are strictly better; the return value is true in both
  // cases.
  if (candidate.error < record.error) record = candidate;
  return true;
}

void OrientedRange::reserve(int largest_side) {
  const std::size_t area = static_cast<std::size_t>(largest_side) * largest_side;
  if (pixels_.size() < 8 * area) pixels_.resize(8 * area);
  const int coarse_side = std::min(largest_side, kLargestCoarseSide) / 2;
  const std::size_t coarse_area = static_cast<std::size_t>(coarse_side) * coarse_side;
  if (coarse_pixels_.size() < 8 * coarse_area) coarse_pixels_.resize(8 * coarse_area);
  if (parts_.size() < 2 * area) parts_.resize(2 * area);
}

void OrientedRange::load(const GrayPlane& picture, int row, int column, int side) {
  side_ = side;
  const std::size_t area = static_cast<std::size_t>(side) * side;
  if (pixels_.size() < 8 * area) pixels_.resize(8 * area);
  std::int64_t sum = 0;
  std::int64_t squares = 0;
  for (int x = 0; x < side; ++x) {
    const std::uint8_t* line = picture.line(column + x) + row;
    for (int y = 0; y < side; ++y) {
      sum += line[y];
      squares += line[y] * line[y];
    }
  }
  sum_ = static_cast<double>(sum);
  squares_ = static_cast<double>(squares);
  // Copy t holds at (p, q) the range pixel that domain sample (p, q) lands
  // on under code t, as the decoder places it.
  for (int t = 0; t < 8; ++t) {
    std::int16_t* out = pixels_.data() + static_cast<std::size_t>(t) * area;
    const Orientation o = orientation_of(t);
    for (int p = 0; p < side; ++p) {
      for (int q = 0; q < side; ++q) {
        const PixelPosition pixel = range_position(o, p, q, side - 1);
        out[p * side + q] = picture.line(column + pixel.column)[row + pixel.row];
      }
    }
  }
  coarse_ = side >= kCoarseSide && side <= kLargestCoarseSide;
  if (coarse_) {
    const std::size_t coarse_area = area / 4;
    if (coarse_pixels_.size() < 8 * coarse_area) coarse_pixels_.resize(8 * coarse_area);
    for (int t = 0; t < 8; ++t) {
      halve_samples(copy(t), side,
                    coarse_pixels_.data() + static_cast<std::size_t>(t) * coarse_area);
    }
  }
  // The mirror parts of the copies screened, for the blocked walk.
  const int screened_side = coarse_ ? side / 2 : side;
  const int screened_area = screened_side * screened_side;
  has_parts_ = screened_area % 16 == 0 && screened_area <= kLargestPackedArea;
  if (!has_parts_) return;
  if (parts_.size() < 2 * static_cast<std::size_t>(screened_area)) {
    parts_.resize(2 * static_cast<std::size_t>(screened_area));
  }
  for (int b = 0; b < 2; ++b) {
    const int code = kUnmirroredCode[b];
    mirror_parts(coarse_ ? coarse_copy(code) : copy(code), screened_side,
                 parts_.data() + static_cast<std::size_t>(b) * screened_area);
  }
}

namespace {

// The grey level a flat record decodes to under each offset code.
struct FlatValues {
  double values[kOffsetCodes];
  FlatValues() {
    const double zero_scale = decode_scale(zero_scale_code());
    for (int code = 0; code < kOffsetCodes; ++code) {
      values[code] = decoded_value(0, zero_scale, decode_offset(code, zero_scale));
    }
  }
};

}  // namespace

LeafRecord best_flat_record(const OrientedRange& range) {
  static const FlatValues flat;
  const double n = static_cast<double>(range.side()) * range.side();
  LeafRecord best;
  best.scale_code = zero_scale_code();
  best.error = -1.0;
  for (int code = 0; code < kOffsetCodes; ++code) {
    const double v = flat.values[code];
    const double error = range.squares() - 2.0 * v * range.sum() + n * v * v;
    if (best.error < 0.0 || error < best.error) {
      best.error = error;
      best.offset_code = code;
    }
  }
  return best;
}

namespace {

// Of the first `count` candidates of the list, the one whose codes leave the
// least error (the first of equal ones).
bool fit_best(const OrientedRange& range, const DomainTable& table, const BestList& best, int count,
              const LeafSearchOptions& options, LeafRecord& record) {
  bool found = false;
  for (int i = 0; i < count; ++i) {
    LeafRecord candidate;
    if (!fit_codes(range, table, best[i].domain, best[i].orientation, best[i].product, options,
                   candidate)) {
      continue;
    }
    if (!found || candidate.error < record.error) {
      record = candidate;
      found = true;
    }
  }
  return found;
}

// Ranges screened together for a table, out of `total` on `workers`
// workers: one where the blocked walk takes the whole table in one stretch
// (nothing to share), else up to kGroupRanges, leaving each worker several
// groups to take.
int group_size(const DomainTable& table, int total, int workers) {
  const int screened_side = table.has_coarse() ? table.side / 2 : table.side;
  const int area = screened_side * screened_side;
  if (table.blocked_samples.empty() || table.count() <= stretch_domains(area)) return 1;
  return std::max(1, std::min(kGroupRanges, total / (8 * workers)));
}

// The choices of the ranges of one depth, a group of consecutive ranges at
// a time on `threads` threads: search(ranges, first, count) fills the
// mapped choices of ranges first to first + count - 1, loaded in `ranges`.
template <class Search>
void search_ranges(const GrayPlane& picture, const DomainTable& table, int threads,
                   DepthChoices& choices, Search&& search) {
  const int side = table.side;
  choices.side = side;
  choices.rows = picture.height() / side;
  choices.columns = picture.width() / side;
  choices.ranges.assign(static_cast<std::size_t>(choices.rows) * choices.columns, RangeChoice{});
  const int total = choices.rows * choices.columns;
  const int group = group_size(table, total, worker_count(total, threads));
  const int groups = (total + group - 1) / group;
  const int workers = worker_count(groups, threads);

  // Every buffer is made before any thread starts.
  std::vector<OrientedRange> ranges(static_cast<std::size_t>(workers) * group);
  for (OrientedRange& range : ranges) range.reserve(side);

  parallel_for(groups, workers, [&](int g, int worker) {
    OrientedRange* loaded = ranges.data() + static_cast<std::size_t>(worker) * group;
    const int first = g * group;
    const int count = std::min(group, total - first);
    for (int k = 0; k < count; ++k) {
      const int i = first + k;
      loaded[k].load(picture, (i / choices.columns) * side, (i % choices.columns) * side, side);
      choices.ranges[static_cast<std::size_t>(i)].set_flat(best_flat_record(loaded[k]));
    }
    search(static_cast<const OrientedRange*>(loaded), first, count);
  });
}

}  // namespace

bool best_mapped_record(const OrientedRange& range, const DomainTable& table,
                        const LeafSearchOptions& options, LeafRecord& record) {
  BestList best(options.choose_codes ? options.candidates : 1);
  screen_domains(range, table, scale_range(options), best);
  return fit_best(range, table, best, best.count(), options, record);
}

void best_mapped_records(const OrientedRange* ranges, int count, const DomainTable& table,
                         const LeafSearchOptions& options, LeafRecord* records, bool* found) {
  BestList best[kGroupRanges];
  for (int g = 0; g < count; ++g) best[g] = BestList(options.choose_codes ? options.candidates : 1);
  screen_group(ranges, count, table, scale_range(options), best, nullptr);
  for (int g = 0; g < count; ++g) {
    found[g] = fit_best(ranges[g], table, best[g], best[g].count(), options, records[g]);
  }
}

void screen_candidates(const OrientedRange& range, const DomainTable& table,
                       const LeafSearchOptions& options, int first_size, int second_size,
                       std::vector<ScreenedCandidate>& first,
                       std::vector<ScreenedCandidate>& second) {
  BestList best(first_size);
  BestList also(std::max(1, second_size));
  screen_domains(range, table, scale_range(options), best, second_size > 0 ? &also : nullptr);
  const auto copy = [](const BestList& list, std::vector<ScreenedCandidate>& out) {
    out.clear();
    for (int i = 0; i < list.count(); ++i) {
      out.push_back(
          ScreenedCandidate{list[i].gain, list[i].domain, list[i].orientation, list[i].product});
    }
  };
  copy(best, first);
  if (second_size > 0) {
    copy(also, second);
  } else {
    second.clear();
  }
}

bool fit_mapped_record(const OrientedRange& range, const DomainTable& table, int domain_index,
                       int orientation, const LeafSearchOptions& options, LeafRecord& record) {
  const double product = static_cast<double>(dot_product(
      range.copy(orientation), table.domain(domain_index), range.side() * range.side()));
  return fit_codes(range, table, domain_index, orientation, product, options, record);
}

double mapped_record_error(const OrientedRange& range, const DomainTable& table,
                           const LeafRecord& record) {
  const double s = decode_scale(record.scale_code);
  return simulated_error(range.copy(record.orientation), table.domain(record.domain_index),
                         range.side() * range.side(), s, decode_offset(record.offset_code, s));
}

void search_depth(const GrayPlane& picture, const DomainTable& table,
                  const LeafSearchOptions& options, int threads, DepthChoices& choices) {
  search_ranges(picture, table, threads, choices,
                [&](const OrientedRange* ranges, int first, int count) {
                  if (options.flat_only) return;
                  LeafRecord records[kGroupRanges];
                  bool found[kGroupRanges];
                  best_mapped_records(ranges, count, table, options, records, found);
                  for (int g = 0; g < count; ++g) {
                    RangeChoice& choice = choices.ranges[static_cast<std::size_t>(first + g)];
                    choice.has_mapped = found[g];
                    if (found[g]) choice.mapped = records[g];
                  }
                });
}

void search_depth_both_ways(const GrayPlane& picture, const DomainTable& table,
                            const LeafSearchOptions& options, int threads, DepthChoices& rounded,
                            DepthChoices& fitted) {
  LeafSearchOptions rounding = options;
  rounding.choose_codes = false;
  LeafSearchOptions choosing = options;
  choosing.choose_codes = true;
  rounded.side = table.side;
  rounded.rows = picture.height() / table.side;
  rounded.columns = picture.width() / table.side;
  rounded.ranges.assign(static_cast<std::size_t>(rounded.rows) * rounded.columns, RangeChoice{});
  search_ranges(picture, table, threads, fitted,
                [&](const OrientedRange* ranges, int first, int count) {
                  for (int g = 0; g < count; ++g) {
                    const std::size_t i = static_cast<std::size_t>(first + g);
                    rounded.ranges[i].set_flat(fitted.ranges[i].flat());
                  }
                  if (options.flat_only) return;
                  // The lists best_mapped_record makes for each way.
                  BestList few[kGroupRanges];
                  BestList one[kGroupRanges];
                  for (int g = 0; g < count; ++g) few[g] = BestList(choosing.candidates);
                  screen_group(ranges, count, table, scale_range(options), few, one);
                  for (int g = 0; g < count; ++g) {
                    const std::size_t i = static_cast<std::size_t>(first + g);
                    RangeChoice& choice = fitted.ranges[i];
                    RangeChoice& other = rounded.ranges[i];
                    choice.has_mapped =
                        fit_best(ranges[g], table, few[g], few[g].count(), choosing, choice.mapped);
                    other.has_mapped =
                        fit_best(ranges[g], table, one[g], one[g].count(), rounding, other.mapped);
                  }
                });
}

}  // namespace qln
