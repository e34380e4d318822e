// Helpers of the encoder suites: pictures in memory, planes built from them,
// captured warnings and standard output, scratch files and a reader that
// walks a written stream.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "encoder/input_planes.h"
#include "library/reasons.h"
#include "stream/bit_reader.h"
#include "stream/stream_format.h"
#include "stream/warnings.h"
#include "support/codec_test_support.h"
#include "view/pixel_rows.h"

namespace qln::test {

// Position {Y, X} of the sample paired with position (y, x) under
// orientation t, as the stream's orientation codes define it (m = side - 1).
inline std::pair<int, int> paired(int t, int y, int x, int m) {
  switch (t) {
    case 0: return {y, x};
    case 1: return {x, m - y};
    case 2: return {m - y, m - x};
    case 3: return {m - x, y};
    case 4: return {x, y};
    case 5: return {y, m - x};
    case 6: return {m - x, m - y};
    default: return {m - y, x};
  }
}

// Smooth gradient, a few bright and dark blobs, a hard edge and mild noise:
// a picture with structure at every scale, fixed by its seed.
inline TestPicture natural_picture(int width, int height, unsigned seed) {
  TestPicture picture(width, height);
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  struct Blob {
    double x, y, radius, strength;
  };
  std::vector<Blob> blobs;
  for (int i = 0; i < 6; ++i) {
    blobs.push_back({unit(random) * width, unit(random) * height, 6.0 + unit(random) * width / 4.0,
                     (unit(random) - 0.5) * 160.0});
  }
  const double edge_slope = unit(random) * 2.0 - 1.0;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      double v = 60.0 + 80.0 * x / width + 40.0 * y / height;
      for (const Blob& b : blobs) {
        const double dx = (x - b.x) / b.radius;
        const double dy = (y - b.y) / b.radius;
        const double d2 = dx * dx + dy * dy;
        if (d2 < 1.0) v += b.strength * (1.0 - d2);
      }
      if (y > height / 2 + edge_slope * (x - width / 2)) v += 35.0;
      v += (unit(random) - 0.5) * 12.0;
      picture.at(x, y) = static_cast<std::uint8_t>(v < 0.0 ? 0.0 : v > 255.0 ? 255.0 : v);
    }
  }
  return picture;
}

// The picture loaded into input planes with the half images filled.
inline InputPlanes planes_of(TestPicture& picture) {
  InputPlanes planes;
  EXPECT_TRUE(load_input_planes(picture.rows(), planes));
  fill_half_images(planes);
  return planes;
}

// A fresh directory removed with everything in it at the end of the test.
class ScratchDirectory {
 public:
  ScratchDirectory() {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    path_ = std::filesystem::temp_directory_path() /
            (std::string("qln_encoder_") + info->test_suite_name() + "_" + info->name());
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~ScratchDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Sends standard output to a file while it lives; text() ends the capture.
class StdoutCapture {
 public:
  StdoutCapture() {
    std::fflush(stdout);
    std::FILE* sink = std::tmpfile();
    EXPECT_NE(sink, nullptr);
    sink_ = sink;
    saved_ = dup(STDOUT_FILENO);
    dup2(fileno(sink_), STDOUT_FILENO);
  }
  ~StdoutCapture() { text(); }

  std::string text() {
    if (saved_ >= 0) {
      std::fflush(stdout);
      dup2(saved_, STDOUT_FILENO);
      close(saved_);
      saved_ = -1;
      std::rewind(sink_);
      int c;
      while ((c = std::fgetc(sink_)) != EOF) captured_.push_back(static_cast<char>(c));
      std::fclose(sink_);
    }
    return captured_;
  }

 private:
  std::FILE* sink_ = nullptr;
  int saved_ = -1;
  std::string captured_;
};

inline std::vector<std::uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// One leaf of a written stream, as a reader finds it.
struct StreamLeaf {
  CoverSquare square;
  bool had_flag = false;
  int scale_code = 0;
  int offset_code = 0;
  int orientation = 0;
  int domain_index = 0;
};

// What a reader of the format makes of a whole file.
struct ParsedStream {
  StreamHeader header;
  std::vector<StreamLeaf> leaves;
  std::int64_t body_bits = 0;  // bits after the header, padding excluded
  bool overran = false;
  std::string problem;  // first violation of the format's rules, if any
};

// Walks the stream the way a decoder must: the covering, the quadtrees with
// their flags by depth, the records with their optional fields.
inline ParsedStream parse_stream(const std::vector<std::uint8_t>& bytes) {
  ParsedStream parsed;
  BitReader reader(bytes.data(), bytes.size());
  reader.start_reading();
  parsed.header = read_stream_header(reader);
  const StreamHeader& h = parsed.header;
  const Status checked = check_stream_header(h);
  if (!checked.ok()) {
    parsed.problem = "header: " + stream_fault_text(checked.fault);
    return parsed;
  }
  const std::vector<DomainGrid> grids = derive_domain_grid(h);
  const int zero_code = zero_scale_code();
  std::function<void(int, int, int, int)> walk = [&](int row, int column, int side, int depth) {
    if (!parsed.problem.empty()) return;
    bool split = depth < h.min_depth;
    bool had_flag = false;
    if (depth >= h.min_depth && depth < h.max_depth) {
      had_flag = true;
      split = reader.get_bits(1) == 1;
      parsed.body_bits += 1;
      if (split && side == 1) {
        parsed.problem = "split flag on a range of one pixel";
        return;
      }
    }
    if (split) {
      const int half = side / 2;
      walk(row, column, half, depth + 1);
      walk(row + half, column, half, depth + 1);
      walk(row, column + half, half, depth + 1);
      walk(row + half, column + half, half, depth + 1);
      return;
    }
    StreamLeaf leaf;
    leaf.square = CoverSquare{row, column, side, depth};
    leaf.had_flag = had_flag;
    leaf.scale_code = static_cast<int>(reader.get_bits(5));
    leaf.offset_code = static_cast<int>(reader.get_bits(7));
    parsed.body_bits += 12;
    if (leaf.scale_code != zero_code) {
      if (depth > h.max_depth) {
        parsed.problem = "non-flat record on a square deeper than max_depth";
        return;
      }
      const DomainGrid& grid = grids[static_cast<std::size_t>(depth - h.min_depth)];
      leaf.orientation = static_cast<int>(reader.get_bits(3));
      leaf.domain_index = static_cast<int>(reader.get_bits(grid.index_bits));
      parsed.body_bits += 3 + grid.index_bits;
      if (leaf.domain_index >= grid.row_count * grid.column_count) {
        parsed.problem = "domain index beyond the grid";
        return;
      }
    }
    parsed.leaves.push_back(leaf);
  };
  cover_rectangle(0, 0, h.height, h.width, top_exponent(h.height, h.width),
                  [&](const CoverSquare& s) { walk(s.row, s.column, s.side, s.depth); });
  parsed.overran = reader.overran();
  return parsed;
}

}  // namespace qln::test
