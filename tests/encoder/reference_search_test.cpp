// The reference search of one range: which candidate wins a tie, and when a range
// is split. The domain lists of a real pool are replaced by chosen ones, so
// that the record written shows which candidate the search kept.
#include "encoder/reference/reference_search.h"

#include <gtest/gtest.h>

#include <cmath>
#include <utility>
#include <vector>

#include "encoder/block_classifier.h"
#include "encoder/domain_pool.h"
#include "encoder/search_tables.h"
#include "encoder_test_support.h"

namespace qln {
namespace {

using test::TestPicture;

// Pattern of 252s and 254s on a 4 x 4 grid.
int pattern(int y, int x) { return (x + 2 * y) % 3 == 0 ? 254 : 252; }

// A 256 x 256 picture (depth 6: ranges of side 4, domains of side 8 on a
// step of 8) with:
// - at domain positions (3, 5) and (20, 7) [row, column], 2 x 2 groups of
//   the pattern: their samples are pattern(Y, X);
// - at domain position (9, 30) the same groups negated (255 - v);
// - at (100, 100) a range whose pixel (y, x) is pattern(y, x) / 2 - 126,
//   that is 0 or 1: half the first domains minus 126, minus half the
//   negated one plus 1.5.
TestPicture tie_picture() {
  TestPicture picture = test::natural_picture(256, 256, 31);
  const auto paste = [&](int top, int left, bool negate) {
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 8; ++x) {
        const int v = pattern(y / 2, x / 2);
        picture.at(left + x, top + y) = static_cast<std::uint8_t>(negate ? 255 - v : v);
      }
  };
  paste(3 * 8, 5 * 8, false);
  paste(20 * 8, 7 * 8, false);
  paste(9 * 8, 30 * 8, true);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) picture.at(100 + x, 100 + y) = static_cast<std::uint8_t>(pattern(y, x) / 2 - 126);
  return picture;
}

// The planes and pool of a picture, and searches of single ranges into a
// buffer.
class SearchBench {
 public:
  SearchBench(TestPicture picture, const EncoderSettings& settings)
      : picture_(std::move(picture)), settings_(settings) {
    test::StdoutCapture quiet;
    planes_ = test::planes_of(picture_);
    const StreamHeader header = encoder_stream_header(settings_, picture_.height(), picture_.width());
    EXPECT_TRUE(build_domain_pool(planes_, header, pool_));
  }

  DepthDomains& depth(int d) { return pool_.depths[static_cast<std::size_t>(d - settings_.min_depth)]; }
  int entry_index(int d, int row_index, int column_index) {
    return column_index * depth(d).grid.row_count + row_index;
  }
  DomainEntry& entry(int d, int index) { return depth(d).entries[static_cast<std::size_t>(index)]; }
  std::vector<int>& list(int d, int class_id, int subclass_id) {
    return depth(d).lists[static_cast<std::size_t>(class_id * kSubclassCount + subclass_id)];
  }
  void set_every_list(int d, const std::vector<int>& indexes) {
    for (std::vector<int>& l : depth(d).lists) l = indexes;
  }

  BlockClass range_class(int row, int column, int side) {
    double sum = 0.0, squares = 0.0;
    return classify_block(planes_, row, column, side, side, SampleLevel::kPixels, &sum, &squares);
  }

  // The comparison of a range with one entry under orientation 0.
  Comparison compare(int row, int column, int side, int d, int index) {
    const BlockSums sums = plane_block_sums(planes_, row, column, side, side);
    RangeBuffer buffer(side);
    const RangeSamples range = buffer.load(planes_, row, column, side, sums.sum, sums.sum_squares);
    return compare_range_domain(range, domain_samples(planes_, depth(d).grid, entry(d, index)), 0,
                                settings_);
  }

  // What search_square writes for one square.
  std::vector<std::uint8_t> search(int row, int column, int side, int d) {
    std::vector<std::uint8_t> bytes;
    BitWriter writer(&bytes);
    RangeBuffer buffer(side);
    Encoder encoder{settings_, planes_, pool_, writer, buffer, zero_scale_code()};
    search_square(encoder, row, column, side, d);
    writer.flush_bits();
    return bytes;
  }

  EncoderSettings& settings() { return settings_; }

 private:
  TestPicture picture_;
  EncoderSettings settings_;
  InputPlanes planes_;
  DomainPool pool_;
};

struct Record {
  int scale_code, offset_code, orientation, domain_index;
};

// A record of the deepest depth (no flag) with its orientation and index.
Record read_record(const std::vector<std::uint8_t>& bytes, int index_bits) {
  BitReader reader(bytes.data(), bytes.size());
  reader.start_reading();
  Record r{};
  r.scale_code = static_cast<int>(reader.get_bits(5));
  r.offset_code = static_cast<int>(reader.get_bits(7));
  r.orientation = static_cast<int>(reader.get_bits(3));
  r.domain_index = static_cast<int>(reader.get_bits(index_bits));
  EXPECT_FALSE(reader.overran());
  return r;
}

TEST(ReferenceSearch, OfEqualErrorsTheFirstInListOrderIsWritten) {
  // Two identical domains in one list, in both orders: every pass meets them
  // with the same orientation and the same error.
  SearchBench bench(tie_picture(), EncoderSettings{});
  const int a = bench.entry_index(6, 3, 5);
  const int b = bench.entry_index(6, 20, 7);
  ASSERT_EQ(bench.entry(6, a).orientation, bench.entry(6, b).orientation);
  const int index_bits = bench.depth(6).grid.index_bits;
  for (const auto& order : {std::vector<int>{a, b}, std::vector<int>{b, a}}) {
    bench.set_every_list(6, order);
    const Record r = read_record(bench.search(100, 100, 4, 6), index_bits);
    ASSERT_NE(r.scale_code, 16) << "the record must name its domain";
    EXPECT_EQ(r.domain_index, order[0]);
  }
}

TEST(ReferenceSearch, OfEqualErrorsTheDirectPassWins) {
  // The range is 0.5 x the pattern domain - 126 and -0.5 x the negated one
  // + 1.5: both fits quantise to the same values and leave an error of
  // exactly 1.5. Each domain is given the orientation that makes the search
  // compare it unturned in its pass.
  SearchBench bench(tie_picture(), EncoderSettings{});
  const BlockClass range = bench.range_class(100, 100, 4);
  const int positive = bench.entry_index(6, 3, 5);
  const int negative = bench.entry_index(6, 9, 30);
  const Comparison with_positive = bench.compare(100, 100, 4, 6, positive);
  const Comparison with_negative = bench.compare(100, 100, 4, 6, negative);
  ASSERT_EQ(with_positive.scale_code, 24);
  ASSERT_EQ(with_negative.scale_code, 8);
  ASSERT_EQ(with_positive.error, 1.5);
  ASSERT_EQ(with_negative.error, 1.5);

  struct Case {
    const char* name;
    int direct, negated;
    int scale_code;
  };
  const Case cases[] = {
      {"positive scale in the direct pass", positive, negative, 24},
      {"negative scale in the direct pass", negative, positive, 8},
  };
  const int index_bits = bench.depth(6).grid.index_bits;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bench.set_every_list(6, {bench.entry_index(6, 0, 0)});
    bench.list(6, range.class_id, range.subclass_id) = {c.direct};
    bench.list(6, range.class_id, negated_subclass(range.class_id, range.subclass_id)) = {c.negated};
    bench.entry(6, c.direct).orientation = range.orientation;
    bench.entry(6, c.negated).orientation = negated_orientation(range.class_id, range.orientation);
    const Record r = read_record(bench.search(100, 100, 4, 6), index_bits);
    EXPECT_EQ(r.scale_code, c.scale_code);
    EXPECT_EQ(r.orientation, 0);
    EXPECT_EQ(r.domain_index, c.direct);
  }
}

TEST(ReferenceSearch, SplitOnlyAboveTheToleranceAndAboveTheDeepestDepth) {
  // One candidate per depth, compared unturned, one pass (only positive
  // scales): its error is the range's best error. The tolerance is set to
  // that error, to the double just below it, or to 0.
  EncoderSettings settings;
  settings.only_positive = 1;
  SearchBench bench(TestPicture(test::natural_picture(256, 256, 44)), settings);

  struct Case {
    const char* name;
    int depth, side;
    int tolerance_step;  // 0: the best error; -1: just below it; -2: zero
    bool split;
  };
  const Case cases[] = {
      {"error equal to the tolerance is a leaf", 5, 8, 0, false},
      {"error just above the tolerance splits", 5, 8, -1, true},
      {"the deepest depth never splits", 6, 4, -2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int row = 64, column = 128;
    const BlockClass range = bench.range_class(row, column, c.side);
    // The domain around the range: a smooth picture makes them alike.
    const int candidate = bench.entry_index(c.depth, row / (2 * c.side), column / (2 * c.side));
    bench.set_every_list(c.depth, {candidate});
    bench.entry(c.depth, candidate).orientation = range.orientation;
    const Comparison best = bench.compare(row, column, c.side, c.depth, candidate);
    ASSERT_GT(best.error, 0.0);
    ASSERT_NE(best.scale_code, 16);
    bench.settings().tolerance = c.tolerance_step == 0    ? best.error
                                 : c.tolerance_step == -1 ? std::nextafter(best.error, 0.0)
                                                          : 0.0;

    const std::vector<std::uint8_t> bytes = bench.search(row, column, c.side, c.depth);
    BitReader reader(bytes.data(), bytes.size());
    reader.start_reading();
    if (c.depth < settings.max_depth) {
      ASSERT_EQ(reader.get_bits(1), c.split ? 1u : 0u);
    }
    if (c.split) continue;  // the quarters follow, each searched anew
    EXPECT_EQ(static_cast<int>(reader.get_bits(5)), best.scale_code);
    EXPECT_EQ(static_cast<int>(reader.get_bits(7)), best.offset_code);
    EXPECT_EQ(reader.get_bits(3), 0u);
    const int index_bits = bench.depth(c.depth).grid.index_bits;
    EXPECT_EQ(static_cast<int>(reader.get_bits(index_bits)), candidate);
    // Nothing else: no quarters follow a leaf.
    const int flag_bits = c.depth < settings.max_depth ? 1 : 0;
    EXPECT_EQ(bytes.size(), static_cast<std::size_t>((flag_bits + 15 + index_bits + 7) / 8));
  }
}

}  // namespace
}  // namespace qln
