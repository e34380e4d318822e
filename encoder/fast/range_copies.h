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
#include "kernels/orientation.h"
#include "stream/gray_plane.h"

namespace qln::fast {

// The range as the walk reads it: turned into the two positions of its
// passes (canonical depths), or paired under any orientation (the others).
class RangeSamples16 {
 public:
  RangeSamples16(int max_canonical_side, int max_strided_side)
      : turned_(2 * static_cast<std::size_t>(max_canonical_side) * max_canonical_side),
        block_(static_cast<std::size_t>(max_canonical_side) * max_canonical_side),
        transposed_(block_.size()),
        oriented_(8 * static_cast<std::size_t>(max_strided_side) * max_strided_side) {}

  void load(const GrayPlane& source, int row, int column, int side, int direct, int negated,
            bool canonical, std::int64_t range_sum) {
    source_ = &source;
    row_ = row;
    column_ = column;
    side_ = side;
    loaded_ = 0;
    block_loaded_ = false;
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
  // out[Y * side + X] = R(f_h(Y, X)), from the range copied once column by
  // column and once row by row.
  void turn(int h, std::int16_t* out) {
    const int side = side_;
    if (!block_loaded_) {
      for (int x = 0; x < side; ++x) {
        const std::uint8_t* line = source_->line(column_ + x) + row_;
        std::int16_t* column = block_.data() + static_cast<std::ptrdiff_t>(x) * side;
        for (int y = 0; y < side; ++y) {
          column[y] = line[y];
          transposed_[static_cast<std::size_t>(y) * side + x] = line[y];
        }
      }
      block_loaded_ = true;
    }
    turn_block(h, side, block_.data(), side, transposed_.data(), out);
  }

  std::vector<std::int16_t> turned_;
  std::vector<std::int16_t> block_;       // the range, column by column
  std::vector<std::int16_t> transposed_;  // and row by row
  bool block_loaded_ = false;
  std::array<std::int16_t, 2 * kCenteredPixels> centered_{};
  std::vector<std::int16_t> oriented_;
  const GrayPlane* source_ = nullptr;
  int row_ = 0;
  int column_ = 0;
  int side_ = 0;
  unsigned loaded_ = 0;
};

}  // namespace qln::fast
