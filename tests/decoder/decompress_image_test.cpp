// Whole decodes: pixels against a plain per-pixel model, output lines, picture sizes.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "decoder/decompress_image.h"
#include "decoder_test_support.h"

namespace qln {
namespace {

using test::make_header;
using test::StreamBuilder;
using test::TestPicture;

// A leaf as the stream describes it, kept by the test while writing it.
struct ModelRecord {
  int row, column, side, depth;
  // These stay 0 for a flat record. The model still reads a domain at 0, 0 for it, so twice the
  // side must fit in the picture even though a scale of 0 cancels the samples.
  int domain_row, domain_column, orientation;
  double scale, offset;
};

// Random streams: split where a flag allows it, any codes, any domain.
class RandomStream {
 public:
  RandomStream(const StreamHeader& header, unsigned seed)
      : header_(header), grids_(derive_domain_grid(header)), random_(seed) {}

  // Fills records_ through the leaf callback, in stream order. A second call would append to the
  // same list and go on with the random sequence, so one object describes one stream.
  std::vector<std::uint8_t> write() {
    // A one-pixel square cannot be halved, so it draws no random bit and any flag it carries says
    // no.
    auto split = [this](int, int, int side, int) { return side > 1 && coin(); };
    auto leaf = [this](StreamBuilder& builder, int row, int column, int side, int depth) {
      write_leaf(builder, row, column, side, depth);
    };
    return test::write_stream(header_, split, leaf);
  }
  const std::vector<ModelRecord>& records() const { return records_; }

 private:
  bool coin() { return (random_() & 1u) != 0; }
  int pick(int count) { return static_cast<int>(random_() % static_cast<unsigned>(count)); }

  void write_leaf(StreamBuilder& builder, int row, int column, int side, int depth) {
    ModelRecord record{row, column, side, depth, 0, 0, 0, 0.0, 0.0};
    int scale_code = pick(32);
    const int offset_code = pick(128);
    // A square deeper than max_depth is written flat without drawing from pick(5). Elsewhere about
    // one leaf in five is forced flat, besides those whose scale code came out as 16 by itself.
    if (depth > header_.max_depth || pick(5) == 0) scale_code = test::kFlatScale;
    // Codes 0, 16 and 31 give -1, 0 and 0.9375.
    record.scale = scale_code / 16.0 - 1.0;
    // The span of offsets widens with the scale. For scale 0.5 the codes run over 0 to 382.5,
    // which the next line moves to -127.5 to 255; for scale -0.5 they stay at 0 to 382.5.
    record.offset = (std::abs(record.scale) + 1.0) * 255.0 * (offset_code / 127.0);
    if (record.scale > 0) record.offset -= 255.0 * record.scale;
    if (scale_code == test::kFlatScale) {
      builder.flat(offset_code);
    } else {
      const DomainGrid& grid = grids_[static_cast<std::size_t>(depth - header_.min_depth)];
      const int index = pick(grid.row_count * grid.column_count);
      record.orientation = pick(8);
      // Domains are numbered down a column first: with 5 rows in the grid, index 7 is row position
      // 2 in column position 1. The steps then turn positions into pixels.
      record.domain_row = (index % grid.row_count) * grid.row_step;
      record.domain_column = (index / grid.row_count) * grid.column_step;
      builder.block(scale_code, offset_code, record.orientation,
                    static_cast<std::uint32_t>(index), grid.index_bits);
    }
    // The order matters, because model_decode smooths borders in the order of this list.
    records_.push_back(record);
  }

  StreamHeader header_;
  std::vector<DomainGrid> grids_;
  std::mt19937 random_;
  std::vector<ModelRecord> records_;
};

using Picture = std::vector<std::vector<int>>;  // [row][column]

// The decoded picture computed pixel by pixel, straight from the rules:
// ten rounds (or `rounds`) from uniform 128, then the border smoothing in
// record order.
Picture model_decode(const StreamHeader& header, const std::vector<ModelRecord>& records,
                     int rounds = 10) {
  Picture current(header.height, std::vector<int>(header.width, 128));
  for (int round = 0; round < rounds; ++round) {
    // -1 cannot come out of the clamp below, so it marks pixels not yet written in this round and
    // lets the check on target catch two ranges that share one.
    Picture next(header.height, std::vector<int>(header.width, -1));
    for (const ModelRecord& r : records) {
      const int n = r.side;
      for (int y = 0; y < n; ++y) {
        for (int x = 0; x < n; ++x) {
          int p = 0, q = 0;
          // Turns range position (y, x) into sample position (p, q) of the halved domain: 0 to 3
          // are quarter turns, 4 to 7 the mirrored forms. With n = 4, orientation 1 takes (0, 1)
          // to (1, 3).
          switch (r.orientation) {
            case 0: p = y; q = x; break;
            case 1: p = x; q = n - 1 - y; break;
            case 2: p = n - 1 - y; q = n - 1 - x; break;
            case 3: p = n - 1 - x; q = y; break;
            case 4: p = x; q = y; break;
            case 5: p = y; q = n - 1 - x; break;
            case 6: p = n - 1 - x; q = n - 1 - y; break;
            case 7: p = n - 1 - y; q = x; break;
          }
          const int top = r.domain_row + 2 * p;
          const int left = r.domain_column + 2 * q;
          const int sum = current[top][left] + current[top][left + 1] + current[top + 1][left] +
                          current[top + 1][left + 1];
          // The average is cut to a whole number before scaling: a sum of 511 gives 127, not
          // 127.75. Keeping the fraction could change the final pixel.
          const int sample = static_cast<int>(sum * 0.25);
          double v = sample * r.scale + r.offset + 0.5;
          v = v < 0 ? 0 : v > 255 ? 255 : v;
          int& target = next[r.row + y][r.column + x];
          EXPECT_EQ(target, -1) << "ranges overlap";
          target = static_cast<int>(v);
        }
      }
    }
    current = next;
  }
  for (const ModelRecord& r : records) {
    // A record touching the top or left edge is skipped whole: one at row 0, column 8 has a left
    // neighbour, yet its own turn smooths nothing.
    if (r.row == 0 || r.column == 0) continue;
    // A pixel keeps 5/6 of itself at max_depth and 2/3 at other depths, including squares deeper
    // than max_depth.
    const int w = r.depth == header.max_depth ? 5 : 2;
    auto pair = [w](int& a, int& b) {
      // Both results need the values from before, hence the copies. With w = 5, 100 beside 40
      // becomes 90 beside 50; with w = 2, 80 beside 60.
      const int own = a, other = b;
      a = (w * own + other) / (w + 1);
      b = (w * other + own) / (w + 1);
    };
    // Left border first, then top: the corner pixel belongs to both and is changed twice, so
    // swapping the loops can change its value.
    for (int i = r.row; i < r.row + r.side; ++i) pair(current[i][r.column], current[i][r.column - 1]);
    for (int j = r.column; j < r.column + r.side; ++j) pair(current[r.row][j], current[r.row - 1][j]);
  }
  return current;
}

// Builds the exact text a decode must print. The pixels argument counts those copied to the
// target, which may be fewer than the stream's picture holds.
std::string expected_lines(std::size_t records, long pixels, int rounds = 10) {
  std::string text = "\nReading transformations.....Done.";
  for (int i = 0; i < rounds; ++i) {
    text += "\n" + std::to_string(records) + " transformations applied.";
  }
  text += "\nPostprocessing Image.";
  text += "\n" + std::to_string(pixels) + " pixels written to output file.\n";
  return text;
}

struct HeaderCase {
  const char* name;
  StreamHeader header;
};

TEST(DecompressImage, MatchesThePerPixelModelForAnyValidHeader) {
  const std::vector<HeaderCase> cases = {
      {"encoder's values", make_header(64, 64)},
      {"wider than high", make_header(32, 96)},
      {"smaller side 48 with depths 4..6", make_header(48, 80)},
      {"deep flat squares along two edges", make_header(40, 36, 1, 2)},
      {"one-pixel strip below a square", make_header(33, 33, 1, 1)},
      {"mirrored depth step times 2", make_header(64, 96, 1, 4, 2, 1, 1)},
      {"fixed step 3 on odd sides", make_header(50, 70, 2, 5, 3, 0, 2)},
      {"divided step", make_header(64, 64, 2, 5, 3, 0, 3)},
      {"tiny picture, one-pixel leaves", make_header(3, 5, 1, 2)},
  };
  for (const HeaderCase& c : cases) {
    for (unsigned seed = 1; seed <= 3; ++seed) {
      SCOPED_TRACE(testing::Message() << c.name << ", seed " << seed);
      ASSERT_TRUE(check_stream_header(c.header).ok());
      RandomStream stream(c.header, seed);
      const std::vector<std::uint8_t> bytes = stream.write();
      const Picture expected = model_decode(c.header, stream.records());

      // Width comes first here, whereas make_header takes the height first.
      TestPicture picture(c.header.width, c.header.height, 0);
      testing::internal::CaptureStdout();
      const bool decoded = decompress_buffer(picture.rows(), bytes.data(), bytes.size());
      // The capture ends before the assertions, so a failed one does not leave standard output
      // redirected for later tests.
      const std::string lines = testing::internal::GetCapturedStdout();
      ASSERT_TRUE(decoded);
      EXPECT_EQ(lines, expected_lines(stream.records().size(),
                                      static_cast<long>(c.header.width) * c.header.height));
      int wrong = 0;
      for (int y = 0; y < c.header.height; ++y) {
        for (int x = 0; x < c.header.width; ++x) {
          if (picture.at(x, y) != expected[y][x] && ++wrong <= 5) {
            ADD_FAILURE() << "pixel row " << y << " column " << x << ": "
                          << int{picture.at(x, y)} << ", expected " << expected[y][x];
          }
        }
      }
    }
  }
}

TEST(DecompressImage, IterationsChosenByTheCallerAreRunAndReported) {
  const StreamHeader header = make_header(48, 80);
  RandomStream stream(header, 4);
  const std::vector<std::uint8_t> bytes = stream.write();
  for (const int rounds : {1, 3, 10, 25}) {
    SCOPED_TRACE(testing::Message() << rounds << " iterations");
    const Picture expected = model_decode(header, stream.records(), rounds);
    TestPicture picture(header.width, header.height, 0);
    std::vector<double> reported;
    DecodeControls controls;
    controls.iterations = rounds;
    controls.progress = [&reported](double fraction) { reported.push_back(fraction); };
    testing::internal::CaptureStdout();
    const bool decoded = decompress_buffer(picture.rows(), bytes.data(), bytes.size(), controls);
    const std::string lines = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(decoded);
    EXPECT_EQ(lines, expected_lines(stream.records().size(), 48L * 80, rounds));
    ASSERT_EQ(reported.size(), static_cast<std::size_t>(rounds));
    // Expects one report per round, giving the share done: for 3 rounds 1/3, 2/3 and 1.
    for (int i = 0; i < rounds; ++i) EXPECT_DOUBLE_EQ(reported[i], (i + 1.0) / rounds);
    int wrong = 0;
    for (int y = 0; y < header.height; ++y) {
      for (int x = 0; x < header.width; ++x) {
        if (picture.at(x, y) != expected[y][x]) ++wrong;
      }
    }
    EXPECT_EQ(wrong, 0);
  }
}

// Offset code 64 with scale 0 gives 255 * 64 / 127 = 128.50; adding 0.5 and cutting gives 129.
// Smoothing equal pixels leaves them as they are, so the random partition must not show in the
// picture.
TEST(DecompressImage, FlatRecordsOfOffset64GiveUniform129AndTheProgressLines) {
  const StreamHeader header = make_header(256, 256);
  std::mt19937 random(7);
  std::size_t leaves = 0;
  auto split = [&](int, int, int, int) { return (random() & 3u) == 0; };
  auto leaf = [&](StreamBuilder& builder, int, int, int, int) {
    builder.flat(64);
    ++leaves;
  };
  const test::TempFile file("flat129.qln", test::write_stream(header, split, leaf));
  TestPicture picture(256, 256);
  picture.fill_pattern();
  testing::internal::CaptureStdout();
  const bool decoded = test::decompress_file(picture.rows(), file.path());
  const std::string lines = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(decoded);
  EXPECT_EQ(lines, expected_lines(leaves, 65536));
  for (int y = 0; y < 256; ++y)
    for (int x = 0; x < 256; ++x) ASSERT_EQ(picture.at(x, y), 129) << y << "," << x;
}

struct SizeCase {
  const char* name;
  int width, height;
};

TEST(DecompressImage, PictureOfAnotherSizeGetsTheSharedTopLeftPart) {
  const StreamHeader header = make_header(40, 36, 1, 3);
  RandomStream stream(header, 11);
  const test::TempFile file("sizes.qln", stream.write());
  const Picture expected = model_decode(header, stream.records());
  const std::vector<SizeCase> cases = {
      {"same size", 36, 40},   {"narrower and lower", 20, 30}, {"wider and higher", 50, 45},
      {"wider but lower", 60, 10}, {"one pixel", 1, 1},
  };
  for (const SizeCase& c : cases) {
    SCOPED_TRACE(c.name);
    TestPicture picture(c.width, c.height);
    picture.fill_pattern();
    const TestPicture before = picture;
    testing::internal::CaptureStdout();
    const bool decoded = test::decompress_file(picture.rows(), file.path());
    const std::string lines = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(decoded);
    // For the 60 x 10 picture the shared part is 36 x 10, so the last line must report 360 pixels.
    const int shared_width = std::min(c.width, header.width);
    const int shared_height = std::min(c.height, header.height);
    EXPECT_EQ(lines, expected_lines(stream.records().size(),
                                    static_cast<long>(shared_width) * shared_height));
    for (int y = 0; y < c.height; ++y) {
      for (int x = 0; x < c.width; ++x) {
        const int want = x < shared_width && y < shared_height ? expected[y][x] : before.at(x, y);
        ASSERT_EQ(picture.at(x, y), want) << "row " << y << " column " << x;
      }
    }
  }
}

TEST(DecompressImage, StreamEndingExactlyOnAByteBoundaryIsComplete) {
  // 16 x 16 with depth 1 only: one domain position, so records of 15 bits
  // (three) and 12 bits (one) make 39 + 45 + 12 = 96 bits, no padding.
  StreamBuilder builder(make_header(16, 16, 1, 1));
  // min_depth equals max_depth, so no split flags are written and the square falls into four
  // leaves. The single domain position needs no index bits, hence the width of 0.
  builder.block(24, 64, 1, 0, 0).block(0, 127, 2, 0, 0).flat(64).block(31, 0, 5, 0, 0);
  ASSERT_EQ(builder.bits() % 8, 0);
  const std::vector<std::uint8_t> bytes = builder.bytes();
  TestPicture picture(16, 16);
  testing::internal::CaptureStdout();
  const bool decoded = decompress_buffer(picture.rows(), bytes.data(), bytes.size());
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(decoded);
}

}  // namespace
}  // namespace qln
