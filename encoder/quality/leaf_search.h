// Leaf search of the quality mode: for every range of a depth, the flat block
// and the domain record whose decoded pixels come closest to the picture.
#pragma once

#include <cstdint>
#include <vector>

#include "stream/gray_plane.h"
#include "stream/stream_format.h"

namespace qln {

// Bits of a block record: scale and offset codes, then, for a mapped block,
// the orientation and the domain index of its depth.
constexpr int kFlatRecordBits = 12;
constexpr int kMappedRecordFixedBits = 15;

// One block record and the sum of squared differences between the range of
// the picture and what the decoder makes of it from the domain samples the
// record was fitted to. Held for every range of every depth searched: the
// codes take a byte each.
struct LeafRecord {
  double error = 0.0;
  int domain_index = 0;
  std::uint8_t scale_code = 16;
  std::uint8_t offset_code = 0;
  std::uint8_t orientation = 0;
};

// Ranges from kCoarseSide to kLargestCoarseSide pixels are screened at half
// resolution first (sums of 2 x 2 samples, products within 32 bits); the
// best kCoarseCandidates pairs of domain and orientation get exact products.
constexpr int kCoarseSide = 8;
constexpr int kLargestCoarseSide = 64;
constexpr int kCoarseCandidates = 24;

// Domains screened together by the blocked walk.
constexpr int kBlockDomains = 8;

// Ranges of one side screened together (best_mapped_records, the depth
// searches), a stretch of the domains at a time for all of them.
constexpr int kGroupRanges = 8;
// Bytes of blocked domain samples walked at a time for every range of a
// group: half the first-level cache of the processors measured, leaving
// room for the ranges' parts.
constexpr int kStretchBytes = 16 * 1024;

// The domains of one depth as the decoder samples them from a plane: sample
// (p, q) of domain r, the integer part of the mean of its four pixels, is
// samples[r * n * n + p * n + q] with n the range side.
struct DomainTable {
  DomainGrid grid;
  int side = 0;
  std::vector<std::int16_t> samples;
  std::vector<double> sums;
  std::vector<double> squares;
  std::vector<double> means;
  std::vector<double> inverse_variances;  // 1 / (squares - sums^2 / n^2); 0 for a flat domain
  // The same at half resolution, for the screening of large ranges.
  std::vector<std::int16_t> coarse_samples;
  std::vector<double> coarse_means;
  std::vector<double> coarse_inverse_variances;
  // The samples screened for every domain (the coarse ones when there are
  // any) as sums and differences of the four samples each mirror exchanges,
  // in blocks of kBlockDomains domains, a pair of values of each domain in
  // turn; empty for areas screened a domain at a time.
  std::vector<std::int16_t> blocked_samples;
  // The blocked walk's first test's weight of each domain screened.
  std::vector<float> screening_weights;

  bool has_coarse() const { return !coarse_samples.empty(); }

  int count() const { return grid.row_count * grid.column_count; }
  const std::int16_t* domain(int index) const {
    return samples.data() + static_cast<std::size_t>(index) * side * side;
  }
};

// The domains sampled on `threads` threads (at least 1); the table does
// not depend on their number. May throw std::bad_alloc.
void build_domain_table(const GrayPlane& plane, const DomainGrid& grid, DomainTable& table,
                        int threads = 1);

// A range of the picture laid out eight times, once for each orientation
// code: copy t holds at p * n + q the pixel that domain sample (p, q) lands
// on under code t, so that every product with a domain is one contiguous
// dot product.
class OrientedRange {
 public:
  // Makes room for ranges up to `largest_side`, so that load allocates
  // nothing. May throw std::bad_alloc.
  void reserve(int largest_side);
  void load(const GrayPlane& picture, int row, int column, int side);
  int side() const { return side_; }
  double sum() const { return sum_; }
  double squares() const { return squares_; }
  const std::int16_t* copy(int orientation) const {
    return pixels_.data() + static_cast<std::size_t>(orientation) * side_ * side_;
  }
  bool has_coarse() const { return coarse_; }
  const std::int16_t* coarse_copy(int orientation) const {
    return coarse_pixels_.data() + static_cast<std::size_t>(orientation) * side_ * side_ / 4;
  }
  // The copies screened (the coarse ones when there are any) of codes 0
  // and 4 in their four mirror parts, one copy after the other, for the
  // blocked screening; null when it does not take their area.
  const std::int16_t* parts() const { return has_parts_ ? parts_.data() : nullptr; }

 private:
  bool coarse_ = false;
  std::vector<std::int16_t> coarse_pixels_;
  int side_ = 0;
  double sum_ = 0.0;
  double squares_ = 0.0;
  std::vector<std::int16_t> pixels_;
  bool has_parts_ = false;
  std::vector<std::int16_t> parts_;
};

struct LeafSearchOptions {
  // Try the scale codes around the least-squares scale and the best offset
  // code for each, by the error they leave; otherwise round the fit as the
  // default encoder does.
  bool choose_codes = false;
  // Candidates kept from the screening by unquantised error for the exact
  // evaluation of their codes.
  int candidates = 4;
  // Largest scale magnitude used: the decoder's ten iterations from grey
  // converge slowly under scales near 1.
  double largest_scale = 1.0;
  // Only flat records: for ranges so small that a domain record costs more
  // than it can save.
  bool flat_only = false;
};

// A candidate kept by the screening of a range: its unquantised gain, the
// domain and orientation, and their product with the range.
struct ScreenedCandidate {
  double gain = 0.0;
  int domain = 0;
  int orientation = 0;
  double product = 0.0;
};

// The screening's lists for a range, best first: `first` of up to
// `first_size` candidates and, when `second_size` is above 0, `second` of up
// to that many filled from the same products, as the search of both ways of
// finding codes fills its two. Sizes are at most 32. For comparing the
// screening's kernels with the portable walk (PortableKernelsOnly).
void screen_candidates(const OrientedRange& range, const DomainTable& table,
                       const LeafSearchOptions& options, int first_size, int second_size,
                       std::vector<ScreenedCandidate>& first,
                       std::vector<ScreenedCandidate>& second);

// The flat record with the least decoded error.
LeafRecord best_flat_record(const OrientedRange& range);

// The mapped record with the least decoded error over every domain and
// orientation of the table; false when no domain can carry one (every
// domain flat, or only the zero scale code fits).
bool best_mapped_record(const OrientedRange& range, const DomainTable& table,
                        const LeafSearchOptions& options, LeafRecord& record);

// best_mapped_record for `count` ranges of one side (at most
// kGroupRanges), screened together: found[g] and records[g] for range g,
// the same as best_mapped_record's for it alone.
void best_mapped_records(const OrientedRange* ranges, int count, const DomainTable& table,
                         const LeafSearchOptions& options, LeafRecord* records, bool* found);

// The best codes for one given domain and orientation; false as above.
bool fit_mapped_record(const OrientedRange& range, const DomainTable& table, int domain_index,
                       int orientation, const LeafSearchOptions& options, LeafRecord& record);

// Sizes a table for refit_mapped_record with ranges up to `side` pixels, so
// that refitting allocates nothing. May throw std::bad_alloc.
void reserve_single_domain(int side, DomainTable& table);

// Refits the codes of a record to its own domain and orientation as sampled
// from `plane` (the decoder's picture): record.error becomes the error of
// its codes on those samples, and the record takes better codes if there
// are any. False when the domain is flat there (the record keeps its codes).
// `scratch` holds the samples.
bool refit_mapped_record(const OrientedRange& range, const GrayPlane& plane,
                         const DomainGrid& grid, const LeafSearchOptions& options,
                         DomainTable& scratch, LeafRecord& record);

// Decoded error of a mapped record against the range.
double mapped_record_error(const OrientedRange& range, const DomainTable& table,
                           const LeafRecord& record);

// The two choices of one range of a depth; the flat record is held as its
// error and offset code (its scale code is the zero one).
struct RangeChoice {
  LeafRecord mapped;
  double flat_error = 0.0;
  std::uint8_t flat_offset = 0;
  bool has_mapped = false;

  LeafRecord flat() const {
    LeafRecord record;
    record.error = flat_error;
    record.scale_code = static_cast<std::uint8_t>(zero_scale_code());
    record.offset_code = flat_offset;
    return record;
  }
  void set_flat(const LeafRecord& record) {
    flat_error = record.error;
    flat_offset = record.offset_code;
  }
};

// Every whole range of one depth: range (i, j) at row i * side, column
// j * side is ranges[i * columns + j].
struct DepthChoices {
  int side = 0;
  int rows = 0;
  int columns = 0;
  std::vector<RangeChoice> ranges;

  RangeChoice& at(int row, int column) {
    return ranges[static_cast<std::size_t>(row / side) * columns + column / side];
  }
  const RangeChoice& at(int row, int column) const {
    return ranges[static_cast<std::size_t>(row / side) * columns + column / side];
  }
};

// Searches every whole range of the table's depth in the picture on
// `threads` threads (at least 1). May throw std::bad_alloc.
void search_depth(const GrayPlane& picture, const DomainTable& table,
                  const LeafSearchOptions& options, int threads, DepthChoices& choices);

// search_depth for both ways of finding codes from one screening of each
// range, the products shared: `rounded` as with options.choose_codes off,
// `fitted` as with it on.
void search_depth_both_ways(const GrayPlane& picture, const DomainTable& table,
                            const LeafSearchOptions& options, int threads, DepthChoices& rounded,
                            DepthChoices& fitted);

}  // namespace qln
