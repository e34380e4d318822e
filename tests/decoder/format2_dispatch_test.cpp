// The program's decode of a format-2 file: recognised by its signature, decoded as the format-2
// decoder renders it, with the first format's kind of lines; damaged files refused, the picture
// kept. And the first format's reader, which must refuse a format-2 stream.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "decoder/decode_stream2.h"
#include "decoder/decompress_image.h"
#include "decoder_test_support.h"
#include "encoder/format2/encode_stream2.h"
#include "library/reasons.h"
#include "stream/bit_reader.h"
#include "stream/stream2_format.h"
#include "stream/stream_format.h"

namespace qln {
namespace {

using test::TestPicture;
using test::WarningRecorder;

// A 45 x 30 picture with shading and an edge, encoded in format 2.
std::vector<std::uint8_t> format2_stream(TestPicture* picture) {
  for (int y = 0; y < picture->height(); ++y) {
    for (int x = 0; x < picture->width(); ++x) {
      picture->at(x, y) = static_cast<std::uint8_t>(40 + 3 * x + 2 * y + (x > 25 ? 60 : 0));
    }
  }
  Stream2Settings settings;
  settings.effort = 1;
  Stream2Result result;
  EXPECT_TRUE(encode_stream2(picture->rows(), settings, &result))
      << static_cast<int>(result.status.code);
  return result.bytes;
}

std::string written_file(const std::vector<std::uint8_t>& bytes, const char* name) {
  const std::string path = testing::TempDir() + name;
  std::FILE* file = std::fopen(path.c_str(), "wb");
  EXPECT_NE(file, nullptr);
  std::fwrite(bytes.data(), 1, bytes.size(), file);
  std::fclose(file);
  return path;
}

TEST(Format2Dispatch, TheProgramsDecodeOfAFileAndOfBytesIsTheFormat2Render) {
  TestPicture original(45, 30);
  const std::vector<std::uint8_t> bytes = format2_stream(&original);
  Stream2Contents contents;
  const Status parsed = parse_stream2(bytes.data(), bytes.size(), &contents);
  ASSERT_TRUE(parsed.ok()) << stream_fault_text(parsed.fault);
  const Picture2 rendered = render_stream2(contents, 1, 10);

  std::string expected_lines = "\nReading transformations.....Done.";
  for (int i = 0; i < 10; ++i) {
    expected_lines += "\n" + std::to_string(contents.leaves.size()) + " transformations applied.";
  }
  if (contents.header.filter > 0) expected_lines += "\nPostprocessing Image.";
  // A picture larger than the file's: its corner is written, the rest kept.
  expected_lines += "\n1350 pixels written to output file.\n";

  const std::string path = written_file(bytes, "format2_dispatch.qln");
  for (const bool from_file : {true, false}) {
    SCOPED_TRACE(from_file ? "decompress_image" : "decompress_buffer");
    TestPicture decoded(50, 31, 3);
    const WarningRecorder warnings;
    testing::internal::CaptureStdout();
    const bool done = from_file ? test::decompress_file(decoded.rows(), path.c_str())
                                : decompress_buffer(decoded.rows(), bytes.data(), bytes.size());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), expected_lines);
    ASSERT_TRUE(done);
    EXPECT_TRUE(warnings.shown().empty());
    for (int y = 0; y < 31; ++y) {
      for (int x = 0; x < 50; ++x) {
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
  EXPECT_EQ(zoomed.pixels(), render_stream2(contents, 2, 10).pixels);
}

TEST(Format2Dispatch, DamagedFilesAreRefusedAsTheFirstFormatsAre) {
  TestPicture original(45, 30);
  const std::vector<std::uint8_t> good = format2_stream(&original);
  std::vector<std::uint8_t> flipped = good;
  flipped[good.size() / 2] ^= 0x01;
  std::vector<std::uint8_t> version = good;
  version[8] = 1;
  const std::vector<std::uint8_t> cut(good.begin(), good.end() - 1);
  const struct {
    const char* name;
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
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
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
