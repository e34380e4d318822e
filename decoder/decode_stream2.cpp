// The format-2 decoder: partition, iterations, edge filter.
#include "decoder/decode_stream2.h"

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "decoder/fast_stream2.h"
#include "decoder/reduced_decode.h"
#include "decoder/residual2.h"
#include "stream/range_coder.h"

namespace qln {
namespace {

// The reader's chooser: the coder decides everything.
struct ReadAll {
  Split2 split(int, int, int, int) { return Split2::kLeaf; }
  LeafCode2 leaf(const Leaf2&, int) { return LeafCode2{}; }
};

// The half-size picture: each pixel the rounded mean of a 2 x 2 square.
void shrink(const PaddedPicture2& p, std::vector<std::uint8_t>* half) {
  const int hw = p.width / 2, hh = p.height / 2;
  for (int y = 0; y < hh; ++y) {
    const std::uint8_t* a = p.pixels.data() + static_cast<std::size_t>(2 * y) * p.width;
    const std::uint8_t* b = a + p.width;
    std::uint8_t* out = half->data() + static_cast<std::size_t>(y) * hw;
    for (int x = 0; x < hw; ++x) {
      out[x] = static_cast<std::uint8_t>((a[2 * x] + a[2 * x + 1] + b[2 * x] + b[2 * x + 1] + 2) >> 2);
    }
  }
}

// Copies the picture's last column and row over the padding.
void pad(PaddedPicture2* p) {
  const int w = p->picture_width, h = p->picture_height;
  for (int y = 0; y < h; ++y) {
    std::uint8_t* row = p->pixels.data() + static_cast<std::size_t>(y) * p->width;
    std::fill(row + w, row + p->width, row[w - 1]);
  }
  const std::uint8_t* last = p->pixels.data() + static_cast<std::size_t>(h - 1) * p->width;
  for (int y = h; y < p->height; ++y) {
    std::copy(last, last + p->width, p->pixels.data() + static_cast<std::size_t>(y) * p->width);
  }
}

std::uint8_t clamp_grey(std::int64_t v) {
  return static_cast<std::uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

// A domain of dw x dh pixels at (x / r, y / r) of the half-size picture on
// a grid r times coarser, a position between its pixels: each pixel
// interpolated from the four around it (bilinearly, rounded), the last row
// and column repeated past the picture's edge.
void resample_domain(const std::vector<std::uint8_t>& half, int half_width, int x, int y, int r,
                     int dw, int dh, std::vector<std::uint8_t>* out) {
  const int half_height = static_cast<int>(half.size() / static_cast<std::size_t>(half_width));
  const int ax = x % r, ay = y % r, x0 = x / r, y0 = y / r, area = r * r;
  out->resize(static_cast<std::size_t>(dw) * dh);
  for (int j = 0; j < dh; ++j) {
    const std::uint8_t* top = half.data() + static_cast<std::size_t>(y0 + j) * half_width;
    const std::uint8_t* bottom =
        half.data() + static_cast<std::size_t>(std::min(y0 + j + 1, half_height - 1)) * half_width;
    for (int i = 0; i < dw; ++i) {
      const int left = x0 + i, right = std::min(left + 1, half_width - 1);
      const int v = (r - ax) * (r - ay) * top[left] + ax * (r - ay) * top[right] +
                    (r - ax) * ay * bottom[left] + ax * ay * bottom[right];
      (*out)[static_cast<std::size_t>(j) * dw + i] = static_cast<std::uint8_t>((v + area / 2) / area);
    }
  }
}

// One leaf's map at scale k / r (one of them 1): every pixel of its block
// (inside the picture) from the half-size picture. On a coarser grid the
// domain lies between pixels unless its position is a multiple of r, and is
// then resampled into `scratch`.
void apply_leaf(const Leaf2& leaf, int k, int r, int scale_bits,
                const std::vector<std::uint8_t>& half, int half_width, PaddedPicture2* out,
                std::vector<std::uint8_t>* scratch) {
  const int w = (1 << leaf.w_log2) * k / r, h = (1 << leaf.h_log2) * k / r;
  const int x0 = leaf.x * k / r, y0 = leaf.y * k / r;
  const int x1 = std::min(x0 + w, out->picture_width), y1 = std::min(y0 + h, out->picture_height);
  const int w_log2 = floor_log2_of(static_cast<unsigned>(w));
  const int h_log2 = floor_log2_of(static_cast<unsigned>(h));
  // A flat leaf's gradient (flag bit 3), in block columns and rows.
  const auto ramp = [&](int x, int y) {
    return gradient_ramp(leaf.rise_x, x - x0, w_log2) + gradient_ramp(leaf.rise_y, y - y0, h_log2);
  };
  if (leaf.scale == 0) {
    for (int y = y0; y < y1; ++y) {
      std::uint8_t* row = out->pixels.data() + static_cast<std::size_t>(y) * out->width;
      for (int x = x0; x < x1; ++x) row[x] = clamp_grey(leaf.dc + ramp(x, y));
    }
    return;
  }
  const bool turn = (leaf.orientation & 4) != 0;
  const int dw = turn ? h : w, dh = turn ? w : h;
  const int dx = leaf.domain_x * k / r, dy = leaf.domain_y * k / r;
  const std::uint8_t* domain = half.data() + static_cast<std::size_t>(dy) * half_width + dx;
  std::size_t stride = static_cast<std::size_t>(half_width);
  if (leaf.domain_x % r != 0 || leaf.domain_y % r != 0) {
    resample_domain(half, half_width, leaf.domain_x, leaf.domain_y, r, dw, dh, scratch);
    domain = scratch->data();
    stride = static_cast<std::size_t>(dw);
  }
  std::int64_t sum = 0;
  for (int j = 0; j < dh; ++j) {
    const std::uint8_t* row = domain + j * stride;
    for (int i = 0; i < dw; ++i) sum += row[i];
  }
  const int n_log2 = w_log2 + h_log2;
  const int shift = n_log2 + scale_bits;
  const std::int64_t half_unit = std::int64_t{1} << (shift - 1);
  const std::int64_t q = leaf.scale;
  for (int y = y0; y < y1; ++y) {
    const int j = (leaf.orientation & 2) ? h - 1 - (y - y0) : y - y0;
    std::uint8_t* row = out->pixels.data() + static_cast<std::size_t>(y) * out->width;
    for (int x = x0; x < x1; ++x) {
      const int i = (leaf.orientation & 1) ? w - 1 - (x - x0) : x - x0;
      const int column = turn ? j : i, line = turn ? i : j;
      const std::int64_t d = domain[line * stride + column];
      const std::int64_t t = q * ((d << n_log2) - sum);
      row[x] = clamp_grey(leaf.dc + ((t + half_unit) >> shift));
    }
  }
}

// The edge filter on one line of four pixels p1 p0 | q0 q1, `step` apart,
// read from `in` and written to the same place in `out`; on a grid r times
// coarser, its step divided by r.
void filter_across(const std::uint8_t* in, std::uint8_t* q0, std::ptrdiff_t step, int strength,
                   EdgeFilterThresholds t, int r) {
  const int p1 = in[-2 * step], p0 = in[-step], q = in[0], q1 = in[step];
  const int alpha = t.alpha, beta = t.beta, limit = strength + 1;
  if (std::abs(p0 - q) >= alpha || std::abs(p1 - p0) >= beta || std::abs(q1 - q) >= beta) return;
  int delta = ((q - p0) * 4 + (p1 - q1) + 4) >> 3;
  delta = std::max(-limit, std::min(limit, delta)) / r;
  q0[-step] = clamp_grey(p0 + delta);
  q0[0] = clamp_grey(q - delta);
}

// The iterations on a grid `scale` times finer or `reduce` times coarser
// (one of them 1); blocks shorter than `reduce` are shrunk by area.
PaddedPicture2 iterate_stream2_on_grid(const Stream2Contents& contents, int scale, int reduce,
                                       int iterations, const ProgressHook& progress) {
  const Stream2Geometry geometry(contents.header);
  PaddedPicture2 current;
  current.width = geometry.padded_width * scale / reduce;
  current.height = geometry.padded_height * scale / reduce;
  current.picture_width = reduced_side(geometry.width * scale, reduce);
  current.picture_height = reduced_side(geometry.height * scale, reduce);
  current.scale = scale;
  current.reduce = reduce;
  current.pixels.assign(static_cast<std::size_t>(current.width) * current.height, 128);
  PaddedPicture2 next = current;
  const int half_width = current.width / 2;
  std::vector<std::uint8_t> half(static_cast<std::size_t>(half_width) * (current.height / 2));
  std::vector<std::uint8_t> scratch;
  // On a coarser grid, the leaves drawn there and the pixels the others make.
  std::vector<Leaf2> drawn;
  std::optional<SmallBlockPixels2> small;
  if (reduce > 1) {
    for (const Leaf2& leaf : contents.leaves) {
      if (SmallBlockPixels2::drawn_whole(leaf, reduce)) drawn.push_back(leaf);
    }
    small.emplace(contents.leaves, geometry.width, geometry.height, reduce, current.width);
  }
  const std::vector<Leaf2>& leaves = reduce > 1 ? drawn : contents.leaves;
  for (int i = 0; i < iterations; ++i) {
    shrink(current, &half);
    for (const Leaf2& leaf : leaves) {
      apply_leaf(leaf, scale, reduce, contents.header.scale_bits, half, half_width, &next,
                 &scratch);
    }
    if (small) small->write(next.pixels);
    pad(&next);
    std::swap(current.pixels, next.pixels);
    if (progress) progress(static_cast<double>(i + 1) / iterations);
  }
  return current;
}

}  // namespace

Status parse_stream2(const std::uint8_t* data, std::size_t size, Stream2Contents* contents) {
  Stream2Reader reader;
  const Status partition = reader.read_partition(data, size, contents);
  if (!partition.ok()) return partition;
  return reader.read_residual();
}

Status Stream2Reader::read_partition(const std::uint8_t* data, std::size_t size,
                                     Stream2Contents* contents) {
  contents_ = contents;
  const std::uint8_t* payload = nullptr;
  const Status read = read_stream2(data, size, &contents->header, &payload);
  if (!read.ok()) return read;
  decoder_.emplace(payload, contents->header.payload_size);
  RangeDecoder& decoder = *decoder_;
  ReadAll chooser;
  contents->leaves.clear();
  contents->residual = Residual2{};
  // Room for the leaves at once, rather than a copy at each growth: at most
  // one a 2 x 2 cell, and no more than a few megabytes ahead of need.
  const Stream2Geometry geometry(contents->header);
  const std::size_t cells = static_cast<std::size_t>(geometry.cell_columns) * geometry.cell_rows;
  contents->leaves.reserve(std::min<std::size_t>(cells, std::size_t{1} << 17));
  const Status coded = code_partition2(decoder, contents->header, chooser, &contents->leaves);
  if (!coded.ok()) return coded;
  if (decoder.overran()) return stream_fault(StreamFault::Kind::kEndsBeforeLastBlock);
  return Status{};
}

std::size_t Stream2Reader::residual_bytes() const {
  const std::size_t size = contents_->header.payload_size, read = decoder_->bytes_read();
  return read < size ? size - read : 0;
}

Status Stream2Reader::read_residual() {
  if ((contents_->header.flags & kStream2Residual) == 0) return Status{};
  return code_residual2(*decoder_, contents_->header, &contents_->residual);
}

PaddedPicture2 iterate_stream2(const Stream2Contents& contents, int scale, int iterations,
                               const ProgressHook& progress) {
  return iterate_stream2_fast(contents, scale, iterations, progress);
}

PaddedPicture2 iterate_stream2_reference(const Stream2Contents& contents, int scale, int iterations,
                                         const ProgressHook& progress) {
  return iterate_stream2_on_grid(contents, scale, 1, iterations, progress);
}

PaddedPicture2 iterate_stream2_reduced(const Stream2Contents& contents, int reduce, int iterations,
                                       const ProgressHook& progress) {
  return iterate_stream2_on_grid(contents, 1, reduce, iterations, progress);
}

void filter_edges2(const std::vector<Leaf2>& leaves, int strength, bool wide, PaddedPicture2* p,
                   std::vector<std::uint8_t>* scratch) {
  if (p->reduce == 1) {
    filter_edges2_fast(leaves, strength, wide, p, scratch);
  } else {
    filter_edges2_reference(leaves, strength, wide, p, scratch);
  }
}

void filter_edges2_reference(const std::vector<Leaf2>& leaves, int strength, bool wide,
                             PaddedPicture2* p, std::vector<std::uint8_t>* scratch) {
  if (strength <= 0) return;
  const EdgeFilterThresholds thresholds = edge_filter_thresholds(strength, wide);
  const int k = p->scale, r = p->reduce;
  // Each pass reads the picture as it was before the pass, so that the
  // order of the edges does not matter. On a coarser grid, the edges of
  // blocks shorter than the reduction are left alone, and so are edges too
  // near the picture's padded border for the filter's four pixels.
  std::vector<std::uint8_t> own;
  std::vector<std::uint8_t>& before = scratch != nullptr ? *scratch : own;
  before = p->pixels;
  for (const Leaf2& leaf : leaves) {  // edges down the picture: left sides of blocks
    if (leaf.x == 0 || (r > 1 && !SmallBlockPixels2::drawn_whole(leaf, r))) continue;
    const int x = leaf.x * k / r, y0 = leaf.y * k / r;
    if (x >= p->picture_width || x < 2 || x + 1 >= p->width) continue;
    const int y1 = std::min(y0 + ((1 << leaf.h_log2) * k / r), p->picture_height);
    for (int y = y0; y < y1; ++y) {
      const std::size_t at = static_cast<std::size_t>(y) * p->width + x;
      filter_across(before.data() + at, p->pixels.data() + at, 1, strength, thresholds, r);
    }
  }
  before = p->pixels;
  for (const Leaf2& leaf : leaves) {  // edges across: top sides
    if (leaf.y == 0 || (r > 1 && !SmallBlockPixels2::drawn_whole(leaf, r))) continue;
    const int y = leaf.y * k / r, x0 = leaf.x * k / r;
    if (y >= p->picture_height || y < 2 || y + 1 >= p->height) continue;
    const int x1 = std::min(x0 + ((1 << leaf.w_log2) * k / r), p->picture_width);
    for (int x = x0; x < x1; ++x) {
      const std::size_t at = static_cast<std::size_t>(y) * p->width + x;
      filter_across(before.data() + at, p->pixels.data() + at, p->width, strength, thresholds, r);
    }
  }
}

EdgeFilterThresholds edge_filter_thresholds(int strength, bool wide) {
  if (wide) return {32 * strength, 8 * strength + 2};
  return {8 * strength, 2 * strength + 2};
}

Picture2 crop2(const PaddedPicture2& padded) {
  Picture2 out;
  out.width = padded.picture_width;
  out.height = padded.picture_height;
  out.pixels.resize(static_cast<std::size_t>(out.width) * out.height);
  for (int y = 0; y < out.height; ++y) {
    std::copy_n(padded.pixels.data() + static_cast<std::size_t>(y) * padded.width, out.width,
                out.pixels.data() + static_cast<std::size_t>(y) * out.width);
  }
  return out;
}

Picture2 render_stream2(const Stream2Contents& contents, int scale, int iterations,
                        const ProgressHook& progress, int filter_override) {
  PaddedPicture2 padded = iterate_stream2(contents, scale, iterations, progress);
  const int filter = filter_override >= 0 ? filter_override : contents.header.filter;
  filter_edges2(contents.leaves, filter, (contents.header.flags & kStream2WideFilter) != 0,
                &padded);
  add_residual2(contents.residual, contents.header, &padded);
  return crop2(padded);
}

}  // namespace qln
