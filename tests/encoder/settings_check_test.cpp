// check_encoder_settings: its verdicts, and that what it accepts the encoder writes and the decoder reads.
#include "encoder/settings_check.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "decoder/decompress_image.h"
#include "encoder/domain_pool.h"
#include "encoder/encode_stream.h"
#include "encoder_test_support.h"
#include "library/allowed_text.h"
#include "stream/stream_format.h"
#include "stream/warnings.h"

namespace qln {
namespace {

// Starts from the default settings and applies one change, so a row of the table differs from the
// defaults only in the fields it names. The parameter is a plain function pointer, so the lambda
// passed in must capture nothing.
EncoderSettings with(void (*change)(EncoderSettings&)) {
  EncoderSettings s;
  change(s);
  return s;
}

TEST(CheckEncoderSettings, Verdicts) {
  struct Case {
    const char* name;
    EncoderSettings settings;
    int height, width;
    StatusCode code;
    // An empty string here stands for a null setting in the returned status, the case where no
    // single setting is to blame.
    const char* setting;
    const char* allowed;
    int smallest_side;
  };
  // The default deepest depth is 6, where the grid step is the largest power of two within the
  // shorter side, shifted right by 5. A side of 32 gives 32 >> 5 = 1 and passes; 31 counts as 16,
  // and 16 >> 5 = 0, so depth 5 is the deepest it allows, however wide the picture. With a
  // dividing domain step of 5, side 128 gives 4 / 5 = 0 while 256 gives 8 / 5 = 1, hence the
  // smallest side of 256.
  const Case cases[] = {
      {"defaults", {}, 32, 32, StatusCode::kOk, "", "", 32},
      {"defaults, too small",
       {},
       31,
       4095,
       StatusCode::kPictureTooSmall,
       "max_depth",
       "4 to 5",
       32},
      {"defaults, too large", {}, 4096, 64, StatusCode::kPictureTooLarge, "", "", 32},
      {"no pixels", {}, 0, 0, StatusCode::kPictureTooSmall, "", "", 32},
      {"min_depth 0", with([](EncoderSettings& s) { s.min_depth = 0; }), 64, 64,
       StatusCode::kInvalidSetting, "min_depth", "1 to 15", 0},
      {"max_depth below min_depth", with([](EncoderSettings& s) { s.max_depth = 3; }), 64, 64,
       StatusCode::kInvalidSetting, "min_depth", "1 to 3 (not above the maximum depth)", 0},
      {"domain_step 16", with([](EncoderSettings& s) { s.domain_step = 16; }), 64, 64,
       StatusCode::kInvalidSetting, "domain_step", "1 to 15", 0},
      {"step_type 2", with([](EncoderSettings& s) { s.step_type = 2; }), 64, 64,
       StatusCode::kInvalidSetting, "step_type", "0 to 1", 0},
      {"domain_type 4", with([](EncoderSettings& s) { s.domain_type = 4; }), 64, 64,
       StatusCode::kInvalidSetting, "domain_type", "0 to 3", 0},
      {"switch 2", with([](EncoderSettings& s) { s.subclass_search = 2; }), 64, 64,
       StatusCode::kInvalidSetting, "subclass_search", "0 to 1", 0},
      {"negative tolerance", with([](EncoderSettings& s) { s.tolerance = -0.5; }), 64, 64,
       StatusCode::kInvalidSetting, "tolerance", "a number from 0 up", 0},
      {"coefficient bits the decoder does not use",
       with([](EncoderSettings& s) { s.scale_bits = 6; }), 64, 64, StatusCode::kInvalidSetting,
       "scale_bits", "only the decoder's fixed value", 0},
      // Depth 12 needs a 4096-pixel picture: no size will do.
      {"min_depth 12", with([](EncoderSettings& s) { s.min_depth = s.max_depth = 12; }), 4095, 4095,
       StatusCode::kInvalidSetting, "min_depth", "1 to 11", 0},
      // The grid step at depth 6 is 128 >> 5 = 4, and a domain step of 5 divides it to 0.
      {"domain_step 5 on 128", with([](EncoderSettings& s) { s.domain_step = 5; }), 128, 200,
       StatusCode::kPictureTooSmall, "domain_step", "1 to 4", 256},
      {"domain_step 5, multiplying", with([](EncoderSettings& s) {
         s.domain_step = 5;
         // Step type 1 multiplies the grid step instead of dividing it: at side 32 it is 1 * 5 =
         // 5, so the factor that fails on 128 above passes here.
         s.step_type = 1;
       }),
       32, 32, StatusCode::kOk, "", "", 32},
      {"fixed step ignores depth", with([](EncoderSettings& s) {
         s.domain_type = 2;
         s.domain_step = 15;
         s.min_depth = 1;
         s.max_depth = 2;
       }),
       2, 3, StatusCode::kOk, "", "", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Status check = check_encoder_settings(c.settings, c.height, c.width);
    EXPECT_EQ(check.code, c.code);
    // EXPECT_STREQ tells a null pointer from an empty string, so null is mapped to "" before the
    // comparison.
    EXPECT_STREQ(check.setting != nullptr ? check.setting : "", c.setting);
    EXPECT_EQ(allowed_text(check.allowed), c.allowed);
    // The smallest side is compared only when the settings themselves are valid; the 0 in the
    // kInvalidSetting rows is not an expected value.
    if (c.code != StatusCode::kInvalidSetting) {
      EXPECT_EQ(check.smallest_side, c.smallest_side);
    }
  }
}

// Every picture size and setting it accepts gives a stream the decoder reads
// whole; every one it refuses has a header the decoder would refuse.
TEST(CheckEncoderSettings, AcceptsExactlyWhatTheDecoderReads) {
  // Drops the warnings issued during the sweep; the sink is taken out again after the loops.
  set_warning_sink([](const Status&) {});
  int accepted = 0;
  for (int min_depth = 1; min_depth <= 4; ++min_depth) {
    // Steps of two keep the sweep short: minimum 1 is paired with 1, 3 and 5, minimum 2 with 2 and
    // 4. Equal depths, where no range can split, are included.
    for (int max_depth = min_depth; max_depth <= 5; max_depth += 2) {
      for (int domain_type = 0; domain_type < 4; ++domain_type) {
        for (int step_type = 0; step_type < 2; ++step_type) {
          // A step of 1 gives the same grid whether it divides or multiplies; 3 can divide a small
          // grid step to 0, so it yields refusals as well.
          for (int domain_step : {1, 3}) {
            for (const auto& [height, width] : std::vector<std::pair<int, int>>{
                     {1, 1}, {2, 3}, {5, 4}, {8, 8}, {9, 17}, {20, 12}}) {
              EncoderSettings s;
              s.min_depth = min_depth;
              s.max_depth = max_depth;
              s.domain_type = domain_type;
              s.step_type = step_type;
              s.domain_step = domain_step;
              // The header check is the yardstick: it judges the header these settings would
              // produce, without calling the function under test.
              const bool passes = check_stream_header(encoder_stream_header(s, height, width)).ok();
              const Status check = check_encoder_settings(s, height, width);
              SCOPED_TRACE(testing::Message()
                           << "depths " << min_depth << ".." << max_depth << " type "
                           << domain_type << " step " << domain_step << "/" << step_type << " "
                           << width << " x " << height);
              // Equality tests both directions: accepting a header that fails the check is as
              // wrong as refusing one that passes it.
              ASSERT_EQ(check.ok(), passes);
              if (!passes) continue;
              test::TestPicture picture(width, height, 0);
              // A varied texture, wrapped to a byte, so that the encoder does not see only flat
              // blocks: pixel (7, 0) is 287 % 256 = 31.
              for (int y = 0; y < height; ++y)
                for (int x = 0; x < width; ++x)
                  picture.at(x, y) = static_cast<std::uint8_t>((x * 41 + y * 23) % 256);
              std::vector<std::uint8_t> bytes;
              test::StdoutCapture quiet;
              ASSERT_TRUE(encode_stream(picture.rows(), s, bytes));
              test::TestPicture decoded(width, height, 0);
              // Only success is required. The decoded pixels are not compared with the picture,
              // since the coding is lossy.
              ASSERT_TRUE(decompress_buffer(decoded.rows(), bytes.data(), bytes.size()));
              ++accepted;
            }
          }
        }
      }
    }
  }
  set_warning_sink(nullptr);
  // Without this the test would also pass if both checks refused every combination and nothing was
  // ever encoded.
  EXPECT_GT(accepted, 0);
}

}  // namespace
}  // namespace qln
