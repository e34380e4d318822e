// The format-2 partition choice keeps its leaves' errors between counts:
// after any sequence of mean steps, models and table changes it chooses and
// writes what a fresh choice would.
#include "encoder/format2/partition_choice.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "encoder/format2/block_matching.h"
#include "stream/stream2_format.h"

namespace qln::test {
namespace {

// Shading, two discs and noise, 80 x 72 (edges inside the top blocks).
std::vector<std::uint8_t> test_pixels(int width, int height, unsigned seed) {
  std::vector<std::uint8_t> p(static_cast<std::size_t>(width) * height);
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> noise(-10, 10);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      int v = 50 + 2 * x + y;
      if ((x - 25) * (x - 25) + (y - 30) * (y - 30) < 150) v = 210;
      if ((x - 60) * (x - 60) + (y - 50) * (y - 50) < 80) v = 30;
      p[static_cast<std::size_t>(y) * width + x] =
          static_cast<std::uint8_t>(std::clamp(v + noise(random), 0, 255));
    }
  }
  return p;
}

constexpr int kWidth = 80, kHeight = 72;

Stream2Header header_with_step(int dc_step) {
  Stream2Header h;
  h.width = kWidth;
  h.height = kHeight;
  h.top_log2 = 5;
  h.min_log2 = 1;
  h.scale_bits = 3;
  h.dc_step = dc_step;
  h.flags = kStream2MeanStepsBySize | kStream2Gradients;
  return h;
}

// The payload a choice writes at lambda, and the model it ends with.
std::vector<std::uint8_t> written(PartitionChoice2& choice, const Stream2Header& h, double lambda,
                                  Stream2Model* after = nullptr) {
  choice.choose(lambda);
  return write_payload2(h, choice, after);
}

struct Fixture {
  std::vector<std::uint8_t> pixels = test_pixels(kWidth, kHeight, 3);
  Padded2 padded = pad_picture2(pixels.data(), kWidth, kHeight, kWidth, 5);
  MatchTable2 table = match_blocks2(padded, 1, 5, 3, search_effort2(5), 1);
};

TEST(PartitionChoice2, CountsAfterOtherStepsAndModelsWriteWhatAFreshChoiceWrites) {
  Fixture f;
  // A model that has seen a partition, so that its costs differ from the
  // initial one's.
  Stream2Model learnt;
  {
    PartitionChoice2 first(f.table, f.padded);
    first.prepare(header_with_step(4), Stream2Model{});
    written(first, header_with_step(4), 60.0, &learnt);
  }
  const struct {
    const char* name;
    int earlier_step;
    bool earlier_learnt;  // the earlier count's model: learnt or initial
    int step;
    bool learnt;
  } cases[] = {
      {"same step, the model changed", 3, false, 3, true},
      {"same step and model", 3, true, 3, true},
      {"another step, same model", 6, true, 3, true},
      {"another step and model", 2, false, 5, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PartitionChoice2 kept(f.table, f.padded);
    kept.prepare(header_with_step(c.earlier_step), c.earlier_learnt ? learnt : Stream2Model{});
    written(kept, header_with_step(c.earlier_step), 40.0);
    kept.prepare(header_with_step(c.step), c.learnt ? learnt : Stream2Model{});
    PartitionChoice2 fresh(f.table, f.padded);
    fresh.prepare(header_with_step(c.step), c.learnt ? learnt : Stream2Model{});
    for (const double lambda : {20.0, 120.0}) {
      EXPECT_EQ(written(kept, header_with_step(c.step), lambda),
                written(fresh, header_with_step(c.step), lambda))
          << "lambda " << lambda;
    }
  }
}

TEST(PartitionChoice2, AfterTheTableIsRefittedTheErrorsAreWorkedOutAgain) {
  Fixture f;
  const Stream2Header h = header_with_step(3);
  PartitionChoice2 kept(f.table, f.padded);
  kept.prepare(h, Stream2Model{});
  const std::vector<std::uint8_t> before = written(kept, h, 50.0);
  // Domains from another picture change every map's scale.
  const std::vector<std::uint8_t> other =
      test_pixels(f.padded.padded_width, f.padded.padded_height, 11);
  refit_blocks2(with_domains_of2(f.padded, other.data(), f.padded.padded_width), h.scale_bits, 1,
                &f.table);
  kept.table_changed();
  kept.prepare(h, Stream2Model{});
  PartitionChoice2 fresh(f.table, f.padded);
  fresh.prepare(h, Stream2Model{});
  const std::vector<std::uint8_t> after = written(fresh, h, 50.0);
  EXPECT_NE(after, before);  // the refit changed what is chosen
  EXPECT_EQ(written(kept, h, 50.0), after);
}

}  // namespace
}  // namespace qln::test
