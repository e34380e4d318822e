// encode_stream: the streams it writes and its standard output.
#include "encoder/encode_stream.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "encoder/encoder_messages.h"
#include "encoder_test_support.h"
#include "stream/host_output.h"

namespace qln {
namespace {

using test::StdoutCapture;
using test::TestPicture;
using test::WarningRecorder;

// Progress text of the two stages, in the order they are printed. A picture with a smaller side
// under 256 gets a further line inside the pool stage, so its test spells that text out.
const std::string kPoolText = std::string(kComputingDomainSums) + kDoneText;
const std::string kSearchText = std::string(kEncodingImage) + kDoneText;

// The stream of the picture at these settings, which must encode.
std::vector<std::uint8_t> encoded(TestPicture& picture,
                                  const EncoderSettings& settings = EncoderSettings{}) {
  std::vector<std::uint8_t> bytes;
  // The function returns a value, which rules out a fatal assertion; a failed encoding is recorded
  // and whatever bytes there are go back to the caller.
  EXPECT_TRUE(encode_stream(picture.rows(), settings, bytes));
  return bytes;
}

// The stream is well formed and the file holds it and nothing more.
void expect_whole_stream(const std::vector<std::uint8_t>& bytes, const test::ParsedStream& parsed) {
  EXPECT_EQ(parsed.problem, "");
  EXPECT_FALSE(parsed.overran);
  // The 39 bits ahead of the body and the body itself are rounded up to whole bytes. A body of
  // 3328 bits gives (39 + 3328 + 7) / 8 = 421 bytes, so one stray byte at the end would fail here.
  EXPECT_EQ(static_cast<std::int64_t>(bytes.size()), (39 + parsed.body_bits + 7) / 8);
}

TEST(EncodeStream, FlatPictureStreamAndStandardOutput) {
  TestPicture picture(256, 256, 128);
  // The recorder and the capture must be in place before the encoding starts, or its warnings and
  // lines would be missed.
  WarningRecorder warnings;
  StdoutCapture out;
  const std::vector<std::uint8_t> bytes = encoded(picture);
  EXPECT_EQ(out.text(), kPoolText + kSearchText);
  EXPECT_TRUE(warnings.shown().empty());

  ASSERT_EQ(bytes.size(), 421u);
  // The leading bytes are compared raw, apart from parse_stream, so a change made alike to the
  // writer and the parser would still show.
  EXPECT_EQ(bytes[0], 0x26);
  EXPECT_EQ(bytes[1], 0x80);
  EXPECT_EQ(bytes[2], 0x01);
  EXPECT_EQ(bytes[3], 0x00);
  // Every range of side 16 is a leaf: flag 0, scale 16 (no orientation, no
  // index), offset 64 nearest grey 128; in quadtree order.
  const test::ParsedStream parsed = test::parse_stream(bytes);
  expect_whole_stream(bytes, parsed);
  // A side of 256 holds 16 squares of side 16, so the picture has 16 x 16 = 256 leaves.
  ASSERT_EQ(parsed.leaves.size(), 256u);
  for (const test::StreamLeaf& leaf : parsed.leaves) {
    EXPECT_TRUE(leaf.had_flag);
    EXPECT_EQ(leaf.scale_code, 16);
    // Grey 128 gives 127 * 128 / 255 + 0.5 = 64.2, which truncates to 64.
    EXPECT_EQ(leaf.offset_code, 64);
    EXPECT_EQ(leaf.square.side, 16);
  }
  // The pairs are row, then column. The second leaf lies below the first and the third to its
  // right, so the order runs down before it runs across.
  const int expected_start[3][2] = {{0, 0}, {16, 0}, {0, 16}};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(parsed.leaves[static_cast<std::size_t>(i)].square.row, expected_start[i][0]);
    EXPECT_EQ(parsed.leaves[static_cast<std::size_t>(i)].square.column, expected_start[i][1]);
  }
}

TEST(EncodeStream, RepeatedEncodingsWriteTheSameStream) {
  TestPicture picture = test::natural_picture(192, 128, 5);
  // The encoder is handed the picture's own rows, so a copy is needed to show at the end that it
  // did not alter them.
  const TestPicture original = picture;
  std::vector<std::uint8_t> files[2];
  std::string texts[2];
  // Both encodings run in one process, so state left behind by the first would show as a
  // difference in the second.
  for (int i = 0; i < 2; ++i) {
    StdoutCapture out;
    files[i] = encoded(picture);
    texts[i] = out.text();
    // A smaller side under 256 adds the pool's warning line.
    EXPECT_EQ(texts[i],
              std::string(kComputingDomainSums) + kAbsurdRangesLine + kDoneText + kSearchText);
  }
  EXPECT_EQ(files[0], files[1]);
  const test::ParsedStream parsed = test::parse_stream(files[0]);
  expect_whole_stream(files[0], parsed);
  EXPECT_EQ(parsed.header.height, 128);
  EXPECT_EQ(parsed.header.width, 192);
  for (int y = 0; y < 128; ++y)
    for (int x = 0; x < 192; ++x)
      ASSERT_EQ(picture.at(x, y), original.at(x, y)) << "picture changed";
}

TEST(EncodeStream, OtherSettingsLeaveTheDefaultStreamUnchanged) {
  TestPicture picture = test::natural_picture(128, 128, 21);
  // The name argument is ignored and only labels the calls; nothing is written to a file. The
  // capture keeps the progress text off the test's output.
  const auto encode = [&](const std::string&, const EncoderSettings& settings) {
    StdoutCapture out;
    return encoded(picture, settings);
  };
  const std::vector<std::uint8_t> defaults = encode("defaults.qln", EncoderSettings{});

  // The default settings with one change made.
  const auto changed = [](void (*change)(EncoderSettings&)) {
    EncoderSettings settings;
    change(settings);
    return settings;
  };
  struct Case {
    const char* name;
    EncoderSettings settings;
  };
  const Case cases[] = {
      {"only positive scales", changed([](EncoderSettings& s) { s.only_positive = 1; })},
      {"all classes and subclasses", changed([](EncoderSettings& s) {
         s.subclass_search = 1;
         s.fullclass_search = 1;
       })},
      {"tighter tolerance", changed([](EncoderSettings& s) { s.tolerance = 3.0; })},
      {"other depths", changed([](EncoderSettings& s) {
         s.min_depth = 3;
         s.max_depth = 5;
       })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::uint8_t> other = encode("other.qln", c.settings);
    const test::ParsedStream parsed = test::parse_stream(other);
    expect_whole_stream(other, parsed);
    EXPECT_EQ(parsed.header.min_depth, c.settings.min_depth);
    EXPECT_EQ(parsed.header.max_depth, c.settings.max_depth);
    // A setting that changed nothing would make the check below pass without proving anything, so
    // the stream must first differ from the default one.
    EXPECT_NE(other, defaults) << "the setting had no effect";
    // The defaults are encoded again after every case, which shows that no setting outlasts the
    // call it was given to.
    EXPECT_EQ(encode("again.qln", EncoderSettings{}), defaults);
  }
}

TEST(EncodeStream, ProgressRisesToOneAndLeavesTheStreamAsItIs) {
  TestPicture picture = test::natural_picture(200, 136, 5);
  for (const int threads : {1, 2, 4}) {
    SCOPED_TRACE(testing::Message() << threads << " threads");
    EncoderSettings settings;
    settings.threads = threads;
    std::vector<std::uint8_t> plain;
    std::vector<std::uint8_t> watched;
    std::vector<double> reported;
    {
      StdoutCapture out;
      plain = encoded(picture, settings);
      // The empty argument leaves out the hook that runs before the search; the last one receives
      // the progress fractions.
      ASSERT_TRUE(encode_stream(picture.rows(), settings, watched, SearchMethod::kFast, {},
                                [&reported](double fraction) { reported.push_back(fraction); }));
    }
    EXPECT_EQ(watched, plain);
    // One call per independent square searched, each further along.
    ASSERT_GT(reported.size(), 1u);
    for (std::size_t i = 1; i < reported.size(); ++i) EXPECT_GT(reported[i], reported[i - 1]);
    // The comparison is exact: the last report has to be 1.0 itself, not a sum that comes near it.
    EXPECT_EQ(reported.back(), 1.0);
  }
}

TEST(EncodeStream, BeforeSearchComesAfterThePoolAndCanEndTheEncoding) {
  TestPicture picture(256, 256, 128);
  for (const bool go_on : {false, true}) {
    SCOPED_TRACE(go_on ? "goes on" : "ends");
    std::string printed;
    HostOutput host;
    // The text is collected through a callback so that the hook below can take a copy of what has
    // been printed while the encoding is still under way.
    host.progress = [&printed](const char* text) { printed += text; };
    const ScopedHostOutput scope(&host);
    std::string printed_before;
    std::vector<std::uint8_t> bytes;
    // The hook's answer decides the result: returning false ends the encoding, which then reports
    // false and leaves the stream empty.
    const bool done =
        encode_stream(picture.rows(), EncoderSettings{}, bytes, SearchMethod::kFast, [&] {
          printed_before = printed;
          return go_on;
        });
    EXPECT_EQ(done, go_on);
    EXPECT_EQ(printed_before, kPoolText);
    EXPECT_EQ(printed, go_on ? kPoolText + kSearchText : kPoolText);
    // A completed run gives the same 421 bytes as the flat picture's own test.
    EXPECT_EQ(bytes.size(), go_on ? 421u : 0u);
  }
}

TEST(EncodeStream, PicturesTheStreamCannotDescribeAreRefusedBeforeAnyLine) {
  // Only the maximum is lowered, which puts it below the default minimum. The warning names
  // min_depth as the setting at fault, with the lowered maximum as its upper limit.
  EncoderSettings deep;
  deep.max_depth = 3;
  // The sizes sit right at the limits: 4096 is the first width refused, and 31 is one short of the
  // smallest side accepted.
  const struct {
    const char* name;
    int width, height;
    EncoderSettings settings;
    StatusCode code;
    const char* reason;  // as the library words the warning
  } cases[] = {
      {"too wide",
       4096,
       64,
       {},
       StatusCode::kPictureTooLarge,
       "This picture cannot be compressed: each side must be smaller than 4096 pixels"},
      {"too small",
       40,
       31,
       {},
       StatusCode::kPictureTooSmall,
       "This picture cannot be compressed: its smaller side must be at least 32 pixels"},
      {"maximum depth below the minimum", 64, 64, deep, StatusCode::kInvalidSetting,
       "This picture cannot be compressed with the encoder's settings. (min_depth may be 1 to 3 "
       "(not above the maximum depth))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestPicture picture(c.width, c.height, 128);
    WarningRecorder warnings;
    StdoutCapture out;
    std::vector<std::uint8_t> bytes;
    EXPECT_FALSE(encode_stream(picture.rows(), c.settings, bytes));
    EXPECT_EQ(out.text(), "");
    EXPECT_TRUE(bytes.empty());
    // The codes are asserted first because the next check reads the first warning shown.
    ASSERT_EQ(warnings.codes(), std::vector<StatusCode>{c.code});
    EXPECT_EQ(warning_reason(warnings.shown()[0], CodecCall::kEncode), c.reason);
  }
}

TEST(EncodeStream, SquaresBelowTheDeepestDepthAreFlatRecords) {
  // 258 rows: the last two form a strip of 2 x 2 squares, deeper than the
  // deepest depth, written without a flag as the offset nearest their mean.
  TestPicture picture = test::natural_picture(256, 258, 9);
  StdoutCapture out;
  const std::vector<std::uint8_t> bytes = encoded(picture);
  const test::ParsedStream parsed = test::parse_stream(bytes);
  expect_whole_stream(bytes, parsed);
  int strip_squares = 0;
  for (const test::StreamLeaf& leaf : parsed.leaves) {
    // Leaves that start above row 256 belong to the square part of the picture and are not
    // examined.
    if (leaf.square.row < 256) continue;
    ++strip_squares;
    SCOPED_TRACE(leaf.square.column);
    EXPECT_EQ(leaf.square.side, 2);
    EXPECT_FALSE(leaf.had_flag);
    EXPECT_EQ(leaf.scale_code, 16);
    const int x = leaf.square.column;
    const int sum =
        picture.at(x, 256) + picture.at(x + 1, 256) + picture.at(x, 257) + picture.at(x + 1, 257);
    // Adding 0.5 before the cast rounds to the nearest code. A mean of 100 gives 127 * 100 / 255 +
    // 0.5 = 50.3, so code 50.
    EXPECT_EQ(leaf.offset_code, static_cast<int>(127.0 * (sum / 4.0) / 255.0 + 0.5));
  }
  EXPECT_EQ(strip_squares, 128) << "the strip is covered by 128 squares of side 2";
}

}  // namespace
}  // namespace qln
