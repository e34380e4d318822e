// compress_image: the files it writes, its standard output, and the pictures
// and paths it refuses.
#include "encoder/compress_image.h"

#include <signal.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "encoder/encoder_messages.h"
#include "io/output_file.h"
#include "encoder_test_support.h"

namespace qln {
namespace {

using test::ScratchDirectory;
using test::StdoutCapture;
using test::TestPicture;
using test::WarningRecorder;

// Standard output of the first stage when no warning line comes between its start and its end.
// Pictures with a smaller side under 256 get such a line, and their test builds the text piece by
// piece.
const std::string kPoolText = std::string(kComputingDomainSums) + kDoneText;
const std::string kSearchText = std::string(kEncodingImage) + kDoneText;

// The ratio is passed as text so that its printed digits are compared too. For the flat picture it
// is 256 * 256 / 421 = 155.667458.
std::string statistics_line(const std::string& ratio, int bytes, const std::string& path) {
  return "\n Compression = " + ratio + " from " + std::to_string(bytes) + " bytes written in " +
         path + ".\n";
}

bool exists(const std::string& path) { return std::filesystem::exists(path); }

// The stream is well formed and the file holds it and nothing more.
void expect_whole_stream(const std::vector<std::uint8_t>& bytes, const test::ParsedStream& parsed) {
  EXPECT_EQ(parsed.problem, "");
  EXPECT_FALSE(parsed.overran);
  // The header takes 39 bits and the last byte is padded, hence the rounding up. The flat picture
  // has 256 leaves of 13 bits, so 39 + 3328 = 3367 bits fill 421 bytes.
  EXPECT_EQ(static_cast<std::int64_t>(bytes.size()), (39 + parsed.body_bits + 7) / 8);
}

TEST(CompressImage, FlatPictureFileAndStandardOutput) {
  ScratchDirectory scratch;
  const std::string path = scratch.file("flat.qln");
  TestPicture picture(256, 256, 128);
  WarningRecorder warnings;
  StdoutCapture out;
  ASSERT_TRUE(compress_image(picture.rows(), path.c_str()));
  EXPECT_EQ(out.text(), kPoolText + kSearchText + statistics_line("155.667458", 421, path));
  EXPECT_TRUE(warnings.shown().empty());

  const std::vector<std::uint8_t> bytes = test::read_file(path);
  // Stops the test on a wrong size, because the next lines index the first bytes directly.
  ASSERT_EQ(bytes.size(), 421u);
  // The opening bytes are compared as literals, so a packing error that the test parser happened
  // to share with the encoder would still show.
  EXPECT_EQ(bytes[0], 0x26);
  EXPECT_EQ(bytes[1], 0x80);
  EXPECT_EQ(bytes[2], 0x01);
  EXPECT_EQ(bytes[3], 0x00);
  // Every range of side 16 is a leaf: flag 0, scale 16 (no orientation, no
  // index), offset 64 nearest grey 128; in quadtree order.
  const test::ParsedStream parsed = test::parse_stream(bytes);
  expect_whole_stream(bytes, parsed);
  ASSERT_EQ(parsed.leaves.size(), 256u);
  for (const test::StreamLeaf& leaf : parsed.leaves) {
    EXPECT_TRUE(leaf.had_flag);
    EXPECT_EQ(leaf.scale_code, 16);
    // The code is the grey on a scale of 0 to 127, rounded: 127 * 128 / 255 + 0.5 = 64.2, cut to
    // 64.
    EXPECT_EQ(leaf.offset_code, 64);
    EXPECT_EQ(leaf.square.side, 16);
  }
  // Starts are row, then column: the lower neighbour comes before the right one, so the order runs
  // down the left half of a square first.
  const int expected_start[3][2] = {{0, 0}, {16, 0}, {0, 16}};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(parsed.leaves[static_cast<std::size_t>(i)].square.row, expected_start[i][0]);
    EXPECT_EQ(parsed.leaves[static_cast<std::size_t>(i)].square.column, expected_start[i][1]);
  }
}

TEST(CompressImage, RepeatedEncodingsWriteTheSameFile) {
  ScratchDirectory scratch;
  TestPicture picture = test::natural_picture(192, 128, 5);
  // Kept to show at the end that encoding does not write into the caller's rows.
  const TestPicture original = picture;
  std::vector<std::uint8_t> files[2];
  std::string texts[2];
  // Both runs happen in one process, so state left behind by the first would make the second file
  // differ. The printed texts contain different paths and are therefore checked separately, not
  // against each other.
  for (int i = 0; i < 2; ++i) {
    const std::string path = scratch.file("run" + std::to_string(i) + ".qln");
    StdoutCapture out;
    ASSERT_TRUE(compress_image(picture.rows(), path.c_str()));
    texts[i] = out.text();
    files[i] = test::read_file(path);
    // The statistics line names this file and counts its bytes.
    char ratio[64];
    // Pixels divided by file bytes, with the six decimals that %f gives, to match the printed line
    // character for character.
    std::snprintf(ratio, sizeof ratio, "%f", 192.0 * 128.0 / static_cast<double>(files[i].size()));
    // A smaller side under 256 adds the pool's warning line.
    EXPECT_EQ(texts[i], std::string(kComputingDomainSums) + kAbsurdRangesLine + kDoneText +
                            kSearchText +
                            statistics_line(ratio, static_cast<int>(files[i].size()), path));
  }
  EXPECT_EQ(files[0], files[1]);
  const test::ParsedStream parsed = test::parse_stream(files[0]);
  expect_whole_stream(files[0], parsed);
  EXPECT_EQ(parsed.header.height, 128);
  EXPECT_EQ(parsed.header.width, 192);
  for (int y = 0; y < 128; ++y)
    for (int x = 0; x < 192; ++x) ASSERT_EQ(picture.at(x, y), original.at(x, y)) << "picture changed";
}

TEST(CompressImage, PicturesOutsideTheLimits) {
  struct Case {
    int width, height;
    bool accepted;
    const char* warning;  // the one warning shown, or none
  };
  // With the default settings the smallest side is 32 pixels.
  const std::string too_small = picture_too_small_text(32);
  // The cases keep this bare pointer, so the string it points into has to live until the loop is
  // done.
  const char* kPictureTooSmall = too_small.c_str();
  // Accepted sides run from 32 to 4095. Apart from the empty picture, each refused case breaks the
  // limit on one side only, so the width and height checks are tested separately.
  const Case cases[] = {
      {4096, 32, false, kPictureTooLarge},
      {32, 4096, false, kPictureTooLarge},
      {31, 64, false, kPictureTooSmall},
      {64, 31, false, kPictureTooSmall},
      {0, 0, false, kPictureTooSmall},
      // The smallest accepted: the partition warning, and the file is written.
      {32, 32, true, kReducePartitions},
      // 4095 is not too large: the only objection to this one is its height.
      {4095, 31, false, kPictureTooSmall},
  };
  ScratchDirectory scratch;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << " x " << c.height);
    // The name comes from the size, so a file written by one case cannot be mistaken for
    // another's.
    const std::string path = scratch.file(std::to_string(c.width) + "x" + std::to_string(c.height));
    TestPicture picture(c.width, c.height, 90);
    for (int y = 0; y < c.height; ++y)
      for (int x = 0; x < c.width; ++x) picture.at(x, y) = static_cast<std::uint8_t>((x * 7 + y * 3) % 200);
    WarningRecorder warnings;
    StdoutCapture out;
    const bool result = compress_image(picture.rows(), path.c_str());
    const std::string text = out.text();
    EXPECT_EQ(result, c.accepted);
    // The whole list is compared, so a second warning would fail as well as a missing one.
    EXPECT_EQ(warnings.shown(), std::vector<std::string>{c.warning});
    EXPECT_EQ(exists(path), c.accepted);
    if (c.accepted) {
      const std::vector<std::uint8_t> bytes = test::read_file(path);
      expect_whole_stream(bytes, test::parse_stream(bytes));
      // Only the presence of the statistics line is checked, as its numbers depend on how well the
      // pattern compresses.
      EXPECT_NE(text.find(" Compression = "), std::string::npos);
    } else {
      EXPECT_EQ(text, "") << "refused before anything is written";
    }
  }
}

TEST(CompressImage, OutputThatCannotBeCreated) {
  ScratchDirectory scratch;
  TestPicture picture(256, 256, 128);
  const std::string bad = scratch.file("no/such/folder/out.qln");
  {
    WarningRecorder warnings;
    StdoutCapture out;
    EXPECT_FALSE(compress_image(picture.rows(), bad.c_str()));
    // The first stage is finished but the search has not begun: the output is opened between the
    // two, so a bad path costs no search time.
    EXPECT_EQ(out.text(), kPoolText);
    EXPECT_EQ(warnings.shown(), std::vector<std::string>{kCannotOpenOutput});
    EXPECT_FALSE(exists(bad));
  }
  // Nothing is left over: the next encoding to a good path is normal.
  const std::string good = scratch.file("good.qln");
  StdoutCapture out;
  EXPECT_TRUE(compress_image(picture.rows(), good.c_str()));
  EXPECT_EQ(out.text(), kPoolText + kSearchText + statistics_line("155.667458", 421, good));
  EXPECT_EQ(test::read_file(good).size(), 421u);
}

TEST(CompressImage, WriteThatFailsIsReportedWithoutStatistics) {
  // Opening this Linux device succeeds and writing to it fails for lack of space. The probe writes
  // nothing; it only finds out whether the device exists here.
  std::FILE* probe = std::fopen("/dev/full", "wb");
  if (probe == nullptr) GTEST_SKIP() << "/dev/full is not available";
  std::fclose(probe);
  TestPicture picture(256, 256, 128);
  WarningRecorder warnings;
  StdoutCapture out;
  EXPECT_FALSE(compress_image(picture.rows(), "/dev/full"));
  // Both stages complete, because the failure appears when the bytes are written. The statistics
  // line must then be absent, and the warning ends with the system's reason.
  EXPECT_EQ(out.text(), kPoolText + kSearchText);
  EXPECT_EQ(warnings.shown(),
            std::vector<std::string>{std::string(kIncompleteOutput) + "\n\nNo space left on device"});
}

TEST(CompressImageDeathTest, FileCutShortByTheSizeLimitLeavesTheOldFile) {
  // Files stop growing after 200 bytes (the 421-byte stream does not fit):
  // the encoding fails, the file that was there stays as it was, and no
  // partial file stays behind.
  ScratchDirectory scratch;
  const std::string path = scratch.file("cut.qln");
  const std::string old_bytes = "the previous contents\n";
  // The temporary stream is closed at the end of this statement, so the old contents are on disk
  // before the encoder runs.
  std::ofstream(path, std::ios::binary) << old_bytes;
  TestPicture picture(256, 256, 128);
  // The statement runs in a child process, so the file size limit and the ignored signal do not
  // reach other tests. Without ignoring SIGXFSZ the child would be killed instead of seeing the
  // write fail. Exit code 3 stands for compress_image returning false, and the pattern is matched
  // against the child's standard error.
  EXPECT_EXIT(
      {
        signal(SIGXFSZ, SIG_IGN);
        rlimit limit{};
        getrlimit(RLIMIT_FSIZE, &limit);
        limit.rlim_cur = 200;
        setrlimit(RLIMIT_FSIZE, &limit);
        std::_Exit(compress_image(picture.rows(), path.c_str()) ? 0 : 3);
      },
      testing::ExitedWithCode(3), "could not be written completely.*\n\nFile too large");
  const std::vector<std::uint8_t> kept = test::read_file(path);
  EXPECT_EQ(std::string(kept.begin(), kept.end()), old_bytes);
  // Counts the entries of the scratch directory: the old file alone may remain, so a leftover
  // temporary file would make it 2.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(scratch.file("")),
                          std::filesystem::directory_iterator{}),
            1);
}

TEST(CompressImage, OtherSettingsLeaveTheDefaultFileUnchanged) {
  ScratchDirectory scratch;
  TestPicture picture = test::natural_picture(128, 128, 21);
  // Encodes the same picture under the given name and returns the file's bytes. The capture keeps
  // the progress text out of the test log.
  const auto encode = [&](const std::string& name, const EncoderSettings& settings) {
    const std::string path = scratch.file(name);
    StdoutCapture out;
    EXPECT_TRUE(compress_image(picture.rows(), path.c_str(), settings));
    return test::read_file(path);
  };
  const std::vector<std::uint8_t> defaults = encode("defaults.qln", EncoderSettings{});

  struct Case {
    const char* name;
    EncoderSettings settings;
  };
  std::vector<Case> cases;
  // One settings object is reused and reset before each later case, so a difference from the
  // default file comes from that case's settings alone.
  EncoderSettings s;
  s.only_positive = 1;
  cases.push_back({"only positive scales", s});
  s = EncoderSettings{};
  s.subclass_search = 1;
  s.fullclass_search = 1;
  cases.push_back({"all classes and subclasses", s});
  s = EncoderSettings{};
  s.tolerance = 3.0;
  cases.push_back({"tighter tolerance", s});
  s = EncoderSettings{};
  s.min_depth = 3;
  s.max_depth = 5;
  cases.push_back({"other depths", s});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::uint8_t> other = encode("other.qln", c.settings);
    const test::ParsedStream parsed = test::parse_stream(other);
    expect_whole_stream(other, parsed);
    EXPECT_EQ(parsed.header.min_depth, c.settings.min_depth);
    EXPECT_EQ(parsed.header.max_depth, c.settings.max_depth);
    EXPECT_NE(other, defaults) << "the setting had no effect";
    // Encoding with the defaults again after each case shows that no setting lingers in the
    // encoder between calls.
    EXPECT_EQ(encode("again.qln", EncoderSettings{}), defaults);
  }
}

TEST(CompressImage, ProgressRisesToOneAndLeavesTheFileAsItIs) {
  ScratchDirectory scratch;
  TestPicture picture = test::natural_picture(200, 136, 5);
  for (const int threads : {1, 2, 4}) {
    SCOPED_TRACE(testing::Message() << threads << " threads");
    EncoderSettings settings;
    settings.threads = threads;
    std::vector<std::uint8_t> plain;
    std::vector<std::uint8_t> watched;
    std::vector<double> reported;
    EncodeObserver observer;
    // The observer holds the address of watched and a reference to reported, so both are declared
    // before it and outlive the encoding.
    observer.written = &watched;
    observer.progress = [&reported](double fraction) { reported.push_back(fraction); };
    {
      StdoutCapture out;
      ASSERT_TRUE(compress_image(picture.rows(), scratch.file("plain.qln").c_str(), settings));
      plain = test::read_file(scratch.file("plain.qln"));
      // This overload takes an output that the caller has already opened. The name is passed along
      // separately.
      OutputFile output;
      ASSERT_TRUE(output.open(scratch.file("watched.qln").c_str(), nullptr));
      ASSERT_TRUE(compress_image(picture.rows(), output, "watched.qln", settings, nullptr,
                                 observer));
    }
    // Read after the block, when the output object has been destroyed. Neither watching nor the
    // number of threads may change a byte.
    EXPECT_EQ(test::read_file(scratch.file("watched.qln")), plain);
    EXPECT_EQ(watched, plain);
    // One call per independent square searched, each further along.
    ASSERT_GT(reported.size(), 1u);
    for (std::size_t i = 1; i < reported.size(); ++i) EXPECT_GT(reported[i], reported[i - 1]);
    // Compared exactly: the last report has to be 1.0 itself, not a sum that comes close. The size
    // check above makes back() valid.
    EXPECT_EQ(reported.back(), 1.0);
  }
}

TEST(CompressImage, SquaresBelowTheDeepestDepthAreFlatRecords) {
  // 258 rows: the last two form a strip of 2 x 2 squares, deeper than the
  // deepest depth, written without a flag as the offset nearest their mean.
  ScratchDirectory scratch;
  const std::string path = scratch.file("strip.qln");
  TestPicture picture = test::natural_picture(256, 258, 9);
  StdoutCapture out;
  ASSERT_TRUE(compress_image(picture.rows(), path.c_str()));
  const std::vector<std::uint8_t> bytes = test::read_file(path);
  const test::ParsedStream parsed = test::parse_stream(bytes);
  expect_whole_stream(bytes, parsed);
  int strip_squares = 0;
  for (const test::StreamLeaf& leaf : parsed.leaves) {
    // Leaves starting above row 256 belong to the ordinary part of the picture and are left out of
    // the count.
    if (leaf.square.row < 256) continue;
    ++strip_squares;
    SCOPED_TRACE(leaf.square.column);
    EXPECT_EQ(leaf.square.side, 2);
    EXPECT_FALSE(leaf.had_flag);
    EXPECT_EQ(leaf.scale_code, 16);
    const int x = leaf.square.column;
    const int sum = picture.at(x, 256) + picture.at(x + 1, 256) + picture.at(x, 257) + picture.at(x + 1, 257);
    // The same rounding as for any flat square: a sum of 512 is a mean of 128 and gives 63.7 +
    // 0.5, cut to 64.
    EXPECT_EQ(leaf.offset_code, static_cast<int>(127.0 * (sum / 4.0) / 255.0 + 0.5));
  }
  EXPECT_EQ(strip_squares, 128) << "the strip is covered by 128 squares of side 2";
}

}  // namespace
}  // namespace qln
