// Block matching for format 2: every block shape, every position, within a window.
#include "encoder/format2/block_matching.h"

#include <algorithm>
#include <cmath>

#include "kernels/parallel_for.h"
#include "stream/stream2_codes.h"

namespace qln {
namespace {

// Sums of the half-size picture and of its squares over any rectangle.
class HalfSums {
 public:
  explicit HalfSums(const Padded2& p) : w_(p.padded_width / 2), h_(p.padded_height / 2) {
    sum_.assign(static_cast<std::size_t>(w_ + 1) * (h_ + 1), 0);
    square_.assign(sum_.size(), 0);
    for (int y = 0; y < h_; ++y) {
      std::int64_t row = 0, row_square = 0;
      for (int x = 0; x < w_; ++x) {
        const std::int64_t v = p.half[static_cast<std::size_t>(y) * w_ + x];
        row += v;
        row_square += v * v;
        sum_[at(x + 1, y + 1)] = sum_[at(x + 1, y)] + row;
        square_[at(x + 1, y + 1)] = square_[at(x + 1, y)] + row_square;
      }
    }
  }
  std::int64_t sum(int x, int y, int w, int h) const { return box(sum_, x, y, w, h); }
  std::int64_t square(int x, int y, int w, int h) const { return box(square_, x, y, w, h); }

 private:
  std::size_t at(int x, int y) const { return static_cast<std::size_t>(y) * (w_ + 1) + x; }
  std::int64_t box(const std::vector<std::int64_t>& t, int x, int y, int w, int h) const {
    return t[at(x + w, y + h)] - t[at(x, y + h)] - t[at(x + w, y)] + t[at(x, y)];
  }
  int w_, h_;
  std::vector<std::int64_t> sum_, square_;
};

// The block's pixels laid out as a domain of orientation o reads them:
// line l, column c of the domain feeds the block pixel the decoder maps it to.
void orient_block(const std::int16_t* block, int w, int h, int o, std::int16_t* out) {
  const bool turn = (o & 4) != 0;
  const int dw = turn ? h : w;
  for (int j = 0; j < h; ++j) {
    for (int i = 0; i < w; ++i) {
      const int ii = (o & 1) ? w - 1 - i : i;
      const int jj = (o & 2) ? h - 1 - j : j;
      const int column = turn ? jj : ii, line = turn ? ii : jj;
      out[line * dw + column] = block[j * w + i];
    }
  }
}

std::int32_t dot(const std::int16_t* a, const std::int16_t* b, int n) {
  std::int32_t s = 0;
  for (int i = 0; i < n; ++i) s += static_cast<std::int32_t>(a[i]) * b[i];
  return s;
}

void match_block(const Padded2& p, const HalfSums& sums, int x, int y, int w_log2, int h_log2,
                 int scale_bits, const SearchEffort2& effort, std::vector<std::int16_t>& block,
                 std::vector<std::int16_t>& turned, BlockMatch2* m) {
  const int w = 1 << w_log2, h = 1 << h_log2, n = w * h;
  std::int64_t s = 0, ss = 0;
  for (int j = 0; j < h; ++j) {
    const std::int16_t* row = p.pixels.data() + static_cast<std::size_t>(y + j) * p.padded_width + x;
    for (int i = 0; i < w; ++i) {
      block[j * w + i] = row[i];
      s += row[i];
      ss += row[i] * row[i];
    }
  }
  m->sum = static_cast<double>(s);
  m->energy = static_cast<double>(ss) - static_cast<double>(s) * s / n;
  m->mapped_error = m->energy;
  m->scale = 0;
  if (m->energy <= 0.0) return;
  const int half_w = p.padded_width / 2, half_h = p.padded_height / 2;
  const double levels = static_cast<double>(1 << scale_bits);
  double best = m->energy;
  for (int o = 0; o < effort.orientations; ++o) {
    int dw, dh;
    domain_size(w_log2, h_log2, o, &dw, &dh);
    if (dw > half_w || dh > half_h) continue;
    orient_block(block.data(), w, h, o, turned.data());
    const int home_x = domain_home(x, w, dw, half_w), home_y = domain_home(y, h, dh, half_h);
    const int x0 = std::max(0, home_x - effort.radius), x1 = std::min(half_w - dw, home_x + effort.radius);
    const int y0 = std::max(0, home_y - effort.radius), y1 = std::min(half_h - dh, home_y + effort.radius);
    for (int dy = y0; dy <= y1; dy += effort.step) {
      for (int dx = x0; dx <= x1; dx += effort.step) {
        const std::int64_t ds = sums.sum(dx, dy, dw, dh);
        const double variance = static_cast<double>(sums.square(dx, dy, dw, dh)) -
                                static_cast<double>(ds) * ds / n;
        if (variance <= 0.0) continue;
        std::int64_t raw = 0;
        for (int l = 0; l < dh; ++l) {
          raw += dot(turned.data() + l * dw,
                     p.half.data() + static_cast<std::size_t>(dy + l) * half_w + dx, dw);
        }
        const double covariance = static_cast<double>(raw) - static_cast<double>(s) * ds / n;
        const double ideal = covariance / variance;
        const int code = static_cast<int>(
            std::lround(std::max(-1.0, std::min(1.0, ideal)) * levels));
        if (code == 0) continue;
        const double scale = code / levels;
        const double error = m->energy - 2.0 * scale * covariance + scale * scale * variance;
        if (error < best) {
          best = error;
          m->mapped_error = error;
          m->scale = code;
          m->orientation = o;
          m->domain_x = dx;
          m->domain_y = dy;
        }
      }
    }
  }
}

}  // namespace

Padded2 pad_picture2(const std::uint8_t* pixels, int width, int height, std::ptrdiff_t stride,
                     int top_log2) {
  Padded2 p;
  p.width = width;
  p.height = height;
  const int top = 1 << top_log2;
  p.padded_width = (width + top - 1) / top * top;
  p.padded_height = (height + top - 1) / top * top;
  p.pixels.resize(static_cast<std::size_t>(p.padded_width) * p.padded_height);
  for (int y = 0; y < p.padded_height; ++y) {
    const std::uint8_t* row = pixels + static_cast<std::ptrdiff_t>(std::min(y, height - 1)) * stride;
    std::int16_t* out = p.pixels.data() + static_cast<std::size_t>(y) * p.padded_width;
    for (int x = 0; x < p.padded_width; ++x) out[x] = row[std::min(x, width - 1)];
  }
  const int hw = p.padded_width / 2, hh = p.padded_height / 2;
  p.half.resize(static_cast<std::size_t>(hw) * hh);
  for (int y = 0; y < hh; ++y) {
    const std::int16_t* a = p.pixels.data() + static_cast<std::size_t>(2 * y) * p.padded_width;
    const std::int16_t* b = a + p.padded_width;
    for (int x = 0; x < hw; ++x) {
      p.half[static_cast<std::size_t>(y) * hw + x] =
          static_cast<std::int16_t>((a[2 * x] + a[2 * x + 1] + b[2 * x] + b[2 * x + 1] + 2) >> 2);
    }
  }
  return p;
}

SearchEffort2 search_effort2(int effort) {
  static const SearchEffort2 table[10] = {
      {0, 1, 1},  {1, 1, 1},  {2, 1, 2},  {3, 1, 4},  {4, 1, 8},
      {6, 1, 8},  {8, 1, 8},  {12, 1, 8}, {16, 1, 8}, {24, 1, 8},
  };
  return table[std::max(1, std::min(9, effort))];
}

std::vector<BlockShape2> block_shapes2(int min_log2, int top_log2) {
  std::vector<BlockShape2> shapes;
  for (int h = min_log2; h <= top_log2; ++h) {
    for (int w = std::max(min_log2, h - 1); w <= std::min(top_log2, h + 1); ++w) {
      shapes.push_back({w, h});
    }
  }
  return shapes;
}

int MatchTable2::shape_index(int w_log2, int h_log2) const {
  for (std::size_t i = 0; i < shapes.size(); ++i) {
    if (shapes[i].w_log2 == w_log2 && shapes[i].h_log2 == h_log2) return static_cast<int>(i);
  }
  return -1;
}

MatchTable2 match_blocks2(const Padded2& picture, int min_log2, int top_log2, int scale_bits,
                          const SearchEffort2& effort, int threads) {
  MatchTable2 table;
  table.shapes = block_shapes2(min_log2, top_log2);
  table.matches.resize(table.shapes.size());
  const HalfSums sums(picture);
  struct Job {
    int shape, row;
  };
  std::vector<Job> jobs;
  for (std::size_t s = 0; s < table.shapes.size(); ++s) {
    const BlockShape2 shape = table.shapes[s];
    const int columns = picture.padded_width >> shape.w_log2;
    const int rows = picture.padded_height >> shape.h_log2;
    table.matches[s].resize(static_cast<std::size_t>(columns) * rows);
    for (int j = 0; j < rows; ++j) {
      if ((j << shape.h_log2) < picture.height) jobs.push_back({static_cast<int>(s), j});
    }
  }
  const int most = 1 << (2 * top_log2 + 1);
  std::vector<std::vector<std::int16_t>> buffers(static_cast<std::size_t>(thread_count(threads)) * 2,
                                                 std::vector<std::int16_t>(most));
  parallel_for(static_cast<int>(jobs.size()), thread_count(threads), [&](int index, int worker) {
    const Job job = jobs[index];
    const BlockShape2 shape = table.shapes[job.shape];
    const int columns = picture.padded_width >> shape.w_log2;
    for (int i = 0; i < columns && (i << shape.w_log2) < picture.width; ++i) {
      match_block(picture, sums, i << shape.w_log2, job.row << shape.h_log2, shape.w_log2,
                  shape.h_log2, scale_bits, effort, buffers[2 * worker], buffers[2 * worker + 1],
                  &table.matches[job.shape][static_cast<std::size_t>(job.row) * columns + i]);
    }
  });
  return table;
}

}  // namespace qln
