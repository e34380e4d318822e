// reduced_decode: coarse-grid decoding of both formats; the rules are in the header.
#include "decoder/reduced_decode.h"

#include <algorithm>
#include <cstddef>

#include "decoder/decode_iterations.h"
#include "kernels/orientation.h"

namespace qln {
namespace {

// The coarse pixels a full-size rectangle shares area with, each with that
// area (the rectangle cut by the picture's width x height).
template <class Visit>
void visit_cells(int x0, int y0, int x1, int y1, int width, int height, int factor, Visit&& visit) {
  x1 = std::min(x1, width);
  y1 = std::min(y1, height);
  for (int cy = y0 / factor; cy * factor < y1; ++cy) {
    const int rows = std::min(y1, (cy + 1) * factor) - std::max(y0, cy * factor);
    for (int cx = x0 / factor; cx * factor < x1; ++cx) {
      const int columns = std::min(x1, (cx + 1) * factor) - std::max(x0, cx * factor);
      visit(cx, cy, rows * columns);
    }
  }
}

// Numbers the coarse pixels small blocks make, in the order they are met.
// Its table is made when the first is met: many pictures have none at 2.
class CellIndex {
 public:
  CellIndex(int columns, int rows) : columns_(columns), rows_(rows) {}
  int of(int x, int y) {
    if (index_.empty()) index_.assign(static_cast<std::size_t>(columns_) * rows_, -1);
    int& slot = index_[static_cast<std::size_t>(y) * columns_ + x];
    if (slot < 0) {
      slot = static_cast<int>(xs_.size());
      xs_.push_back(x);
      ys_.push_back(y);
    }
    return slot;
  }
  std::size_t size() const { return xs_.size(); }
  int x(std::size_t i) const { return xs_[i]; }
  int y(std::size_t i) const { return ys_[i]; }

 private:
  int columns_, rows_;
  std::vector<int> index_;
  std::vector<int> xs_, ys_;
};

// A format-1 range shorter than the factor, as it falls in one coarse pixel:
// its area there and the coarse pixels its domain touches.
struct SmallRange {
  int cell = 0;
  int area = 0;
  int domain_x0 = 0, domain_y0 = 0, domain_x1 = 0, domain_y1 = 0;  // end exclusive
  double scale = 0.0;
  double offset = 0.0;
};

bool drawn_whole1(const TransformRecord& record, int factor) {
  const int side = record.row_end - record.row;
  return side % factor == 0 && record.row % factor == 0 && record.column % factor == 0;
}

TransformRecord shrunk(TransformRecord record, int factor) {
  record.row /= factor;
  record.column /= factor;
  record.row_end /= factor;
  record.column_end /= factor;
  record.domain_row /= factor;
  record.domain_column /= factor;
  return record;
}

// A range drawn whole on the coarse grid, and where its domain lies between
// coarse pixels: the remainders of its full-size position divided by f.
struct CoarseRange {
  TransformRecord record;  // on the coarse grid, the domain rounded down
  int shift_row = 0;
  int shift_column = 0;
};

// The full decode's domain samples, the integer means of two by two pixels,
// at every pixel of the plane; the last row and column repeat past its edges.
void sample_plane(const GrayPlane& plane, GrayPlane& samples) {
  const int width = plane.width(), height = plane.height();
  for (int x = 0; x < width; ++x) {
    const std::uint8_t* left = plane.line(x);
    const std::uint8_t* right = plane.line(std::min(x + 1, width - 1));
    std::uint8_t* out = samples.line(x);
    for (int y = 0; y + 1 < height; ++y) out[y] = (left[y] + left[y + 1] + right[y] + right[y + 1]) >> 2;
    out[height - 1] = (2 * left[height - 1] + 2 * right[height - 1]) >> 2;
  }
}

int sample_clamped(const GrayPlane& samples, int x, int y) {
  return samples.at(std::min(x, samples.width() - 1), std::min(y, samples.height() - 1));
}

// One range's map on the coarse grid: each domain sample interpolated
// bilinearly from the four samples around its position between coarse
// pixels (the sample itself when the domain lies on the grid).
void apply_coarse(const CoarseRange& range, int factor, const GrayPlane& samples, GrayPlane& next) {
  const TransformRecord& record = range.record;
  const Orientation place = orientation_of(record.orientation);
  const int n = record.row_end - record.row, ay = range.shift_row, ax = range.shift_column;
  const int area = factor * factor;
  const bool between = ax != 0 || ay != 0;
  for (int p = 0; p < n; ++p) {
    const int y = record.domain_row + 2 * p;
    for (int q = 0; q < n; ++q) {
      const int x = record.domain_column + 2 * q;
      int sample = samples.at(x, y);
      if (between) {
        const int weighted = (factor - ay) * (factor - ax) * sample +
                             (factor - ay) * ax * sample_clamped(samples, x + 1, y) +
                             ay * (factor - ax) * sample_clamped(samples, x, y + 1) +
                             ay * ax * sample_clamped(samples, x + 1, y + 1);
        sample = (weighted + area / 2) / area;
      }
      const PixelPosition pixel = range_position(place, p, q, n - 1);
      next.at(record.column + pixel.column, record.row + pixel.row) =
          map_sample(sample, record.scale, record.offset);
    }
  }
}

// The rounded mean of a rectangle of the plane.
int mean_of(const GrayPlane& plane, const SmallRange& part) {
  int sum = 0;
  for (int x = part.domain_x0; x < part.domain_x1; ++x) {
    const std::uint8_t* line = plane.line(x);
    for (int y = part.domain_y0; y < part.domain_y1; ++y) sum += line[y];
  }
  const int count = (part.domain_x1 - part.domain_x0) * (part.domain_y1 - part.domain_y0);
  return (sum + count / 2) / count;
}

inline void smooth_pair(std::uint8_t& own, std::uint8_t& neighbour, int weight) {
  const int a = own;
  const int b = neighbour;
  own = static_cast<std::uint8_t>((weight * a + b) / (weight + 1));
  neighbour = static_cast<std::uint8_t>((weight * b + a) / (weight + 1));
}

// The border pass of the full decode over the ranges drawn whole, each pair
// pulled `factor` times less.
void smooth_reduced(const std::vector<CoarseRange>& coarse, int max_depth, int factor,
                    GrayPlane& plane) {
  for (const CoarseRange& range : coarse) {
    const TransformRecord& record = range.record;
    if (record.row == 0 || record.column == 0) continue;
    const int weight = ((record.depth == max_depth ? 5 : 2) + 1) * factor - 1;
    std::uint8_t* own_column = plane.line(record.column);
    std::uint8_t* left_column = plane.line(record.column - 1);
    for (int i = record.row; i < record.row_end; ++i) smooth_pair(own_column[i], left_column[i], weight);
    for (int j = record.column; j < record.column_end; ++j) {
      std::uint8_t* line = plane.line(j);
      smooth_pair(line[record.row], line[record.row - 1], weight);
    }
  }
}

}  // namespace

void decode_reduced1(const std::vector<TransformRecord>& records, int width, int height,
                     int max_depth, int factor, int iterations, const ProgressHook& each_iteration,
                     GrayPlane& plane) {
  const int columns = reduced_side(width, factor), rows = reduced_side(height, factor);
  std::vector<CoarseRange> coarse;
  std::vector<SmallRange> small;
  CellIndex cells(columns, rows);
  std::vector<int> cell_area;
  for (const TransformRecord& record : records) {
    if (drawn_whole1(record, factor)) {
      coarse.push_back(
          {shrunk(record, factor), record.domain_row % factor, record.domain_column % factor});
      continue;
    }
    const int domain_side = 2 * (record.row_end - record.row);
    SmallRange part;
    part.domain_x0 = record.domain_column / factor;
    part.domain_y0 = record.domain_row / factor;
    part.domain_x1 = (record.domain_column + domain_side - 1) / factor + 1;
    part.domain_y1 = (record.domain_row + domain_side - 1) / factor + 1;
    part.scale = record.scale;
    part.offset = record.offset;
    visit_cells(record.column, record.row, record.column_end, record.row_end, width, height, factor,
                [&](int x, int y, int area) {
                  part.cell = cells.of(x, y);
                  part.area = area;
                  if (cell_area.size() < cells.size()) cell_area.resize(cells.size(), 0);
                  cell_area[part.cell] += area;
                  small.push_back(part);
                });
  }

  GrayPlane current(columns, rows, 128);
  GrayPlane next(columns, rows, 128);
  GrayPlane samples(columns, rows);
  std::vector<int> sums(cells.size());
  for (int i = 0; i < iterations; ++i) {
    sample_plane(current, samples);
    for (const CoarseRange& range : coarse) apply_coarse(range, factor, samples, next);
    std::fill(sums.begin(), sums.end(), 0);
    for (const SmallRange& part : small) {
      sums[part.cell] += part.area * map_sample(mean_of(current, part), part.scale, part.offset);
    }
    for (std::size_t c = 0; c < cells.size(); ++c) {
      next.at(cells.x(c), cells.y(c)) =
          static_cast<std::uint8_t>((sums[c] + cell_area[c] / 2) / cell_area[c]);
    }
    current.swap(next);
    if (each_iteration) each_iteration(static_cast<double>(i + 1) / iterations);
  }
  if (kDecoderSettings.postprocess != 0) smooth_reduced(coarse, max_depth, factor, current);
  plane.swap(current);
}

bool SmallBlockPixels2::drawn_whole(const Leaf2& leaf, int factor) {
  return (1 << leaf.w_log2) % factor == 0 && (1 << leaf.h_log2) % factor == 0 &&
         leaf.x % factor == 0 && leaf.y % factor == 0;
}

SmallBlockPixels2::SmallBlockPixels2(const std::vector<Leaf2>& leaves, int width, int height,
                                     int factor, int row_width) {
  CellIndex cells(reduced_side(width, factor), reduced_side(height, factor));
  std::vector<long> sums, areas;
  for (const Leaf2& leaf : leaves) {
    if (drawn_whole(leaf, factor)) continue;
    visit_cells(leaf.x, leaf.y, leaf.x + (1 << leaf.w_log2), leaf.y + (1 << leaf.h_log2), width,
                height, factor, [&](int x, int y, int area) {
                  const int cell = cells.of(x, y);
                  if (sums.size() < cells.size()) {
                    sums.resize(cells.size(), 0);
                    areas.resize(cells.size(), 0);
                  }
                  sums[cell] += static_cast<long>(area) * leaf.dc;
                  areas[cell] += area;
                });
  }
  for (std::size_t c = 0; c < cells.size(); ++c) {
    at_.push_back(static_cast<std::size_t>(cells.y(c)) * row_width + cells.x(c));
    value_.push_back(static_cast<std::uint8_t>((sums[c] + areas[c] / 2) / areas[c]));
  }
}

void SmallBlockPixels2::write(std::vector<std::uint8_t>& pixels) const {
  for (std::size_t i = 0; i < at_.size(); ++i) pixels[at_[i]] = value_[i];
}

}  // namespace qln
