// reduced_decode: both stream formats decoded on a grid 2, 4 or 8 times coarser
// than the picture, for thumbnails and previews at a fraction of a full decode's cost.
//
// The maps do not depend on the resolution, so a picture is decoded at 1/f of
// its size by dividing every block's position and side, and every domain's
// position, by f. A domain whose position is no multiple of f lies between
// coarse pixels; each of its samples is then interpolated bilinearly from the
// four samples around it (format 1: two by two means, as the full decode
// samples; format 2: pixels of the half-size picture). Rounding the position
// down instead costs 3 to 6 dB against the full decode shrunk. Coarse pixels
// past the picture's edge repeat its last row and column. The
// reduced picture is ceil(w/f) x ceil(h/f) pixels: pixel (X, Y) stands for
// the f x f square of the full picture at (fX, fY), cut by the picture's
// right and bottom edges.
//
// Blocks with a side shorter than f (format 1's small covering squares along
// a picture's edges and its deepest ranges, format 2's blocks 2 or 4 pixels
// wide or high) have no pixel of their own on the coarse grid. Blocks are aligned
// squares or rectangles of power-of-two sides, so every coarse pixel lies
// either inside one block whose sides are multiples of f, or is made only of
// smaller blocks. Such a pixel is shrunk by area: the mean of the small
// blocks' means, each weighted by the area it has in the pixel's square
// inside the picture. A format-1 range's mean is its map applied to the mean
// of the coarse pixels its domain touches; a format-2 block's mean is the
// mean it stores.
//
// The smoothing after the iterations acts at the coarse grid's scale as it
// does on average over the f pixels a coarse pixel stands for: format 1's
// border pass pulls a pair f times less (weight (w + 1) f - 1 in place of w),
// format 2's edge filter moves a pixel by its step divided by f, and edges of
// blocks shorter than f are left alone.
#pragma once

#include <cstdint>
#include <vector>

#include "decoder/transform_reader.h"
#include "stream/gray_plane.h"
#include "stream/progress.h"
#include "stream/stream2_codes.h"

namespace qln {

// The zooms and reductions a decode may ask for: 1, 2, 4 or 8.
inline bool is_grid_factor(int factor) {
  return factor == 1 || factor == 2 || factor == 4 || factor == 8;
}

// A reduced picture's side for a full side: ceil(side / factor).
inline int reduced_side(int side, int factor) { return (side + factor - 1) / factor; }

// Format 1: applies the records (read at the file's size, width x height)
// `iterations` times from uniform grey 128 on the grid `factor` times
// coarser, calling `each_iteration` after each, then smooths the borders as
// described above. `plane` becomes the reduced picture. May throw
// std::bad_alloc.
void decode_reduced1(const std::vector<TransformRecord>& records, int width, int height,
                     int max_depth, int factor, int iterations, const ProgressHook& each_iteration,
                     GrayPlane& plane);

// Format 2: the coarse pixels that blocks shorter than `factor` make. Their
// means do not change between iterations, so they are found once and
// written over each iteration's picture.
class SmallBlockPixels2 {
 public:
  // The leaves of a picture of width x height; `row_width` is the padded
  // reduced picture's width, the step between its rows.
  SmallBlockPixels2(const std::vector<Leaf2>& leaves, int width, int height, int factor,
                    int row_width);
  // Whether a leaf is drawn on the coarse grid itself (both sides multiples
  // of the factor, and its position too).
  static bool drawn_whole(const Leaf2& leaf, int factor);
  void write(std::vector<std::uint8_t>& pixels) const;

 private:
  std::vector<std::size_t> at_;
  std::vector<std::uint8_t> value_;
};

}  // namespace qln
