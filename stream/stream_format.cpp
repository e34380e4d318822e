// The .qln compressed stream: header fields, limits, domain grids, coefficients.
#include "stream/stream_format.h"

#include <algorithm>
#include <cmath>

#include "stream/bit_reader.h"
#include "stream/bit_writer.h"

namespace qln {
namespace {

// The writer and the reader below share these widths, which keeps the two in step. Over the seven
// fields they add up to 4 + 4 + 4 + 1 + 2 + 12 + 12 = 39, the value of kHeaderBits.
constexpr int kDepthBits = 4;
constexpr int kStepBits = 4;
constexpr int kStepTypeBits = 1;
constexpr int kDomainTypeBits = 2;
constexpr int kSizeBits = 12;

// Step base of depth d: what domain_type chooses before domain_step applies.
int step_base(const StreamHeader& header, int top_size, int depth) {
  // With top_size 256 and depths 4 to 6, depth 4 gets 256 >> 5 = 8 here and depth 6 gets 256 >> 3
  // = 32. The unmirrored rule below gives 32 and 8.
  if (header.domain_type == 1) {
    // Domain size of the mirrored depth: the shallowest depth gets the step
    // of the deepest domains and the other way round.
    return top_size >> (header.max_depth + header.min_depth - depth - 1);
  }
  return top_size >> (depth - 1);
}

// Type 2 uses domain_step itself at every depth. Types 0 and 3 both take the unmirrored base, as
// only 1 and 2 are tested for.
int grid_step(const StreamHeader& header, int top_size, int depth) {
  if (header.domain_type == 2) return header.domain_step;
  const int base = step_base(header, top_size, depth);
  // The integer division can come to 0, as with base 8 and domain_step 15. check_stream_header
  // refuses such headers, so derive_domain_grid can divide by the step.
  return header.step_type == 1 ? base * header.domain_step : base / header.domain_step;
}

}  // namespace

// Values are not checked here: each must already fit its field. The order of the calls is the
// stream's layout, height before width, and read_stream_header repeats it.
void write_stream_header(BitWriter& writer, const StreamHeader& header) {
  writer.put_bits(kDepthBits, static_cast<std::uint32_t>(header.min_depth));
  writer.put_bits(kDepthBits, static_cast<std::uint32_t>(header.max_depth));
  writer.put_bits(kStepBits, static_cast<std::uint32_t>(header.domain_step));
  writer.put_bits(kStepTypeBits, static_cast<std::uint32_t>(header.step_type));
  writer.put_bits(kDomainTypeBits, static_cast<std::uint32_t>(header.domain_type));
  writer.put_bits(kSizeBits, static_cast<std::uint32_t>(header.height));
  writer.put_bits(kSizeBits, static_cast<std::uint32_t>(header.width));
}

// Takes the bits as they come, so the result needs check_stream_header before derive_domain_grid
// may use it.
StreamHeader read_stream_header(BitReader& reader) {
  StreamHeader header;
  header.min_depth = static_cast<int>(reader.get_bits(kDepthBits));
  header.max_depth = static_cast<int>(reader.get_bits(kDepthBits));
  header.domain_step = static_cast<int>(reader.get_bits(kStepBits));
  header.step_type = static_cast<int>(reader.get_bits(kStepTypeBits));
  header.domain_type = static_cast<int>(reader.get_bits(kDomainTypeBits));
  header.height = static_cast<int>(reader.get_bits(kSizeBits));
  header.width = static_cast<int>(reader.get_bits(kSizeBits));
  return header;
}

// 48 >> 5 is 1, so 48 gives 5. Any n below 2 gives 0.
int floor_log2(int n) {
  int exponent = 0;
  while ((n >> exponent) > 1) ++exponent;
  return exponent;
}

// 5 gives 3, since 4 is below 5 and 8 is not.
int ceil_log2(std::int64_t n) {
  int bits = 0;
  while ((std::int64_t{1} << bits) < n) ++bits;
  return bits;
}

int top_exponent(int height, int width) { return std::min(floor_log2(height), floor_log2(width)); }

Status check_stream_header(const StreamHeader& header) {
  using Kind = StreamFault::Kind;
  Status status;
  // The sides come first because top_exponent further down relies on both being at least 1.
  if (header.height < 1 || header.height > kMaxPictureSide || header.width < 1 ||
      header.width > kMaxPictureSide) {
    status = stream_fault(Kind::kPictureSize);
  } else if (header.min_depth < 1) {
    status = stream_fault(Kind::kMinDepthZero);
  } else if (header.min_depth > header.max_depth) {
    status = stream_fault(Kind::kMinDepthAboveMax);
    status.fault.value = header.min_depth;
    status.fault.limit = header.max_depth;
  } else if (header.domain_step < 1) {
    // This has to be ruled out before grid_step runs, which may divide by domain_step.
    status = stream_fault(Kind::kDomainStepZero);
  } else {
    const int top = top_exponent(header.height, header.width);
    if (header.min_depth > top) {
      status = stream_fault(Kind::kMinDepthTooDeep);
      status.fault.value = header.min_depth;
    } else if (header.max_depth > top + 1) {
      // One level below the last one-pixel range is tolerated: such a depth
      // has one-pixel domains and is never reached unless a range of one
      // pixel is split, which the reader refuses.
      status = stream_fault(Kind::kMaxDepthTooDeep);
      status.fault.value = header.max_depth;
    } else {
      const int top_size = 1 << top;
      // Each depth is tried, as the step differs between them. A 32 x 32 picture with depths 4 to
      // 6, domain_step 2 and both types 0 has steps 2, 1 and 0, so depth 6 is reported.
      for (int depth = header.min_depth; depth <= header.max_depth; ++depth) {
        if (grid_step(header, top_size, depth) < 1) {
          status = stream_fault(Kind::kGridStepZero);
          status.fault.value = depth;
          break;
        }
      }
    }
  }
  status.fault.width = header.width;
  status.fault.height = header.height;
  return status;
}

std::vector<DomainGrid> derive_domain_grid(const StreamHeader& header) {
  const int top_size = 1 << top_exponent(header.height, header.width);
  std::vector<DomainGrid> grids;
  grids.reserve(static_cast<std::size_t>(header.max_depth - header.min_depth + 1));
  for (int depth = header.min_depth; depth <= header.max_depth; ++depth) {
    DomainGrid grid;
    grid.depth = depth;
    grid.range_size = top_size >> depth;
    // The shift needs a depth of at least 1. It also keeps the domain no larger than top_size, and
    // so inside the picture.
    grid.domain_size = top_size >> (depth - 1);
    grid.row_step = grid_step(header, top_size, depth);
    grid.column_step = grid.row_step;
    // Counts the start positions whose domain still fits. A 256-pixel side with domains of 32 and
    // a step of 32 gives 224 / 32 + 1 = 8 rows, and 8 x 8 domains need 6 index bits. A grid of one
    // domain needs none.
    grid.row_count = (header.height - grid.domain_size) / grid.row_step + 1;
    grid.column_count = (header.width - grid.domain_size) / grid.column_step + 1;
    grid.index_bits =
        ceil_log2(static_cast<std::int64_t>(grid.row_count) * grid.column_count);
    grids.push_back(grid);
  }
  return grids;
}

// The code that decode_scale turns into 0. With 5 bits it is 0.5 * 32 + 0.5 = 16.5, cut to 16; the
// added half makes the cut round to nearest.
int zero_scale_code(const CoefficientCoding& coding) {
  return static_cast<int>((coding.scale_limit / (2.0 * coding.scale_limit)) *
                              static_cast<double>(1 << coding.scale_bits) +
                          0.5);
}

// Maps the codes evenly from -scale_limit upwards: with the default coding 0 gives -1, 16 gives 0
// and 31 gives 0.9375, so +1 itself is not reached.
double decode_scale(int scale_code, const CoefficientCoding& coding) {
  return static_cast<double>(scale_code) / static_cast<double>(1 << coding.scale_bits) *
             (2.0 * coding.scale_limit) -
         coding.scale_limit;
}

double decode_offset(int offset_code, double scale, const CoefficientCoding& coding) {
  const double span = (std::abs(scale) + 1.0) * 255.0;
  double offset = static_cast<double>(offset_code) /
                  static_cast<double>((1 << coding.offset_bits) - 1) * span;
  if (scale > 0.0) offset -= 255.0 * scale;
  return offset;
}

}  // namespace qln
