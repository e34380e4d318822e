// PngImage: formats kept on a round trip, sub-byte expansion, failed loads and saves.
#include "io/png_image.h"

#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "io/output_file.h"
#include "io/picture_file.h"

namespace qln {
namespace {

namespace fs = std::filesystem;

// A picture as written to or read from a PNG file: packed rows as libpng has them.
struct RawPng {
  // make_picture fills this struct by position as {width, height, depth, color_type, interlace,
  // {}}, so the order of the members matters as much as their names.
  int width = 0, height = 0, depth = 8, color_type = PNG_COLOR_TYPE_GRAY;
  int interlace = PNG_INTERLACE_NONE;
  // One vector per row, each as long as libpng's row size for the format. Writing hands over bare
  // pointers, so a row that is too short would be read past its end.
  std::vector<std::vector<png_byte>> rows;
};

// Writes with libpng directly, so the input files do not depend on the class under test. It
// returns void because ASSERT_NE needs that; a failed assertion leaves this function but not the
// test that called it.
void write_raw_png(const std::string& path, const RawPng& picture) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_init_io(png, file);
  png_set_IHDR(png, info, picture.width, picture.height, picture.depth, picture.color_type,
               picture.interlace, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  std::vector<png_color> palette(16);
  // Sixteen distinct colours; entry 3, for instance, is (48, 252, 3).
  for (int i = 0; i < 16; ++i) palette[i] = {png_byte(i * 16), png_byte(255 - i), png_byte(i)};
  if (picture.color_type == PNG_COLOR_TYPE_PALETTE) {
    // A palette may not have more entries than the depth can index: 2 at depth 1, 4 at depth 2, 16
    // at depth 4. At depth 8 the count stays at 16, which is why make_picture masks its indexes
    // there.
    png_set_PLTE(png, info, palette.data(), std::min(16, 1 << picture.depth));
  }
  std::vector<png_bytep> rows;
  // libpng takes non-const row pointers even for writing. They point into picture.rows, which must
  // stay unchanged until png_write_png has run.
  for (const auto& row : picture.rows) rows.push_back(const_cast<png_bytep>(row.data()));
  png_set_rows(png, info, rows.data());
  png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
  png_destroy_write_struct(&png, &info);
  std::fclose(file);
}

// Reads with libpng directly, so that matching mistakes in PngImage's load and save cannot cancel
// out. EXPECT_NE is used because ASSERT_NE cannot return a value; on a failed open the caller gets
// an empty picture with no rows.
RawPng read_raw_png(const std::string& path) {
  RawPng picture;
  std::FILE* file = std::fopen(path.c_str(), "rb");
  EXPECT_NE(file, nullptr);
  if (file == nullptr) return picture;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_init_io(png, file);
  // The identity transform leaves samples packed as in the file, so a depth of 1, 2 or 4 is
  // reported as such and not widened to 8.
  png_read_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
  picture.width = static_cast<int>(png_get_image_width(png, info));
  picture.height = static_cast<int>(png_get_image_height(png, info));
  picture.depth = png_get_bit_depth(png, info);
  picture.color_type = png_get_color_type(png, info);
  picture.interlace = png_get_interlace_type(png, info);
  const std::size_t row_bytes = png_get_rowbytes(png, info);
  png_bytepp rows = png_get_rows(png, info);
  // The rows belong to libpng and are freed with the read structures below, so they are copied
  // first.
  for (int y = 0; y < picture.height; ++y) picture.rows.emplace_back(rows[y], rows[y] + row_bytes);
  png_destroy_read_struct(&png, &info, nullptr);
  std::fclose(file);
  return picture;
}

// Deterministic packed rows for a picture of the given format.
RawPng make_picture(int width, int height, int depth, int color_type, int interlace) {
  RawPng picture{width, height, depth, color_type, interlace, {}};
  // Palette pictures count as one channel, since a pixel is a single index. RGB with alpha is not
  // handled and would be sized as one channel.
  const int channels = color_type == PNG_COLOR_TYPE_RGB ? 3 : color_type == PNG_COLOR_TYPE_GRAY_ALPHA ? 2 : 1;
  // Rounds the row's bits up to whole bytes: 13 grey pixels at depth 2 are 26 bits, (26 + 7) / 8 =
  // 4 bytes; 37 RGB pixels at depth 16 are 222 bytes.
  const std::size_t row_bytes = (static_cast<std::size_t>(width) * channels * depth + 7) / 8;
  for (int y = 0; y < height; ++y) {
    std::vector<png_byte> row(row_bytes);
    // The i * y term makes rows differ by more than a constant, so swapped or shifted rows show
    // up. Byte 2 of row 1 is 74 + 11 + 2 = 87.
    for (std::size_t i = 0; i < row_bytes; ++i) row[i] = png_byte((i * 37 + y * 11 + i * y) & 0xFF);
    // Below depth 8 any bit pattern is a valid index, because the palette written then has an
    // entry for each value.
    if (color_type == PNG_COLOR_TYPE_PALETTE && depth == 8) {
      for (auto& b : row) b &= 0x0F;  // stay inside the 16-entry palette
    }
    picture.rows.push_back(row);
  }
  return picture;
}

// The bytes of a whole file.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Gives each test an empty folder of its own, named after the test, and removes it afterwards.
// AFailedSaveLeavesTheTargetAndNoTemporaryFile relies on this when it lists the whole folder.
class PngImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("png_image_test_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
            "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what a run that ended before TearDown may have left under the same name.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  fs::path dir_;
};

// Covers depths of 8 and 16, where a row in memory has the same bytes as a row in the file, so
// rows can be compared with memcmp. Each case is checked after loading from disk, after reading
// from memory and after saving.
TEST_F(PngImageTest, RoundTripKeepsFormatAndBytes) {
  struct Case {
    const char* name;
    int depth, color_type, interlace;
  };
  const std::vector<Case> cases = {
      {"grey 8", 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE},
      {"grey 8 interlaced", 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_ADAM7},
      {"grey 16", 16, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE},
      {"RGB 8", 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE},
      {"RGB 16 interlaced", 16, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_ADAM7},
      {"grey with alpha 8", 8, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_INTERLACE_NONE},
      {"palette 8", 8, PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_NONE},
  };
  for (const Case& c : cases) {
    // Neither 37 nor 23 is a multiple of 8, so the interlaced cases also have incomplete 8 x 8
    // blocks at the right and bottom edges.
    const RawPng original = make_picture(37, 23, c.depth, c.color_type, c.interlace);
    write_raw_png(path("in.png"), original);
    std::string error;
    auto image = PngImage::load(path("in.png").c_str(), &error);
    ASSERT_NE(image, nullptr) << c.name << ": " << error;
    EXPECT_EQ(image->width(), 37) << c.name;
    EXPECT_EQ(image->height(), 23) << c.name;
    const PixelRows pixels = image->pixels();
    for (int y = 0; y < 23; ++y) {
      ASSERT_EQ(0, std::memcmp(pixels.rows[y], original.rows[y].data(), original.rows[y].size()))
          << c.name << " row " << y;
    }
    // The same bytes held in memory read the same.
    std::ifstream in(path("in.png"), std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto from_memory = PngImage::read_from_memory(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                                  bytes.size(), PngLimits(), &error);
    ASSERT_NE(from_memory, nullptr) << c.name << ": " << error;
    EXPECT_EQ(from_memory->bit_depth(), c.depth) << c.name;
    EXPECT_EQ(from_memory->color_type(), c.color_type) << c.name;
    for (int y = 0; y < 23; ++y) {
      ASSERT_EQ(0, std::memcmp(from_memory->pixels().rows[y], original.rows[y].data(),
                               original.rows[y].size()))
          << c.name << " from memory, row " << y;
    }
    ASSERT_TRUE(image->save(path("out.png").c_str(), &error)) << c.name << ": " << error;
    const RawPng saved = read_raw_png(path("out.png"));
    EXPECT_EQ(saved.depth, c.depth) << c.name;
    EXPECT_EQ(saved.color_type, c.color_type) << c.name;
    EXPECT_EQ(saved.interlace, c.interlace) << c.name;
    // Compares the number of rows and their lengths as well as the bytes.
    EXPECT_EQ(saved.rows, original.rows) << c.name;
  }
}

TEST_F(PngImageTest, SubBytePicturesAreExpandedToOneBytePerPixelAndSavedBack) {
  struct Case {
    int depth, color_type, interlace;
  };
  for (const Case& c : std::vector<Case>{{1, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE},
                                         {2, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE},
                                         {4, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE},
                                         {1, PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_NONE},
                                         {2, PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_NONE},
                                         {4, PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_NONE},
                                         {1, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_ADAM7},
                                         {4, PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_ADAM7}}) {
    const int width = 13;  // not a whole number of bytes at any sub-byte depth
    const RawPng original = make_picture(width, 5, c.depth, c.color_type, c.interlace);
    write_raw_png(path("in.png"), original);
    auto image = PngImage::load(path("in.png").c_str());
    ASSERT_NE(image, nullptr) << "depth " << c.depth;
    const int max_value = (1 << c.depth) - 1;
    // Grey levels are stretched to 0..255: the factor is 255, 85 or 17 for depths 1, 2 and 4, each
    // an exact division, so level 2 at depth 2 becomes 170. Palette indexes must keep their value,
    // hence 1.
    const int scale = c.color_type == PNG_COLOR_TYPE_GRAY ? 255 / max_value : 1;
    const PixelRows pixels = image->pixels();
    for (int y = 0; y < 5; ++y) {
      for (int x = 0; x < width; ++x) {
        const int per_byte = 8 / c.depth;
        // The leftmost pixel sits in the highest bits. At depth 2, pixel 5 is the second of byte
        // 1, so the shift is 8 - 2 * 2 = 4.
        const int shift = 8 - c.depth * (x % per_byte + 1);
        const int packed = (original.rows[y][x / per_byte] >> shift) & max_value;
        ASSERT_EQ(pixels.rows[y][x], packed * scale)
            << "depth " << c.depth << " type " << c.color_type << " pixel " << x << "," << y;
      }
    }
    ASSERT_TRUE(image->save(path("out.png").c_str()));
    const RawPng saved = read_raw_png(path("out.png"));
    EXPECT_EQ(saved.depth, c.depth);
    EXPECT_EQ(saved.color_type, c.color_type);
    EXPECT_EQ(saved.interlace, c.interlace);
    for (int y = 0; y < 5; ++y) {
      // Padding bits at the end of a row carry nothing; compare the pixels.
      const std::size_t used_bits = static_cast<std::size_t>(width) * c.depth;
      // Bits are counted from the high end: bit 9 is mask 0x40 of byte 1. At depth 2, 26 of the 32
      // bits are compared.
      for (std::size_t bit = 0; bit < used_bits; ++bit) {
        const int mask = 0x80 >> (bit % 8);
        ASSERT_EQ(saved.rows[y][bit / 8] & mask, original.rows[y][bit / 8] & mask);
      }
    }
  }
}

TEST_F(PngImageTest, FilesThatAreNotWholePngPicturesAreRefused) {
  const RawPng good = make_picture(64, 64, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE);
  write_raw_png(path("good.png"), good);
  std::ifstream in(path("good.png"), std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The damaged file keeps its length. Its 40 overwritten bytes start at 60, past the signature
  // and IHDR (33 bytes) and the next chunk's length and type (8), so the header still reads well
  // and the failure has to come from later data.
  const std::vector<std::pair<const char*, std::string>> files = {
      {"empty", ""},
      {"text", "this is not a picture"},
      {"truncated", bytes.substr(0, bytes.size() / 2)},
      {"damaged data", bytes.substr(0, 60) + std::string(40, '\x55') + bytes.substr(100)},
  };
  for (const auto& [name, content] : files) {
    // The temporary stream is closed at the end of this statement, so the content is on disk
    // before load opens it.
    std::ofstream(path("bad.png"), std::ios::binary) << content;
    std::string error;
    EXPECT_EQ(PngImage::load(path("bad.png").c_str(), &error), nullptr) << name;
    EXPECT_FALSE(error.empty()) << name;
  }
  std::string error;
  EXPECT_EQ(PngImage::load(path("missing.png").c_str(), &error), nullptr);
  EXPECT_EQ(error, "No such file or directory");
}

TEST_F(PngImageTest, AFailedSaveLeavesTheTargetAndNoTemporaryFile) {
  auto image = PngImage::create_grey(8, 4);
  ASSERT_NE(image, nullptr);
  fs::create_directories(path("target.png"));  // a folder cannot be replaced by a file
  // A file inside keeps the folder from being removed or replaced as an empty one.
  std::ofstream(path("target.png/keep"), std::ios::binary) << "old";
  EXPECT_FALSE(image->save(path("target.png").c_str()));
  EXPECT_TRUE(fs::is_directory(path("target.png")));
  EXPECT_FALSE(image->save(path("no-such-folder/x.png").c_str()));
  std::vector<std::string> left;
  // Listed after both failed saves and not recursively, so a temporary file left beside the target
  // by either would appear here.
  for (const auto& entry : fs::directory_iterator(dir_)) left.push_back(entry.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"target.png"});
}

TEST_F(PngImageTest, SaveReplacesAnExistingFileWhole) {
  std::ofstream(path("old.png"), std::ios::binary) << std::string(100000, 'x');
  auto image = PngImage::create_grey(3, 2);
  ASSERT_NE(image, nullptr);
  // pixels() gives a view onto the image's own rows, so a value written through it is what save
  // writes.
  image->pixels().rows[1][2] = 200;
  ASSERT_TRUE(image->save(path("old.png").c_str()));
  const RawPng saved = read_raw_png(path("old.png"));
  EXPECT_EQ(saved.depth, 8);
  EXPECT_EQ(saved.color_type, PNG_COLOR_TYPE_GRAY);
  EXPECT_EQ(saved.rows, (std::vector<std::vector<png_byte>>{{0, 0, 0}, {0, 0, 200}}));
}

TEST_F(PngImageTest, NewGreyPicturesWriteTheSamePngAndPgmWhicheverWayTheirRowsAreKept) {
  // More than a megabyte, so that rows kept in blocks take several, and a
  // width that no block size divides.
  constexpr int kWidth = 1201;
  constexpr int kHeight = 1003;
  std::vector<std::string> pngs, pgms;
  // Fills one picture per storage kind with the same values, then compares the resulting files
  // byte for byte.
  for (const auto storage : {PngImage::RowStorage::kBlocks, PngImage::RowStorage::kOneBlock}) {
    auto image = PngImage::create_grey(kWidth, kHeight, storage);
    ASSERT_NE(image, nullptr);
    const PixelRows rows = image->pixels();
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        // A new picture must start at zero; each pixel is checked before it is overwritten.
        ASSERT_EQ(rows.rows[y][x], 0) << "row " << y << ", column " << x;
        rows.rows[y][x] = static_cast<std::uint8_t>((x * 7 + y * 13) % 251);
      }
    }
    const std::string name = storage == PngImage::RowStorage::kBlocks ? "blocks" : "one";
    ASSERT_TRUE(image->save(path(name + ".png").c_str()));
    OutputFile output;
    std::string reason;
    ASSERT_TRUE(output.open(path(name + ".pgm").c_str(), &reason)) << reason;
    // The file is read back while output is still in scope, so write_pgm must have completed it by
    // the time it returns.
    ASSERT_TRUE(write_pgm(rows, output, &reason)) << reason;
    pngs.push_back(read_file(path(name + ".png")));
    pgms.push_back(read_file(path(name + ".pgm")));
  }
  EXPECT_EQ(pngs[0], pngs[1]);
  // Once both are known to be equal, checking the contents of pgms[1] is enough for the two.
  ASSERT_EQ(pgms[0], pgms[1]);
  const std::string header = "P5\n1201 1003\n255\n";
  // 17 header bytes and 1201 * 1003 pixels make 1204620. This has to hold before the pixels below
  // are indexed.
  ASSERT_EQ(pgms[1].size(), header.size() + std::size_t{kWidth} * kHeight);
  EXPECT_EQ(pgms[1].substr(0, header.size()), header);
  for (int y : {0, 1, 500, kHeight - 1}) {
    for (int x : {0, 1, 600, kWidth - 1}) {
      // Pixel (600, 500) is at 17 + 1201 * 500 + 600 = 601117 and holds 10700 % 251 = 158. The
      // cast matters where char is signed, as values above 127 would otherwise compare as
      // negative.
      EXPECT_EQ(static_cast<std::uint8_t>(pgms[1][header.size() + std::size_t{kWidth} * y + x]),
                (x * 7 + y * 13) % 251)
          << "row " << y << ", column " << x;
    }
  }
}

}  // namespace
}  // namespace qln
