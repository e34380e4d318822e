// The program's Compress & Save and Decompress without the window: the files
// they write and read, their lines on standard output, and their warnings.
#include "app/file_codec.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "encoder/encode_stream.h"
#include "encoder_test_support.h"

namespace qln {
namespace {

using test::ScratchDirectory;
using test::TestPicture;

// The expected output is kept in two pieces because a command that fails between the two stages
// prints only the first.
const std::string kPoolText = "\nComputing domain sums... Done.";
const std::string kSearchText = "\nEncoding Image.....Done.";

// The ratio comes in as finished text, so the tests compare the printed digits and not a rounded
// number.
std::string statistics(const std::string& ratio, int bytes, const std::string& path) {
  return "\n Compression = " + ratio + " from " + std::to_string(bytes) + " bytes written in " +
         path + ".\n";
}

// What one command printed and showed.
struct Recorded {
  std::string lines;
  std::vector<std::string> warnings;
  // Both callbacks hold a pointer to this object, so it must stay in place for as long as the
  // output is used. Lines are joined into one string, which keeps the tests independent of how the
  // program cuts its output into calls; warnings stay separate so they can be counted.
  CommandOutput output() {
    return CommandOutput{[this](const char* text) { lines += text; },
                         [this](const std::string& text) { warnings.push_back(text); }};
  }
};

// The view points at the picture's own pixels, so the picture must outlive it.
quilloran::GreyView view_of(const TestPicture& picture) {
  return quilloran::GreyView{picture.pixels().data(), picture.width(), picture.height(),
                             picture.width()};
}

// Takes the picture by non-const reference, because decompressing writes straight into its pixels.
quilloran::GreyTarget target_of(TestPicture& picture) {
  return quilloran::GreyTarget{&picture.at(0, 0), picture.width(), picture.height(),
                               picture.width()};
}

// Warnings on standard error, lines nowhere: for a child process.
CommandOutput warnings_to_stderr() {
  return CommandOutput{[](const char*) {},
                       [](const std::string& text) { std::fprintf(stderr, "%s\n", text.c_str()); }};
}

bool exists(const std::string& path) { return std::filesystem::exists(path); }

// The temporary stream is closed at the end of the statement, so the bytes are in the file before
// the next line of a test runs. Binary mode keeps line ends as given.
void write_bytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string text_of(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// Checks the file against what encode_stream gives for the same picture with default settings,
// then the printed text against the size of that file.
TEST(CompressToFile, TheFileTheLinesAndTheStatistics) {
  ScratchDirectory scratch;
  struct Case {
    TestPicture picture;
    std::string lines;  // before the statistics line
    const char* ratio;  // "" to compute it from the file's size
    int bytes;          // 0 for any size
  };
  // The 421 bytes follow from the format: 39 header bits, then 256 leaves of one split flag and a
  // 12-bit flat record, make 39 + 256 * 13 = 3367 bits, padded to whole bytes. The ratio is 65536
  // / 421.
  Case cases[] = {
      // A flat picture: 256 records of side 16, 421 bytes.
      {TestPicture(256, 256, 128), kPoolText + kSearchText, "155.667458", 421},
      // A smaller side under 256 adds the pool's line of warning.
      {test::natural_picture(192, 128, 5),
       "\nComputing domain sums... \nWarning: so many quadtree partitions yield absurd ranges." +
           std::string("Done.") + kSearchText,
       "", 0},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.picture.width() << " x " << c.picture.height());
    const std::string path = scratch.file("picture.qln");
    Recorded recorded;
    ASSERT_TRUE(compress_to_file(view_of(c.picture), path, recorded.output()));
    EXPECT_TRUE(recorded.warnings.empty());
    const std::vector<std::uint8_t> file = test::read_file(path);
    std::vector<std::uint8_t> stream;
    {
      // The inner block ends the capture right after this direct call, which has no Recorded to
      // take its output.
      test::StdoutCapture quiet;
      ASSERT_TRUE(encode_stream(c.picture.rows(), EncoderSettings{}, stream));
    }
    EXPECT_EQ(file, stream) << "the codec's own stream at the program's settings";
    char ratio[64];
    // %f gives six decimals, the precision expected in the statistics line. One byte for each
    // pixel is taken as the uncompressed size.
    std::snprintf(ratio, sizeof ratio, "%f",
                  static_cast<double>(c.picture.width() * c.picture.height()) / file.size());
    // The second case fixes neither ratio nor size, but its statistics line is still checked below
    // with the values computed from the file.
    if (*c.ratio != '\0') {
      EXPECT_STREQ(ratio, c.ratio);
    }
    if (c.bytes != 0) {
      EXPECT_EQ(file.size(), static_cast<std::size_t>(c.bytes));
    }
    // The whole text is compared, so a missing, extra or misplaced line fails the test.
    EXPECT_EQ(recorded.lines, c.lines + statistics(ratio, static_cast<int>(file.size()), path));
  }
}

// Covers both sides of each limit, and checks that a refusal gives one warning, prints nothing and
// makes no file.
TEST(CompressToFile, PicturesOutsideTheLimitsAreRefusedBeforeAnything) {
  struct Case {
    int width, height;
    const char* warning;  // the first warning, or none
  };
  // Kept in a named string because the cases store only its c_str() pointer.
  const std::string too_small = picture_too_small_text(32);
  const Case cases[] = {
      {4096, 32, program_text::kPictureTooLarge},
      {32, 4096, program_text::kPictureTooLarge},
      {31, 64, too_small.c_str()},
      {64, 31, too_small.c_str()},
      {4095, 31, too_small.c_str()},  // 4095 is not too large: only its height is refused
      {0, 0, too_small.c_str()},
      // The smallest accepted: the partition warning, naming the file, and the file.
      {32, 32, "Reduce maximum number of quadtree partitions."},
  };
  // The cases compare the warning with the same function's result, so the wording itself is pinned
  // once here.
  EXPECT_EQ(too_small,
            "This picture cannot be compressed: its smaller side must be at least 32 "
            "pixels.");
  ScratchDirectory scratch;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << " x " << c.height);
    // Each case has a file name of its own, so a file made by one cannot satisfy the existence
    // check of another.
    const std::string path = scratch.file(std::to_string(c.width) + "x" + std::to_string(c.height));
    // A side of 0 is raised to 1 to have real pixels to point at. The view is then set back to the
    // size under test, which for the 0 x 0 case differs from the picture's.
    TestPicture picture(c.width > 0 ? c.width : 1, c.height > 0 ? c.height : 1, 90);
    picture.fill_pattern();
    quilloran::GreyView view = view_of(picture);
    view.width = c.width;
    view.height = c.height;
    Recorded recorded;
    const bool written = compress_to_file(view, path, recorded.output());
    const bool accepted = c.width == 32 && c.height == 32;
    EXPECT_EQ(written, accepted);
    EXPECT_EQ(exists(path), accepted);
    // An ASSERT, because the checks below read the first warning.
    ASSERT_EQ(recorded.warnings.size(), 1u);
    if (accepted) {
      // A warning about an accepted picture carries the path after a blank line, while a refusal
      // is the bare text.
      EXPECT_EQ(recorded.warnings[0], std::string(c.warning) + "\n\n" + path);
      EXPECT_NE(recorded.lines.find(" Compression = "), std::string::npos);
    } else {
      EXPECT_EQ(recorded.warnings[0], c.warning);
      EXPECT_EQ(recorded.lines, "") << "refused before anything is printed";
    }
  }
}

// The output is opened between the two stages: the pool's line is already printed, and the
// search's line must not appear.
TEST(CompressToFile, AnOutputThatCannotBeMadeIsToldAfterThePool) {
  ScratchDirectory scratch;
  TestPicture picture(256, 256, 128);
  // The folders in this path do not exist, so opening fails with the system's "No such file or
  // directory", which ends the warning.
  const std::string bad = scratch.file("no/such/folder/out.qln");
  Recorded refused;
  EXPECT_FALSE(compress_to_file(view_of(picture), bad, refused.output()));
  EXPECT_EQ(refused.lines, kPoolText);
  EXPECT_EQ(refused.warnings, std::vector<std::string>{"Can't open output file.\n\n" + bad +
                                                       "\nNo such file or directory"});
  EXPECT_FALSE(exists(bad));

  // Nothing is left over: the next one to a good path is normal.
  const std::string good = scratch.file("good.qln");
  // A fresh record, so that nothing of the refused attempt can mix with the complete output
  // expected here.
  Recorded written;
  EXPECT_TRUE(compress_to_file(view_of(picture), good, written.output()));
  EXPECT_EQ(written.lines, kPoolText + kSearchText + statistics("155.667458", 421, good));
  EXPECT_EQ(test::read_file(good).size(), 421u);
}

// On Linux /dev/full can be opened but fails writes for lack of space. Both stages therefore print
// their lines before the failure shows, and only the statistics are missing.
TEST(CompressToFile, AWriteThatFailsIsToldWithoutStatistics) {
  // Opened once beforehand to skip the test on systems without the device.
  std::FILE* probe = std::fopen("/dev/full", "wb");
  if (probe == nullptr) GTEST_SKIP() << "/dev/full is not available";
  std::fclose(probe);
  TestPicture picture(256, 256, 128);
  Recorded recorded;
  EXPECT_FALSE(compress_to_file(view_of(picture), "/dev/full", recorded.output()));
  EXPECT_EQ(recorded.lines, kPoolText + kSearchText);
  EXPECT_EQ(recorded.warnings,
            std::vector<std::string>{std::string(program_text::kIncompleteOutput) +
                                     "\n\n/dev/full\nNo space left on device"});
}

TEST(CompressToFileDeathTest, AFileCutShortByTheSizeLimitLeavesTheOldFile) {
  // Files stop growing after 200 bytes (the 421-byte stream does not fit):
  // the encoding fails, the file that was there stays as it was, and no
  // partial file stays behind.
  ScratchDirectory scratch;
  // The old contents are shorter than the limit of 200 bytes and unlike any stream, so a partial
  // or replaced file would show.
  const std::string path = scratch.file("cut.qln");
  const std::string old_bytes = "the previous contents\n";
  write_bytes(path, old_bytes);
  TestPicture picture(256, 256, 128);
  // The statement runs in a child process, so the size limit does not touch the other tests.
  // SIGXFSZ is ignored because it would otherwise kill the child; the write then fails with "File
  // too large" instead. Exit code 3 stands for the expected refusal and 0 for an unexpected
  // success. _Exit leaves without running destructors or exit handlers in the child.
  EXPECT_EXIT(
      {
        signal(SIGXFSZ, SIG_IGN);
        rlimit limit{};
        getrlimit(RLIMIT_FSIZE, &limit);
        limit.rlim_cur = 200;
        setrlimit(RLIMIT_FSIZE, &limit);
        std::_Exit(compress_to_file(view_of(picture), path, warnings_to_stderr()) ? 0 : 3);
      },
      testing::ExitedWithCode(3), "could not be written completely.*\n\n.*cut.qln\nFile too large");
  EXPECT_EQ(text_of(test::read_file(path)), old_bytes);
  // Exactly one entry, cut.qln, may be in the folder. A temporary file left next to it would make
  // the count 2.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(scratch.file("")),
                          std::filesystem::directory_iterator{}),
            1);
}

// A 64 x 48 picture compressed as the program does into the scratch
// folder: the file's path, or empty when it could not be written.
std::string compressed_source(const ScratchDirectory& scratch, const std::string& name) {
  TestPicture source = test::natural_picture(64, 48, 3);
  const std::string path = scratch.file(name);
  Recorded compressed;
  return compress_to_file(view_of(source), path, compressed.output()) ? path : std::string();
}

// A target of another size than the file's picture receives the part they share from the top left
// corner, and its other pixels stay as they were.
TEST(DecompressFromFile, TheSharedTopLeftPartAndTheLines) {
  ScratchDirectory scratch;
  const std::string path = compressed_source(scratch, "source.qln");
  ASSERT_FALSE(path.empty());
  // The reference is the same file decoded in memory. The temporary byte vectors live until the
  // call has returned.
  const quilloran::DecodeResult whole =
      quilloran::decode(test::read_file(path).data(), test::read_file(path).size());
  ASSERT_TRUE(whole.ok());

  struct Case {
    int width, height;
  };
  // The targets are equal to the 64 x 48 source, smaller, larger, and wider but lower.
  for (const Case& c : {Case{64, 48}, Case{30, 20}, Case{80, 50}, Case{100, 10}}) {
    SCOPED_TRACE(testing::Message() << c.width << " x " << c.height);
    TestPicture picture(c.width, c.height);
    picture.fill_pattern();
    // The copy is taken after the pattern is filled in, so an untouched pixel can be told from a
    // written one.
    const TestPicture before = picture;
    Recorded recorded;
    ASSERT_TRUE(decompress_from_file(path, target_of(picture), recorded.output()));
    EXPECT_TRUE(recorded.warnings.empty());
    // 80 x 50 shares the full 64 x 48 = 3072 pixels, while 100 x 10 shares 64 x 10 = 640. The
    // closing line reports this number, not the target's size.
    const int shared_width = std::min(c.width, 64);
    const int shared_height = std::min(c.height, 48);
    // rfind from position 0 finds only a match at the very start, which makes this a prefix test.
    EXPECT_EQ(recorded.lines.rfind("\nReading transformations.....Done.", 0), 0u);
    const std::string last =
        "\n" + std::to_string(shared_width * shared_height) + " pixels written to output file.\n";
    // Without this check, a shorter text would make the subtraction below wrap round and substr
    // throw.
    ASSERT_GE(recorded.lines.size(), last.size());
    EXPECT_EQ(recorded.lines.substr(recorded.lines.size() - last.size()), last);
    for (int y = 0; y < c.height; ++y) {
      for (int x = 0; x < c.width; ++x) {
        // The reference rows are 64 pixels wide whatever the target's width, so the index uses 64
        // and not c.width.
        const int want = x < shared_width && y < shared_height ? whole.picture.pixels[y * 64 + x]
                                                               : before.at(x, y);
        // ASSERT stops at the first wrong pixel instead of reporting thousands.
        ASSERT_EQ(picture.at(x, y), want) << x << ", " << y;
      }
    }
  }
}

// Each refusal must give one warning made of a first line, the path and a reason, and must leave
// the target's pixels alone.
TEST(DecompressFromFile, RefusalsNameTheFileAndLeaveThePicture) {
  ScratchDirectory scratch;
  const std::string good = compressed_source(scratch, "good.qln");
  ASSERT_FALSE(good.empty());
  const std::string bytes = text_of(test::read_file(good));
  // A third of the file still holds the 39-bit header, so decoding starts and runs out among the
  // blocks. The two bytes of the next file are only 16 bits and end inside the header.
  write_bytes(scratch.file("cut.qln"), bytes.substr(0, bytes.size() / 3));
  write_bytes(scratch.file("header.qln"), bytes.substr(0, 2));
  // The length of 8 is given explicitly, and the PNG signature is followed by an intact stream, so
  // only the first bytes give a reason to refuse it.
  write_bytes(scratch.file("picture.png"), std::string("\x89PNG\r\n\x1a\n", 8) + bytes);
  // Here the path exists but is not a file, which must be told apart from a missing one.
  std::filesystem::create_directories(scratch.file("folder.qln"));

  struct Case {
    const char* name;
    const char* first_line;
    const char* reason_part;
    bool reading_started;  // "\nReading transformations....." printed
  };
  // Only cut.qln gets past its header, so it is the only case where the reading line is printed.
  const Case cases[] = {
      {"missing.qln", program_text::kCannotOpenInput, "No such file or directory", false},
      {"folder.qln", program_text::kCannotOpenInput, "Is a directory", false},
      {"cut.qln", program_text::kNotDecompressed, "ends before the last block", true},
      {"header.qln", program_text::kNotDecompressed, "ends inside its header", false},
      {"picture.png", program_text::kNotDecompressed, "PNG", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = scratch.file(c.name);
    TestPicture picture(64, 48);
    picture.fill_pattern();
    const TestPicture before = picture;
    Recorded recorded;
    EXPECT_FALSE(decompress_from_file(path, target_of(picture), recorded.output()));
    ASSERT_EQ(recorded.warnings.size(), 1u);
    const std::string& text = recorded.warnings[0];
    // The text is compared from its start through the path's line; of the reason, only a telling
    // part is looked for.
    EXPECT_EQ(text.rfind(std::string(c.first_line) + "\n\n" + path + "\n", 0), 0u) << text;
    EXPECT_NE(text.find(c.reason_part), std::string::npos) << text;
    // For cut.qln the line stays without its "Done.", as the reading did not finish.
    EXPECT_EQ(recorded.lines, c.reading_started ? "\nReading transformations....." : "");
    // This matters most for cut.qln, which fails after decoding has begun: no part of the decoded
    // picture may reach the target.
    EXPECT_EQ(picture.pixels(), before.pixels());
  }
}

}  // namespace
}  // namespace qln
