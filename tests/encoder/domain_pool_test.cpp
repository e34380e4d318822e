// The domain pool: every entry classified as classify_block classifies it,
// and every class list in search order, whether the domains are classified
// on one thread or shared among a team's.
#include "encoder/domain_pool.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "encoder/block_classifier.h"
#include "encoder_test_support.h"
#include "kernels/worker_team.h"

namespace qln {
namespace {

// Blocks of two levels: many domains of one class, so that list order is
// what decides between them.
test::TestPicture two_levels(int width, int height) {
  test::TestPicture picture(width, height);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      picture.at(x, y) = ((x / 3 + y / 5) % 2 != 0 || (x * y) % 7 == 0) ? 200 : 40;
  return picture;
}

// Domain (p, q) of the grid classified as the pool must classify it, with
// its sum and sum of squares.
BlockClass domain_class(const InputPlanes& planes, const DomainGrid& grid, int p, int q,
                        double* sum, double* squares) {
  return classify_block(planes, p * grid.row_step, q * grid.column_step, grid.domain_size,
                        grid.domain_size, SampleLevel::kHalfImages, sum, squares);
}

// The lists as the format defines them: positions enumerated row position
// by row position and, within one, column position by column position, each
// new entry put at the head of its list; an empty list holds entry [0][0].
std::vector<std::vector<int>> lists_by_the_rule(const InputPlanes& planes, const DomainGrid& grid) {
  std::vector<std::vector<int>> lists(kClassCount * kSubclassCount);
  for (int p = 0; p < grid.row_count; ++p) {
    for (int q = 0; q < grid.column_count; ++q) {
      double sum = 0.0, squares = 0.0;
      const BlockClass block = domain_class(planes, grid, p, q, &sum, &squares);
      std::vector<int>& list =
          lists[static_cast<std::size_t>(block.class_id * kSubclassCount + block.subclass_id)];
      list.insert(list.begin(), q * grid.row_count + p);
    }
  }
  for (std::vector<int>& list : lists) {
    if (list.empty()) list.push_back(0);
  }
  return lists;
}

TEST(DomainPool, EntriesAndListsAreTheRulesOnOneThreadOrMany) {
  EncoderSettings overlapping;
  overlapping.domain_step = 4;  // domains a quarter of their side apart
  struct Case {
    std::string name;
    test::TestPicture picture;
    EncoderSettings settings;
  };
  Case cases[] = {
      {"natural, defaults", test::natural_picture(256, 192, 5), EncoderSettings{}},
      {"two levels, overlapping", two_levels(200, 136), overlapping},
  };
  for (Case& c : cases) {
    const StreamHeader header =
        encoder_stream_header(c.settings, c.picture.height(), c.picture.width());
    ASSERT_TRUE(check_stream_header(header).ok()) << c.name;
    for (const int threads : {1, 3}) {
      SCOPED_TRACE(c.name + ", " + std::to_string(threads) + " threads");
      InputPlanes planes;
      DomainPool pool;
      WorkerTeam team(threads);
      {
        test::StdoutCapture quiet;
        ASSERT_TRUE(load_input_planes(c.picture.rows(), planes));
        ASSERT_TRUE(build_domain_pool(planes, header, pool, threads > 1 ? &team : nullptr));
      }
      ASSERT_EQ(pool.depths.size(),
                static_cast<std::size_t>(header.max_depth - header.min_depth + 1));
      for (const DepthDomains& depth : pool.depths) {
        const DomainGrid& grid = depth.grid;
        SCOPED_TRACE(testing::Message() << "depth " << grid.depth);
        for (int p = 0; p < grid.row_count; ++p) {
          for (int q = 0; q < grid.column_count; ++q) {
            double sum = 0.0, squares = 0.0;
            const BlockClass block = domain_class(planes, grid, p, q, &sum, &squares);
            const DomainEntry& entry = depth.entry(p, q);
            ASSERT_EQ(entry.row_index, p);
            ASSERT_EQ(entry.column_index, q);
            ASSERT_EQ(entry.orientation, block.orientation) << p << ", " << q;
            ASSERT_EQ(entry.sum, sum) << p << ", " << q;
            ASSERT_EQ(entry.sum_squares, squares) << p << ", " << q;
          }
        }
        const std::vector<std::vector<int>> expected = lists_by_the_rule(planes, grid);
        for (std::size_t list = 0; list < expected.size(); ++list) {
          EXPECT_EQ(depth.lists[list], expected[list]) << "list " << list;
        }
      }
    }
  }
}

}  // namespace
}  // namespace qln
