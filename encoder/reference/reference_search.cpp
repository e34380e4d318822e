// The reference search: range classification, the list walk that picks the
// best candidate, the split decision and the covering.
#include "encoder/reference/reference_search.h"

#include <cstdint>

#include "encoder/block_classifier.h"
#include "encoder/search_tables.h"

namespace qln {

// Encodes a picture as a quadtree of squares, each matched against the domains listed for its
// class. The covering hands squares to search_square, which descends to min_depth, classifies and
// loads the range, walks the lists for the candidate of least error, then either recurses into
// quarters or writes a record. Bits leave through one shared writer in visit order, so changing
// the order of calls changes the stream. Domain samples come from four half images, which must be
// filled before any search.
DomainSamples domain_samples(const InputPlanes& planes, const DomainGrid& grid,
                             const DomainEntry& entry) {
  const int top = entry.row_index * grid.row_step;
  const int left = entry.column_index * grid.column_step;
  const HalfImage& half = planes.half_images[static_cast<std::size_t>(2 * (top % 2) + left % 2)];
  DomainSamples domain;
  domain.first_line = half.line(left / 2) + top / 2;
  domain.line_stride = half.length;
  domain.sum = entry.sum;
  domain.sum_squares = entry.sum_squares;
  return domain;
}

namespace {

struct Candidate {
  double error = 1.0e10;
  int scale_code = 0;
  int offset_code = 0;
  int orientation = 0;
  int row_index = 0;
  int column_index = 0;
};

// Walks one list from its head; an equal error never displaces an earlier candidate.
void search_list(const Encoder& encoder, const DepthDomains& depth, const std::vector<int>& list,
                 const RangeSamples& range, int range_orientation, Candidate& best) {
  for (const int index : list) {
    const DomainEntry& entry = depth.entries[static_cast<std::size_t>(index)];
    // Example: range orientation 1 with domain orientation 3 gives 2, and with domain orientation
    // 6 gives 7.
    const int t = combine_orientation(range_orientation, entry.orientation);
    const Comparison c = compare_range_domain(range, domain_samples(encoder.planes, depth.grid, entry),
                                              t, encoder.settings);
    // Differs from a plain less-than when an error is NaN: such a candidate is taken, and the next
    // one compared then replaces it.
    if (!(c.error >= best.error)) {
      best.error = c.error;
      best.scale_code = c.scale_code;
      best.offset_code = c.offset_code;
      best.orientation = t;
      best.row_index = entry.row_index;
      best.column_index = entry.column_index;
    }
  }
}

Candidate search_range(const Encoder& encoder, const DepthDomains& depth, const RangeSamples& range,
                       const BlockClass& range_class) {
  const EncoderSettings& settings = encoder.settings;
  // The names bind by position, so they must follow the field order of ClassSpan.
  const auto [first_class, last_class, first_subclass, last_subclass] =
      classes_searched(settings, range_class);
  const int negated_range_orientation =
      negated_orientation(range_class.class_id, range_class.orientation);

  Candidate best;
  for (int m = first_class; m <= last_class; ++m) {
    for (int u = first_subclass; u <= last_subclass; ++u) {
      // The plain list goes first, so on equal errors it wins over the negated one.
      search_list(encoder, depth, depth.list(m, u), range, range_class.orientation, best);
      // A negative scale turns a domain into its negative, so domains shaped like the negated
      // range are candidates too; with only positive scales they could not fit.
      if (settings.only_positive == 0) {
        search_list(encoder, depth, depth.list(m, negated_subclass(m, u)), range,
                    negated_range_orientation, best);
      }
    }
  }
  return best;
}

void write_record(Encoder& encoder, const DomainGrid& grid, const Candidate& best) {
  const EncoderSettings& settings = encoder.settings;
  encoder.writer.put_bits(settings.scale_bits, static_cast<std::uint32_t>(best.scale_code));
  encoder.writer.put_bits(settings.offset_bits, static_cast<std::uint32_t>(best.offset_code));
  // With a zero scale the domain adds nothing to the block, so its orientation and position are
  // left out and the record is shorter.
  if (best.scale_code != encoder.zero_scale_code) {
    encoder.writer.put_bits(3, static_cast<std::uint32_t>(best.orientation));
    // Positions are numbered down the columns: with 10 rows, row 3 of column 2 is 23.
    encoder.writer.put_bits(
        grid.index_bits,
        static_cast<std::uint32_t>(best.row_index + grid.row_count * best.column_index));
  }
}

// A square deeper than the deepest depth has no grid: it is written as a
// flat block, without a split flag, its offset code the one nearest its mean.
void write_flat_square(Encoder& encoder, int row, int column, int side) {
  const BlockSums sums = plane_block_sums(encoder.planes, row, column, side, side);
  const EncoderSettings& settings = encoder.settings;
  encoder.writer.put_bits(settings.scale_bits, static_cast<std::uint32_t>(encoder.zero_scale_code));
  // The code comes from the mean alone: side 4 and sum 1600 give mean 100, which 7 offset bits
  // would code as 50.
  encoder.writer.put_bits(settings.offset_bits,
                          static_cast<std::uint32_t>(flat_offset_code(side * side, sums.sum, settings)));
}

// Quarters go top left, bottom left, top right, bottom right; this order fixes the order of their
// bits in the stream.
void visit_quarters(Encoder& encoder, int row, int column, int side, int depth) {
  const int half = side / 2;
  search_square(encoder, row, column, half, depth + 1);
  search_square(encoder, row + half, column, half, depth + 1);
  search_square(encoder, row, column + half, half, depth + 1);
  search_square(encoder, row + half, column + half, half, depth + 1);
}

}  // namespace

void search_square(Encoder& encoder, int row, int column, int side, int depth) {
  const EncoderSettings& settings = encoder.settings;
  // A split above min_depth is implied by the depth, so no flag is written and the square is not
  // traced.
  if (depth < settings.min_depth) {
    visit_quarters(encoder, row, column, side, depth);
    return;
  }
  if (encoder.range_trace != nullptr) encoder.range_trace->push_back({row, column, side, depth});
  // Splitting stops at max_depth, so a square this deep comes straight from the covering.
  if (depth > settings.max_depth) {
    write_flat_square(encoder, row, column, side);
    return;
  }

  // Depths are stored from min_depth on; the two tests above keep this index from falling below 0
  // or passing max_depth - min_depth.
  const DepthDomains& domains = encoder.pool.depths[static_cast<std::size_t>(depth - settings.min_depth)];
  double sum = 0.0;
  double sum_squares = 0.0;
  // Also fills sum and sum_squares, which the load below needs.
  const BlockClass range_class =
      classify_block(encoder.planes, row, column, side, side, SampleLevel::kPixels, &sum, &sum_squares);
  // The samples point into the shared buffer, which the quarters overwrite, so range must not be
  // read after visit_quarters.
  const RangeSamples range =
      encoder.range_buffer.load(encoder.planes, row, column, side, sum, sum_squares);
  const Candidate best = search_range(encoder, domains, range, range_class);

  // A range of one pixel is never split: its quarters would have no pixels.
  if (best.error > settings.tolerance && depth < settings.max_depth && side > 1) {
    // The candidate found here is dropped: only the flag is written, and each quarter searches
    // afresh.
    encoder.writer.put_bits(1, 1);
    visit_quarters(encoder, row, column, side, depth);
    return;
  }
  // At max_depth no split is possible, so the flag is omitted.
  if (depth < settings.max_depth) encoder.writer.put_bits(1, 0);
  write_record(encoder, domains.grid, best);
}

void encode_rectangle(Encoder& encoder, int row, int column, int height, int width) {
  cover_rectangle(row, column, height, width, encoder.pool.top_exponent,
                  [&encoder](const CoverSquare& square) {
                    if (encoder.covering_trace != nullptr) encoder.covering_trace->push_back(square);
                    search_square(encoder, square.row, square.column, square.side, square.depth);
                  });
}

void reference_search(const SearchJob& job, BitWriter& writer) {
  // The reference reads domains as doubles; sized for the largest range
  // searched, so that the search itself allocates nothing.
  fill_half_images(job.planes);
  // Squares above min_depth are never loaded, so top exponent 8 and min_depth 4 need a side of
  // only 256 >> 4 = 16.
  const int max_range_side = (1 << job.pool.top_exponent) >> job.settings.min_depth;
  RangeBuffer range_buffer(max_range_side > 0 ? max_range_side : 1);
  Encoder encoder{job.settings, job.planes, job.pool, writer, range_buffer, job.zero_scale_code};
  encode_rectangle(encoder, 0, 0, job.height, job.width);
}

}  // namespace qln
