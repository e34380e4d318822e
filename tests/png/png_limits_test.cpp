// PngImage's limits: sizes judged on the header, picture data after the last row, quiet warnings.
#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "app/png_image.h"

namespace qln {
namespace {

std::string big_endian(std::uint32_t value) {
  return {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
          static_cast<char>(value >> 8), static_cast<char>(value)};
}

std::string chunk(const std::string& type, const std::string& data) {
  const std::string body = type + data;
  const auto crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()),
                         static_cast<uInt>(body.size()));
  return big_endian(static_cast<std::uint32_t>(data.size())) + body +
         big_endian(static_cast<std::uint32_t>(crc));
}

std::string compressed(const std::string& raw, int level = 9) {
  uLongf length = compressBound(static_cast<uLong>(raw.size()));
  std::string out(length, '\0');
  compress2(reinterpret_cast<Bytef*>(&out[0]), &length,
            reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size()), level);
  out.resize(length);
  return out;
}

// An 8-bit grey PNG file claiming width x height, with the given chunks
// between the header and IEND.
std::string grey_png(std::uint32_t width, std::uint32_t height, const std::string& chunks) {
  const std::string header = big_endian(width) + big_endian(height) + std::string("\x08\0\0\0\0", 5);
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", header) + chunks +
         chunk("IEND", "");
}

// The filtered rows of a width x height grey picture whose pixel (x, y) is x + 16 y.
std::string raw_rows(int width, int height) {
  std::string raw;
  for (int y = 0; y < height; ++y) {
    raw += '\0';
    for (int x = 0; x < width; ++x) raw += static_cast<char>(x + 16 * y);
  }
  return raw;
}

struct Read {
  std::unique_ptr<PngImage> image;
  std::string error;
  PngFault fault = PngFault::kNone;
};

Read read(const std::string& file, const PngLimits& limits = PngLimits()) {
  Read result;
  result.image = PngImage::read_from_memory(reinterpret_cast<const std::uint8_t*>(file.data()),
                                            file.size(), limits, &result.error, &result.fault);
  return result;
}

TEST(PngLimits, SizesAreJudgedOnTheHeaderWithTheSizeAndTheLimitInTheReason) {
  // Picture data for one row of 1000 pixels: a larger picture that passed the
  // limits ends in a read error, not a size refusal.
  const std::string data = chunk("IDAT", compressed(std::string(1001, '\0')));
  PngLimits small;
  small.max_pixels = 1000;
  struct Case {
    const char* name;
    std::uint32_t width, height;
    const PngLimits& limits;
    PngFault fault;
    std::string reason;
  };
  const PngLimits defaults;
  const std::vector<Case> cases = {
      {"huge", 60000, 60000, defaults, PngFault::kTooLarge,
       "the picture is 60000 x 60000 pixels; a picture may have at most 256000000 pixels"},
      {"a side over the library's limit", 2147483647, 1, defaults, PngFault::kTooLarge,
       "the picture is 2147483647 x 1 pixels; a picture may have at most 256000000 pixels"},
      {"one pixel over", 16001, 16000, defaults, PngFault::kTooLarge,
       "the picture is 16001 x 16000 pixels; a picture may have at most 256000000 pixels"},
      {"at the limit", 16000, 16000, defaults, PngFault::kDamaged, ""},
      {"a smaller limit", 1001, 1, small, PngFault::kTooLarge,
       "the picture is 1001 x 1 pixels; a picture may have at most 1000 pixels"},
      {"the smaller limit reached", 1000, 1, small, PngFault::kNone, ""},
  };
  for (const Case& c : cases) {
    const std::string file = grey_png(c.width, c.height, data);
    const Read result = read(file, c.limits);
    EXPECT_EQ(result.fault, c.fault) << c.name << ": " << result.error;
    EXPECT_EQ(result.image != nullptr, c.fault == PngFault::kNone) << c.name;
    if (c.fault == PngFault::kTooLarge) {
      EXPECT_EQ(result.error, c.reason) << c.name;
    }
  }
}

TEST(PngLimits, TheCallersJudgementComesFirstAndSeesTheClaimedSize) {
  const std::string data = chunk("IDAT", compressed(raw_rows(40, 3)));
  std::vector<std::pair<int, int>> asked;
  PngLimits limits;
  limits.refuse_size = [&asked](int width, int height) {
    asked.emplace_back(width, height);
    return width > 40 ? "wider than 40: " + std::to_string(width) : std::string();
  };
  EXPECT_EQ(read(grey_png(60000, 60000, data), limits).error, "wider than 40: 60000");
  EXPECT_EQ(read(grey_png(2147483647, 2147483647, data), limits).error, "wider than 40: 2147483647");
  const Read accepted = read(grey_png(40, 3, data), limits);
  ASSERT_NE(accepted.image, nullptr) << accepted.error;
  EXPECT_EQ(accepted.image->pixels().rows[2][39], 39 + 32);
  EXPECT_EQ(asked, (std::vector<std::pair<int, int>>{
                       {60000, 60000}, {2147483647, 2147483647}, {40, 3}}));
}

TEST(PngLimits, PictureDataAfterTheLastRowIsRefusedUnlessItEndsTheStream) {
  const std::string rows = raw_rows(8, 8);
  // The stream of the rows split so that its last bytes (the end of the
  // compressed data and its checksum) come in a chunk of their own, as some
  // writers do: that is no extra data.
  const std::string stream = compressed(rows);
  const std::string split = chunk("IDAT", stream.substr(0, stream.size() - 6)) +
                            chunk("IDAT", stream.substr(stream.size() - 6));
  const Read whole = read(grey_png(8, 8, split));
  ASSERT_NE(whole.image, nullptr) << whole.error;
  EXPECT_EQ(whole.image->pixels().rows[7][7], 7 + 16 * 7);

  // The same rows followed by 16 MB of zeros in the same stream.
  const std::string bomb = chunk("IDAT", compressed(rows + std::string(16 << 20, '\0'), 1));
  const Read refused = read(grey_png(8, 8, bomb));
  EXPECT_EQ(refused.image, nullptr);
  EXPECT_EQ(refused.fault, PngFault::kDamaged);
  EXPECT_EQ(refused.error,
            "the file is not a PNG picture or is damaged (too much picture data after the last row)");
}

TEST(PngLimits, TheLibrarysWarningsAreKeptAndNotPrinted) {
  std::string text = chunk("tEXt", std::string("Title\0damaged", 13));
  text[text.size() - 1] ^= 0x55;  // an ancillary chunk's CRC: a warning, the chunk dropped
  const std::string file = grey_png(8, 2, text + chunk("IDAT", compressed(raw_rows(8, 2))));
  testing::internal::CaptureStderr();
  const Read result = read(file);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_NE(result.image, nullptr) << result.error;
  ASSERT_EQ(result.image->warnings().size(), 1u);
  EXPECT_EQ(result.image->warnings()[0], "tEXt: CRC error");
}

TEST(PngLimits, AFileThatCannotBeOpenedSaysSo) {
  std::string error;
  PngFault fault = PngFault::kNone;
  EXPECT_EQ(PngImage::load("/no/such/file.png", PngLimits(), &error, &fault), nullptr);
  EXPECT_EQ(fault, PngFault::kCannotOpen);
  EXPECT_EQ(error, "No such file or directory");
}

}  // namespace
}  // namespace qln
