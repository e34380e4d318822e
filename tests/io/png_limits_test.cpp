// PngImage's limits: sizes judged on the header, picture data after the last row, quiet warnings.
#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "io/png_image.h"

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

TEST(PngLimits, AChunkLongerThanAnyTheReaderHoldsIsRefusedFromItsLength) {
  const std::string rows = chunk("IDAT", compressed(raw_rows(9, 6)));
  // A chunk's length and type, then a few bytes of the gigabyte it claims.
  const std::string claim = big_endian(0x6000000D) + "tEXtComment\0after";
  const std::string refusal =
      "the file is not a PNG picture or is damaged (a chunk of 1610612749 bytes, more than the "
      "1048576 a chunk may have)";
  for (const auto& [name, file] : std::vector<std::pair<const char*, std::string>>{
           {"before the picture data", grey_png(9, 6, claim + rows)},
           {"after the picture data", grey_png(9, 6, rows + claim)}}) {
    const Read result = read(file);
    EXPECT_EQ(result.image, nullptr) << name;
    EXPECT_EQ(result.fault, PngFault::kDamaged) << name;
    EXPECT_EQ(result.error, refusal) << name;
  }
  // A private chunk of exactly the largest length is read past.
  const Read largest = read(grey_png(9, 6, chunk("prIv", std::string(1 << 20, 'x')) + rows));
  ASSERT_NE(largest.image, nullptr) << largest.error;
  EXPECT_EQ(largest.image->pixels().rows[5][8], 8 + 16 * 5);
}

// The chunks of a PNG file, in order: (type, data).
std::vector<std::pair<std::string, std::string>> chunks_of(const std::string& file) {
  std::vector<std::pair<std::string, std::string>> chunks;
  for (std::size_t at = 8; at + 12 <= file.size();) {
    const auto* length_bytes = reinterpret_cast<const unsigned char*>(file.data() + at);
    const std::size_t length = (std::size_t{length_bytes[0]} << 24) | (length_bytes[1] << 16) |
                               (length_bytes[2] << 8) | length_bytes[3];
    chunks.emplace_back(file.substr(at + 4, 4), file.substr(at + 8, length));
    at += 12 + length;
  }
  return chunks;
}

// A picture of noise written by libpng, interlaced or not, and the same
// file with `extra` zero bytes after its rows in the compressed stream.
std::pair<std::string, std::string> noise_png(int width, int height, int interlace,
                                              std::size_t extra) {
  std::string file;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(
      png, &file,
      [](png_structp p, png_bytep data, png_size_t length) {
        static_cast<std::string*>(png_get_io_ptr(p))->append(reinterpret_cast<char*>(data), length);
      },
      nullptr);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, interlace,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  std::vector<std::vector<png_byte>> rows(height, std::vector<png_byte>(width * 3));
  std::uint32_t state = 12345;
  for (auto& row : rows) {
    for (auto& byte : row) byte = static_cast<png_byte>((state = state * 1103515245 + 12345) >> 24);
  }
  std::vector<png_bytep> pointers;
  for (auto& row : rows) pointers.push_back(row.data());
  png_set_rows(png, info, pointers.data());
  png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
  png_destroy_write_struct(&png, &info);

  std::string stream;
  std::string ihdr;
  for (const auto& [type, data] : chunks_of(file)) {
    if (type == "IDAT") stream += data;
    if (type == "IHDR") ihdr = data;
  }
  uLongf raw_length = static_cast<uLongf>(height) * (width * 3 + 1) * 2;
  std::string raw(raw_length, '\0');
  uncompress(reinterpret_cast<Bytef*>(&raw[0]), &raw_length,
             reinterpret_cast<const Bytef*>(stream.data()), static_cast<uLong>(stream.size()));
  raw.resize(raw_length);
  const std::string with_extra = std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) +
                                 chunk("IDAT", compressed(raw + std::string(extra, '\0'), 1)) +
                                 chunk("IEND", "");
  return {file, with_extra};
}

TEST(PngLimits, EveryRowOfEveryInterlacePassIsReadBeforeDataCountsAsExtra) {
  // Noise compresses to more than the little the reader allows after the
  // last row: a row counted too early would refuse these.
  for (const int interlace : {PNG_INTERLACE_NONE, PNG_INTERLACE_ADAM7}) {
    for (const auto& [width, height] : std::vector<std::pair<int, int>>{{97, 61}, {4, 300}, {1, 1}}) {
      const auto [file, with_extra] = noise_png(width, height, interlace, 8 << 20);
      const Read plain = read(file);
      EXPECT_NE(plain.image, nullptr) << width << " x " << height << " interlace " << interlace
                                      << ": " << plain.error;
      const Read extra = read(with_extra);
      EXPECT_EQ(extra.image, nullptr) << width << " x " << height << " interlace " << interlace;
      EXPECT_EQ(extra.fault, PngFault::kDamaged);
    }
  }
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
