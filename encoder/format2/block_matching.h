// Block matching for format 2: for every block the partition may use, its
// mean, its energy about the mean, and the domain, orientation and scale that
// map onto it best within the effort's search window.
#pragma once

#include <cstdint>
#include <vector>

#include "stream/stream2_format.h"

namespace qln {

// The picture as format 2 codes it: padded by copying its last column and
// row out to a multiple of the top block side, and its half-size picture.
struct Padded2 {
  int width = 0, height = 0;                // the picture
  int padded_width = 0, padded_height = 0;
  std::vector<std::int16_t> pixels;         // padded_width x padded_height
  std::vector<std::int16_t> half;           // padded_width/2 x padded_height/2
};

Padded2 pad_picture2(const std::uint8_t* pixels, int width, int height, std::ptrdiff_t stride,
                     int top_log2);

// How hard the search looks: the window around a block's home domain, the
// step between the positions tried, and the orientations tried.
struct SearchEffort2 {
  int radius = 6;
  int step = 1;
  int orientations = 8;  // 1, 2, 4 or 8: the first ones of 0..7
};

SearchEffort2 search_effort2(int effort);

// The best map found for one block.
struct BlockMatch2 {
  double sum = 0.0;        // of the block's pixels
  double energy = 0.0;     // sum of squared differences from the block's mean
  double mapped_error = 0.0;  // energy left by the best map, its scale quantised
  int scale = 0;           // the map's scale code, 0 when no map helps
  int orientation = 0;
  int domain_x = 0, domain_y = 0;
};

// The shapes the encoder tries: square blocks and halves of them (aspect
// 2), sides from 2^min_log2 to 2^top_log2.
struct BlockShape2 {
  int w_log2, h_log2;
};
std::vector<BlockShape2> block_shapes2(int min_log2, int top_log2);

// Every block of every shape, shape by shape, row by row: shape s's block
// (i, j) is matches[s][j * columns + i] with columns = padded_width >> w_log2.
struct MatchTable2 {
  std::vector<BlockShape2> shapes;
  std::vector<std::vector<BlockMatch2>> matches;
  int shape_index(int w_log2, int h_log2) const;
};

// Searches every block that meets the picture. scale_bits sets the scale
// codes. May throw std::bad_alloc. progress, when set, is told the share done.
MatchTable2 match_blocks2(const Padded2& picture, int min_log2, int top_log2, int scale_bits,
                          const SearchEffort2& effort, int threads);

}  // namespace qln
