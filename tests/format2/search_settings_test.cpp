// The format-2 search's quicker ways below effort 7: each switch, on or off,
// still meets the budget with a file that decodes as reported, and from
// effort 7 up none of them changes a byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "decoder/decode_stream2.h"
#include "encoder/format2/encode_stream2.h"
#include "support/codec_test_support.h"
#include "view/pixel_rows.h"

namespace qln::test {
namespace {

// Shading, a few hard-edged discs and noise: a picture whose size jumps
// where the mean step changes, as photographs do.
TestPicture test_picture(int width, int height) {
  TestPicture p(width, height);
  std::mt19937 random(7);
  std::uniform_int_distribution<int> noise(-12, 12);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      int v = 40 + x + y / 2;
      for (int d = 0; d < 3; ++d) {
        const int cx = 20 + 30 * d, cy = 20 + 17 * d;
        if ((x - cx) * (x - cx) + (y - cy) * (y - cy) < 100) v = 220 - 50 * d;
      }
      p.at(x, y) = static_cast<std::uint8_t>(std::clamp(v + noise(random), 0, 255));
    }
  }
  return p;
}

struct Switches {
  const char* name;
  void (*set)(Stream2Settings*);
  bool quick_only;  // one of the ways below effort 7
};

const Switches kSwitches[] = {
    {"defaults", [](Stream2Settings*) {}, false},
    {"full search", [](Stream2Settings* s) { s->quick_search = false; }, true},
    {"no jump probe", [](Stream2Settings* s) { s->probe_jumps = false; }, true},
    {"multipliers compared at the narrow band",
     [](Stream2Settings* s) { s->coarse_ratio_searches = false; }, true},
    {"refinement from its own lambda and steps",
     [](Stream2Settings* s) { s->hold_refined_steps = false; }, true},
    {"last refinement round at the narrow band",
     [](Stream2Settings* s) { s->wide_last_round = false; }, true},
    {"smallest multiplier after a small gain",
     [](Stream2Settings* s) { s->gaining_ratios = false; }, true},
    // With a single round no search is followed by another.
    {"one refinement round", [](Stream2Settings* s) { s->refine_rounds = 1; }, false},
};

Stream2Result encoded(TestPicture& picture, int effort, std::int64_t budget,
                      const Switches& switches) {
  Stream2Settings settings;
  settings.threads = 1;
  settings.effort = effort;
  settings.target_bytes = budget;
  switches.set(&settings);
  Stream2Result result;
  EXPECT_TRUE(encode_stream2(picture.rows(), settings, &result)) << switches.name;
  return result;
}

TEST(Format2Search, EverySwitchMeetsTheBudgetAndDecodesAsReported) {
  TestPicture picture = test_picture(112, 96);
  for (const std::int64_t budget : {700, 1500}) {
    for (const Switches& switches : kSwitches) {
      SCOPED_TRACE(testing::Message() << switches.name << ", " << budget << " bytes");
      const Stream2Result result = encoded(picture, 5, budget, switches);
      ASSERT_LE(static_cast<std::int64_t>(result.bytes.size()), budget);
      // Not a file far under the budget: the search closes in on it.
      EXPECT_GT(static_cast<std::int64_t>(result.bytes.size()), budget * 9 / 10);
      Stream2Contents contents;
      ASSERT_TRUE(parse_stream2(result.bytes.data(), result.bytes.size(), &contents).ok());
      EXPECT_DOUBLE_EQ(psnr_of2(picture.rows(), render_stream2(contents, 1, 10).pixels),
                       result.psnr);
    }
  }
}

TEST(Format2Search, FromEffortSevenTheQuickerWaysChangeNoByte) {
  TestPicture picture = test_picture(112, 96);
  for (const std::int64_t budget : {600, 900, 1300, 2000}) {
    const Stream2Result full = encoded(picture, 7, budget, kSwitches[0]);
    for (const Switches& switches : kSwitches) {
      if (!switches.quick_only) continue;
      SCOPED_TRACE(testing::Message() << switches.name << ", " << budget << " bytes");
      EXPECT_EQ(encoded(picture, 7, budget, switches).bytes, full.bytes);
    }
  }
}

}  // namespace
}  // namespace qln::test
