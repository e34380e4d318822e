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
// step between the positions tried, the orientations tried; the window of
// the smallest blocks (of at most kSmallBlockPixels2 pixels: many, and each
// seldom worth its map), at most radius; the orientations of those and of
// the small blocks (at most kSmallerBlockPixels2), whose maps seldom win by
// a turned domain, at most orientations; and the step of the large blocks
// (at least kLargeBlockPixels2 pixels: each domain a costly product, its
// neighbours' fits close to its own), on a lattice through home.
constexpr int kSmallBlockPixels2 = 8;
constexpr int kSmallerBlockPixels2 = 32;
constexpr int kLargeBlockPixels2 = 256;
struct SearchEffort2 {
  int radius = 6;
  int step = 1;
  int orientations = 8;  // 1, 2, 4 or 8: the first ones of 0..7
  int small_radius = 6;
  int small_orientations = 8;
  int smaller_orientations = 8;
  int large_step = 1;
};

// narrow_small: the effort's window for the smallest blocks; few_turns:
// its orientations for the smallest and small blocks; coarse_large: its
// step for the large blocks. Each off, those blocks are searched as every
// other block is.
SearchEffort2 search_effort2(int effort, bool narrow_small = true, bool few_turns = true,
                             bool coarse_large = true);

// One map for a block: a domain, an orientation, and how it fits.
struct MapCandidate2 {
  float covariance = 0.0f;  // of the block and the oriented domain, about their means
  float variance = 0.0f;    // of the domain: sum of squared differences from its mean
  std::int16_t domain_x = 0, domain_y = 0;
  std::int8_t orientation = 0;
  std::int8_t scale = 0;    // the least-squares scale rounded to a code; never 0
};

// The error a map leaves with any scale code, from its covariance and variance.
double map_error2(double energy, const MapCandidate2& c, int scale, int scale_bits);

// The maps kept for one block: the best one whose domain lies within 1, then
// within 4 positions of home (either way), and the best anywhere in the
// window, each only when it differs from the one before.
constexpr int kRings2 = 3;
constexpr int kRingReach2[kRings2] = {1, 4, 1 << 14};

struct BlockMatch2 {
  float sum = 0.0f;     // of the block's pixels
  float energy = 0.0f;  // sum of squared differences from the block's mean
  std::uint8_t count = 0;
  MapCandidate2 maps[kRings2];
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

// How the domains of a window are tried. Both keep the same maps: the
// screened search fits exactly only a domain whose least possible error
// beats what its ring has; the exhaustive one, which tests compare it
// against, fits every domain.
enum class MatchMethod2 { kScreened, kExhaustive };

// Searches every block that meets the picture. scale_bits sets the scale
// codes. May throw std::bad_alloc.
MatchTable2 match_blocks2(const Padded2& picture, int min_log2, int top_log2, int scale_bits,
                          const SearchEffort2& effort, int threads,
                          MatchMethod2 method = MatchMethod2::kScreened);

// The picture with its domains taken from a decoded picture of the padded
// size (row y at decoded + y * stride): what the decoder's maps read.
Padded2 with_domains_of2(const Padded2& picture, const std::uint8_t* decoded, std::ptrdiff_t stride);

// Refits every kept map's scale to its domain and orientation in the
// picture's half-size picture.
void refit_blocks2(const Padded2& picture, int scale_bits, int threads, MatchTable2* table);

}  // namespace qln
