// decode_stream2: the format-2 decoder. Reads the partition and its leaves,
// applies their maps to a picture from uniform grey, and filters the block
// edges.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "stream/progress.h"
#include "stream/residual2_codes.h"
#include "stream/status.h"
#include "stream/stream2_codes.h"
#include "stream/stream2_format.h"

namespace qln {

// A checked header and the leaves of its partition.
struct Stream2Contents {
  Stream2Header header;
  std::vector<Leaf2> leaves;
  Residual2 residual;  // with flag bit 2: the corrections added after the edge filter
};

// Reads a whole format-2 stream. Returns kInvalidStream with the fault for
// anything but a stream this decoder reads in full.
Status parse_stream2(const std::uint8_t* data, std::size_t size, Stream2Contents* contents);

// parse_stream2 in its two parts, so that the residual section (read after
// the partition, from where it ends) can be read while the iterations run
// on the leaves: read_partition, then, once it has given kOk, read_residual
// and residual_bytes. The stream's bytes and
// *contents must outlive the reader; the stream is whole when both give kOk.
class Stream2Reader {
 public:
  Status read_partition(const std::uint8_t* data, std::size_t size, Stream2Contents* contents);
  // With flag bit 2 the section into contents->residual; without it, none.
  Status read_residual();
  // After read_partition: the payload's bytes the partition has not read.
  std::size_t residual_bytes() const;

 private:
  Stream2Contents* contents_ = nullptr;
  std::optional<RangeDecoder> decoder_;
};

// A decoded picture, `scale` times the stream's size each way; row y starts
// at pixels[y * width].
struct Picture2 {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;
};

// Applies the leaves' maps `iterations` times from uniform grey on a grid
// `scale` times finer, then the header's edge filter (filter_override, when
// 0..15, in its place). May throw std::bad_alloc.
Picture2 render_stream2(const Stream2Contents& contents, int scale, int iterations,
                        const ProgressHook& progress = ProgressHook{}, int filter_override = -1);

// The iterations alone, on the padded grid: what render_stream2 filters and crops.
struct PaddedPicture2 {
  int width = 0, height = 0;          // padded, times the scale
  int picture_width = 0, picture_height = 0;
  int scale = 1;
  int reduce = 1;                     // 2, 4 or 8 on a coarser grid (scale then 1)
  std::vector<std::uint8_t> pixels;
};
PaddedPicture2 iterate_stream2(const Stream2Contents& contents, int scale, int iterations,
                               const ProgressHook& progress = ProgressHook{});
// The same, pixel for pixel, by the straightforward reading of every map at
// every pixel that iterate_stream2's fast kernels (fast_stream2.h) are
// tested against.
PaddedPicture2 iterate_stream2_reference(const Stream2Contents& contents, int scale, int iterations,
                                         const ProgressHook& progress = ProgressHook{});
// The same on a grid `reduce` (2, 4 or 8) times coarser, as reduced_decode.h
// describes; picture_width and picture_height are the full ones divided by
// `reduce`, rounded up.
PaddedPicture2 iterate_stream2_reduced(const Stream2Contents& contents, int reduce, int iterations,
                                       const ProgressHook& progress = ProgressHook{});
// Filters the edges between leaves with strength 1..15 (0 leaves it as it is),
// with the wide thresholds when `wide` (the header's kStream2WideFilter).
// `scratch`, when given, holds the copy each pass reads, so that a caller
// that filters often keeps its memory.
void filter_edges2(const std::vector<Leaf2>& leaves, int strength, bool wide,
                   PaddedPicture2* picture, std::vector<std::uint8_t>* scratch = nullptr);
// The same by the straightforward walk over every leaf's edges, line by
// line, that the fast filter (fast_stream2.h) is tested against.
void filter_edges2_reference(const std::vector<Leaf2>& leaves, int strength, bool wide,
                             PaddedPicture2* picture, std::vector<std::uint8_t>* scratch = nullptr);
// How far apart the pixels of a line may be for the edge filter to touch
// it: across the edge (alpha) and on either side of it (beta).
struct EdgeFilterThresholds {
  int alpha, beta;
};
EdgeFilterThresholds edge_filter_thresholds(int strength, bool wide);
// The picture's own part of a padded picture.
Picture2 crop2(const PaddedPicture2& padded);

}  // namespace qln
