// The program's decode of a format-2 file: recognised by its signature, decoded as the format-2
// decoder renders it, with the first format's kind of lines; damaged files refused, the picture
// kept. And the first format's reader, which must refuse a format-2 stream.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "decoder/decode_stream2.h"
#include "decoder/decompress_image.h"
#include "decoder/residual2.h"
#include "decoder_test_support.h"
#include "encoder/format2/encode_stream2.h"
#include "library/reasons.h"
#include "stream/bit_reader.h"
#include "stream/range_coder.h"
#include "stream/residual2_codes.h"
#include "stream/stream2_format.h"
#include "stream/stream_format.h"

namespace qln {
namespace {

using test::TestPicture;
using test::WarningRecorder;

// A 45 x 30 picture with shading and an edge, encoded in format 2.
std::vector<std::uint8_t> format2_stream(TestPicture* picture) {
  // The sum passes 255 towards the bottom right, and the cast keeps it modulo 256: at x = 44, y =
  // 29 it is 40 + 132 + 58 + 60 = 290, stored as 34. The jump of 60 after column 25 is the edge.
  for (int y = 0; y < picture->height(); ++y) {
    for (int x = 0; x < picture->width(); ++x) {
      picture->at(x, y) = static_cast<std::uint8_t>(40 + 3 * x + 2 * y + (x > 25 ? 60 : 0));
    }
  }
  Stream2Settings settings;
  settings.effort = 1;
  Stream2Result result;
  // EXPECT, since the ASSERT macros return without a value and so can't be used in a function that
  // returns one. After a failure the caller still receives whatever bytes there are.
  EXPECT_TRUE(encode_stream2(picture->rows(), settings, &result))
      << static_cast<int>(result.status.code);
  return result.bytes;
}

// Writes the bytes unchanged into the test's temporary directory and returns the path. The caller
// removes the file.
std::string written_file(const std::vector<std::uint8_t>& bytes, const char* name) {
  const std::string path = testing::TempDir() + name;
  std::FILE* file = std::fopen(path.c_str(), "wb");
  EXPECT_NE(file, nullptr);
  std::fwrite(bytes.data(), 1, bytes.size(), file);
  std::fclose(file);
  return path;
}

// Builds the expected pixels and console text from parse_stream2 and render_stream2, then holds
// both entry points to them. Neither is given controls here, so their defaults have to amount to
// scale 1 and ten iterations.
TEST(Format2Dispatch, TheProgramsDecodeOfAFileAndOfBytesIsTheFormat2Render) {
  TestPicture original(45, 30);
  const std::vector<std::uint8_t> bytes = format2_stream(&original);
  Stream2Contents contents;
  const Status parsed = parse_stream2(bytes.data(), bytes.size(), &contents);
  ASSERT_TRUE(parsed.ok()) << stream_fault_text(parsed.fault);
  const Picture2 rendered = render_stream2(contents, 1, 10);

  std::string expected_lines = "\nReading transformations.....Done.";
  // One line for each iteration, every one naming the full number of leaves. Each line brings its
  // newline in front, so the texts join without gaps.
  for (int i = 0; i < 10; ++i) {
    expected_lines += "\n" + std::to_string(contents.leaves.size()) + " transformations applied.";
  }
  // The encoder chooses the filter, so the expected text follows the parsed header instead of
  // assuming the line.
  if (contents.header.filter > 0) expected_lines += "\nPostprocessing Image.";
  // A picture larger than the file's: its corner is written, the rest kept.
  expected_lines += "\n1350 pixels written to output file.\n";

  const std::string path = written_file(bytes, "format2_dispatch.qln");
  for (const bool from_file : {true, false}) {
    SCOPED_TRACE(from_file ? "decompress_image" : "decompress_buffer");
    // Five columns and one row more than the file's 45 x 30, prefilled with 3 so that a write
    // outside the corner shows.
    TestPicture decoded(50, 31, 3);
    const WarningRecorder warnings;
    testing::internal::CaptureStdout();
    const bool done = from_file ? test::decompress_file(decoded.rows(), path.c_str())
                                : decompress_buffer(decoded.rows(), bytes.data(), bytes.size());
    // The capture ends before the first ASSERT: a failed ASSERT leaves the test at once, and a
    // capture still open would break the next one, as only one may exist at a time.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), expected_lines);
    ASSERT_TRUE(done);
    EXPECT_TRUE(warnings.shown().empty());
    for (int y = 0; y < 31; ++y) {
      for (int x = 0; x < 50; ++x) {
        // The render's rows are 45 pixels wide and packed, so the corner pixel x = 44, y = 29 is
        // at 29 * 45 + 44 = 1349, the last of the 1350.
        const int expected = x < 45 && y < 30 ? rendered.pixels[y * 45 + x] : 3;
        ASSERT_EQ(decoded.at(x, y), expected) << x << ", " << y;
      }
    }
  }
  std::remove(path.c_str());

  // The zoom: the render at scale 2, through the buffer's controls.
  TestPicture zoomed(90, 60);
  DecodeControls controls;
  controls.scale = 2;
  testing::internal::CaptureStdout();
  ASSERT_TRUE(decompress_buffer(zoomed.rows(), bytes.data(), bytes.size(), controls));
  testing::internal::GetCapturedStdout();
  // Compares whole pixel vectors, so the target must be exactly 2 * 45 by 2 * 30.
  EXPECT_EQ(zoomed.pixels(), render_stream2(contents, 2, 10).pixels);
}

// Each damaged copy must give one warning with its own fault, print nothing and leave the picture
// as it was.
TEST(Format2Dispatch, DamagedFilesAreRefusedAsTheFirstFormatsAre) {
  TestPicture original(45, 30);
  const std::vector<std::uint8_t> good = format2_stream(&original);
  std::vector<std::uint8_t> flipped = good;
  flipped[good.size() / 2] ^= 0x01;
  std::vector<std::uint8_t> version = good;
  // The checksum is not made again for this copy, yet the version has to be the fault that is
  // reported.
  version[8] = 1;
  // One missing byte is enough, and it must be reported as a short file and not as a checksum
  // mismatch.
  const std::vector<std::uint8_t> cut(good.begin(), good.end() - 1);
  const struct {
    const char* name;
    // Refers to the vectors above without copying them, so they must outlive the table.
    const std::vector<std::uint8_t>& bytes;
    StreamFault::Kind fault;
    const char* reason;
  } cases[] = {
      {"flipped", flipped, StreamFault::Kind::kChecksum,
       "its checksum does not match (the file is damaged)"},
      {"version 1", version, StreamFault::Kind::kUnknownVersion,
       "its format version 1 is not one this decoder reads"},
      {"cut", cut, StreamFault::Kind::kShorterThanHeader,
       "the file is shorter than its header says (it may have been cut off)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = written_file(c.bytes, "format2_damaged.qln");
    TestPicture picture(45, 30, 77);
    const WarningRecorder warnings;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(test::decompress_file(picture.rows(), path.c_str()));
    // Not even the "Reading transformations" line may appear: these faults are found before any
    // output.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // ASSERT, because the next line reads element 0.
    ASSERT_EQ(warnings.shown().size(), 1u);
    const Status& refusal = warnings.shown()[0];
    EXPECT_EQ(refusal.code, StatusCode::kInvalidStream);
    EXPECT_EQ(refusal.fault.kind, c.fault);
    EXPECT_EQ(warning_reason(refusal, CodecCall::kDecode),
              std::string("This file is not a valid compressed picture: ") + c.reason);
    EXPECT_EQ(picture.pixels(), std::vector<std::uint8_t>(45 * 30, 77));
    std::remove(path.c_str());
  }
}

// A 256 x 256 stream of flat 64 x 64 leaves whose residual section codes
// every 8 x 8 block with a dozen levels: several kilobytes, read by a
// second thread while the iterations run (on two processors or more).
std::vector<std::uint8_t> long_residual_stream() {
  // With top and smallest size both 2^6 = 64, the 256 x 256 picture has 4 x 4 = 16 leaves.
  Stream2Header header;
  header.width = header.height = 256;
  header.top_log2 = header.min_log2 = 6;
  header.dc_step = 4;
  header.filter = 2;
  header.flags = kStream2Residual;
  struct Leaves {
    int next = 0;
    Split2 split(int, int, int, int) { return Split2::kLeaf; }
    LeafCode2 leaf(const Leaf2&, int) {
      LeafCode2 code;
      // Cycles through values from -4 to 4 so that neighbouring leaves differ: the first four
      // leaves get -4, 1, -3 and 2.
      code.dc_residual = (next++ * 5) % 9 - 4;
      return code;
    }
  } chooser;
  std::vector<std::uint8_t> payload;
  RangeEncoder encoder(&payload);
  std::vector<Leaf2> leaves;
  // Partition and residual go through the same encoder, the partition first, which is also the
  // order in which the reader takes them.
  EXPECT_TRUE(code_partition2(encoder, header, chooser, &leaves).ok());

  Residual2 residual;
  residual.step = 6;
  const ResidualGrid2 grid(header);
  std::uint32_t seed = 12345;
  for (int ry = 0; ry < grid.region_rows; ++ry) {
    for (int rx = 0; rx < grid.region_columns; ++rx) {
      for (int q = 0; q < 4; ++q) {
        ResidualBlock2 block;
        // Blocks are listed region by region, four to a region, while the index counts along whole
        // rows of blocks. With 32 block columns, ry = 1, rx = 2, q = 3 gives (2 + 1) * 32 + 4 + 1
        // = 101.
        block.index = (2 * ry + (q >> 1)) * grid.block_columns + 2 * rx + (q & 1);
        for (int k = 0; k < 12; ++k) {
          // A fixed seed and unsigned wrap-around make the same stream on every run. The top four
          // bits, 0 to 15, become levels from -8 to 7.
          seed = seed * 1103515245u + 12345u;
          block.levels[kResidualZigzag[k]] = static_cast<std::int16_t>(int(seed >> 28) - 8);
        }
        // Set after the loop so that no random level overwrites it; it keeps every block from
        // being all zero.
        block.levels[0] = 5;
        residual.blocks.push_back(block);
      }
    }
  }
  code_residual2(encoder, header, &residual);
  // The payload is complete only after finish, so it must come before the stream is assembled.
  encoder.finish();
  return assemble_stream2(header, payload);
}

TEST(Format2Dispatch, ALongResidualReadBesideTheIterationsGivesTheRendersPixelsAndLines) {
  const std::vector<std::uint8_t> bytes = long_residual_stream();
  Stream2Contents contents;
  Stream2Reader reader;
  // Reading in two steps gives access to the size of the residual section, which decides whether
  // this stream exercises the threaded path at all.
  ASSERT_TRUE(reader.read_partition(bytes.data(), bytes.size(), &contents).ok());
  ASSERT_GE(reader.residual_bytes(), 4096u);  // a section worth a second thread
  const Status parsed = reader.read_residual();
  ASSERT_TRUE(parsed.ok()) << stream_fault_text(parsed.fault);
  // 8 x 8 blocks over 256 x 256 pixels: 32 * 32 = 1024.
  ASSERT_EQ(contents.residual.blocks.size(), 1024u);

  // Zoom 1, where the section takes longer to read than the iterations
  // (which go to the helper), zoom 8, where they take longer (the caller
  // keeps them), and a reduction.
  const struct { int scale, reduce; } cases[] = {{1, 1}, {8, 1}, {1, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "scale " << c.scale << ", reduce " << c.reduce);
    // The expected picture is built one stage after another on this thread: iterate, filter the
    // edges, add the residual, crop. The residual comes after the filter, which would otherwise
    // alter it too.
    PaddedPicture2 padded = c.reduce > 1 ? iterate_stream2_reduced(contents, c.reduce, 10)
                                         : iterate_stream2(contents, c.scale, 10);
    filter_edges2(contents.leaves, contents.header.filter, false, &padded);
    add_residual2(contents.residual, contents.header, &padded);
    const Picture2 expected = crop2(padded);

    std::string expected_lines = "\nReading transformations.....Done.";
    std::vector<double> expected_progress;
    for (int i = 0; i < 10; ++i) {
      expected_lines += "\n16 transformations applied.";
      expected_progress.push_back((i + 1) / 10.0);
    }
    // Needs no condition here, as the stream's header sets filter to 2. At scale 1 the count is
    // 256 * 256 = 65536.
    expected_lines += "\nPostprocessing Image.\n" +
                      std::to_string(expected.width * expected.height) +
                      " pixels written to output file.\n";
    // Which thread does what depends on when the system runs the helper:
    // a few decodes see more than one way.
    for (int run = 0; run < 4; ++run) {
      DecodeControls controls;
      controls.scale = c.scale;
      controls.reduce = c.reduce;
      std::vector<double> progress;
      controls.progress = [&](double fraction) { progress.push_back(fraction); };
      TestPicture decoded(expected.width, expected.height);
      const WarningRecorder warnings;
      testing::internal::CaptureStdout();
      const bool done = decompress_buffer(decoded.rows(), bytes.data(), bytes.size(), controls);
      EXPECT_EQ(testing::internal::GetCapturedStdout(), expected_lines);
      ASSERT_TRUE(done);
      EXPECT_TRUE(warnings.shown().empty());
      // Checks number, order and exact values of the calls: 0.1, 0.2 and so on to 1.0, once per
      // iteration, whichever thread iterates.
      EXPECT_EQ(progress, expected_progress);
      EXPECT_EQ(decoded.pixels(), expected.pixels);
    }
  }

  // Cut in its residual section (the checksum made again), the stream is
  // refused after the partition's line as a decode on one thread refuses
  // it, with nothing of the iterations shown, whichever thread iterates.
  std::vector<std::uint8_t> payload(bytes.begin() + kStream2HeaderBytes, bytes.end() - 4);
  // The 16 leaves take up little of the payload, so keeping three quarters leaves the partition
  // whole and ends the data among the residual blocks.
  payload.resize(payload.size() * 3 / 4);
  const std::vector<std::uint8_t> cut = assemble_stream2(contents.header, payload);
  for (const int scale : {1, 8}) {
    for (int run = 0; run < 4; ++run) {
      SCOPED_TRACE(testing::Message() << "cut, scale " << scale);
      TestPicture picture(256 * scale, 256 * scale, 77);
      const WarningRecorder warnings;
      DecodeControls controls;
      controls.scale = scale;
      int progress_calls = 0;
      controls.progress = [&](double) { ++progress_calls; };
      testing::internal::CaptureStdout();
      EXPECT_FALSE(decompress_buffer(picture.rows(), cut.data(), cut.size(), controls));
      // The line stops short of "Done.", which may be printed only once the residual has been read
      // as well.
      EXPECT_EQ(testing::internal::GetCapturedStdout(), "\nReading transformations.....");
      ASSERT_EQ(warnings.shown().size(), 1u);
      EXPECT_EQ(warnings.shown()[0].fault.kind, StreamFault::Kind::kEndsBeforeLastBlock);
      // Iterations may already have run beside the reading, but their progress must be held back
      // until the residual proves readable.
      EXPECT_EQ(progress_calls, 0);
      EXPECT_EQ(picture.pixels(), std::vector<std::uint8_t>(picture.pixels().size(), 77));
    }
  }
}

// Reads format-2 bytes as a first-format header. Reading the header does not itself refuse;
// check_stream_header does, because the bits taken as the minimum depth come out as 0.
TEST(Format2Dispatch, TheFirstFormatsReaderRefusesAFormat2Stream) {
  TestPicture original(45, 30);
  const std::vector<std::uint8_t> bytes = format2_stream(&original);
  ASSERT_TRUE(has_stream2_signature(bytes.data(), bytes.size()));
  BitReader reader(bytes.data(), bytes.size());
  reader.start_reading();
  const StreamHeader header = read_stream_header(reader);
  EXPECT_EQ(header.min_depth, 0);
  EXPECT_EQ(check_stream_header(header).fault.kind, StreamFault::Kind::kMinDepthZero);
}

}  // namespace
}  // namespace qln
