// RangeSamples16: the range as the fast search's walk reads it, in int16
// copies: turned, centred for the exact bound, or paired with a domain read
// in place.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "encoder/fast/exact_limits.h"
#include "encoder/fast/turn_block.h"
#include "kernels/byte_transpose.h"
#include "kernels/orientation.h"
#include "stream/gray_plane.h"

namespace qln::fast {

// The range as the walk reads it: turned into the two positions of its
// passes (canonical depths), or paired under any orientation (the others).
class RangeSamples16 {
 public:
  RangeSamples16(int max_canonical_side, int max_strided_side)
      : turned_(2 * static_cast<std::size_t>(max_canonical_side) * max_canonical_side),
        rows_(static_cast<std::size_t>(max_canonical_side) * max_canonical_side),
        oriented_(8 * static_cast<std::size_t>(max_strided_side) * max_strided_side) {}

  void load(const GrayPlane& source, int row, int column, int side, int direct, int negated,
            bool canonical, std::int64_t range_sum) {
    source_ = &source;
    row_ = row;
    column_ = column;
    side_ = side;
    loaded_ = 0;
    rows_loaded_ = false;
    if (!canonical) return;
    turn(direct, turned_.data());
    turn(negated, turned_.data() + static_cast<std::size_t>(side) * side);
    const int n = side * side;
    if (n > kCenteredPixels) return;
    // n r - R1 fits 16 bits up to 64 pixels (64 * 255 = 16320).
    for (int i = 0; i < 2 * n; ++i) {
      centered_[static_cast<std::size_t>(i)] =
          static_cast<std::int16_t>(n * turned_[static_cast<std::size_t>(i)] - range_sum);
    }
  }

  // The turned range times n minus its sum: its inner product with a
  // domain's group sums is C = n P4 - R1 G1 itself (ranges of up to 64 pixels).
  const std::int16_t* centered(int pass) const {
    return centered_.data() + static_cast<std::size_t>(pass) * side_ * side_;
  }

  // The range in position h (0: direct pass, 1: negated pass).
  const std::int16_t* turned(int pass) const {
    return turned_.data() + static_cast<std::size_t>(pass) * side_ * side_;
  }

  // out[X * side + Y] = the range pixel that orientation t pairs with D(Y, X).
  const std::int16_t* paired(int t) {
    std::int16_t* out = oriented_.data() + static_cast<std::size_t>(t) * side_ * side_;
    if ((loaded_ & (1u << t)) == 0) {
      const int m = side_ - 1;
      const Orientation o = orientation_of(t);
      for (int x = 0; x < side_; ++x) {
        const std::uint8_t* line = source_->line(column_ + x) + row_;
        for (int y = 0; y < side_; ++y) {
          const PixelPosition sample = domain_position(o, y, x, m);
          out[sample.column * side_ + sample.row] = line[y];
        }
      }
      loaded_ |= 1u << t;
    }
    return out;
  }

 private:
  // out[Y * side + X] = R(f_h(Y, X)). Row Y is one column of the range
  // (read in the source plane) or one row (read in a transposed copy, made
  // once per range), forwards or backwards; see turn_block.
  void turn(int h, std::int16_t* out) {
    const Orientation o = orientation_of(h);
    const bool mirrored = o.transposed ? o.columns_reversed : o.rows_reversed;
    const bool backward = o.transposed ? o.rows_reversed : o.columns_reversed;
    const int side = side_;
    const int m = side - 1;
    if (!o.transposed && !rows_loaded_) {
      load_rows();
      rows_loaded_ = true;
    }
    for (int y = 0; y < side; ++y) {
      const int line = mirrored ? m - y : y;
      const std::uint8_t* from = o.transposed
                                     ? source_->line(column_ + line) + row_
                                     : rows_.data() + static_cast<std::ptrdiff_t>(line) * side;
      widen_line(from, side, backward, out + static_cast<std::ptrdiff_t>(y) * side);
    }
  }

  // rows_[p * side + q] = the range pixel in row p, column q: eight by eight
  // tiles turned in registers, or one pixel at a time below eight.
  void load_rows() {
    const int side = side_;
    std::uint8_t* rows = rows_.data();
    if (side < 8) {
      for (int q = 0; q < side; ++q) {
        const std::uint8_t* line = source_->line(column_ + q) + row_;
        for (int p = 0; p < side; ++p) rows[p * side + q] = line[p];
      }
      return;
    }
    const std::uint8_t* from[8];
    std::uint8_t* to[8];
    for (int q = 0; q < side; q += 8) {
      for (int p = 0; p < side; p += 8) {
        for (int i = 0; i < 8; ++i) {
          from[i] = source_->line(column_ + q + i) + row_ + p;
          to[i] = rows + static_cast<std::ptrdiff_t>(p + i) * side + q;
        }
        transpose_8x8(from, to);
      }
    }
  }

  std::vector<std::int16_t> turned_;
  std::vector<std::uint8_t> rows_;  // the range row by row, when a turn needs it
  bool rows_loaded_ = false;
  std::array<std::int16_t, 2 * kCenteredPixels> centered_{};
  std::vector<std::int16_t> oriented_;
  const GrayPlane* source_ = nullptr;
  int row_ = 0;
  int column_ = 0;
  int side_ = 0;
  unsigned loaded_ = 0;
};

}  // namespace qln::fast
