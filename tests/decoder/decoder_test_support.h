// Helpers for the decoder suites: stream building and scratch files (pictures and warnings: codec_test_support.h).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "decoder/decompress_image.h"
#include "stream/bit_writer.h"
#include "stream/stream_format.h"
#include "stream/warnings.h"
#include "support/codec_test_support.h"
#include "view/pixel_rows.h"

namespace qln::test {

// The file's bytes read whole and decoded, as the program's Decompress
// decodes the file it is given.
inline bool decompress_file(const PixelRows& image, const char* path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                        std::istreambuf_iterator<char>());
  return decompress_buffer(image, bytes.data(), bytes.size());
}

constexpr int kFlatScale = 16;

// Writes a .qln stream field by field, in the order the reader expects them.
class StreamBuilder {
 public:
  explicit StreamBuilder(const StreamHeader& header) : writer_(&bytes_) {
    write_stream_header(writer_, header);
    bits_ = kHeaderBits;
  }
  StreamBuilder& split(bool yes) { return put(1, yes ? 1u : 0u); }
  // A 12-bit flat record.
  StreamBuilder& flat(int offset_code) { return put(5, kFlatScale).put(7, offset_code); }
  StreamBuilder& block(int scale_code, int offset_code, int orientation, std::uint32_t index,
                       int index_bits) {
    return put(5, scale_code).put(7, offset_code).put(3, orientation).put(index_bits, index);
  }
  StreamBuilder& put(int width, std::uint32_t value) {
    writer_.put_bits(width, value);
    bits_ += width;
    return *this;
  }
  long bits() const { return bits_; }
  std::vector<std::uint8_t> bytes() {
    writer_.flush_bits();
    return bytes_;
  }

 private:
  std::vector<std::uint8_t> bytes_;
  BitWriter writer_;
  long bits_ = 0;
};

inline StreamHeader make_header(int height, int width, int min_depth = 4, int max_depth = 6,
                                int domain_step = 1, int step_type = 0, int domain_type = 0) {
  StreamHeader header;
  header.min_depth = min_depth;
  header.max_depth = max_depth;
  header.domain_step = domain_step;
  header.step_type = step_type;
  header.domain_type = domain_type;
  header.height = height;
  header.width = width;
  return header;
}

// Walks the covering of the header's picture and each square's quadtree in
// stream order, writing split flags where the stream carries them. `split`
// (row, column, side, depth) decides the flagged nodes; `leaf` (builder, row,
// column, side, depth) writes the block record of each leaf.
template <class Split, class Leaf>
void write_quadtree(StreamBuilder& builder, const StreamHeader& header, int row, int column,
                    int side, int depth, Split& split, Leaf& leaf) {
  bool divided = depth < header.min_depth;
  if (!divided && depth < header.max_depth) {
    divided = split(row, column, side, depth);
    builder.split(divided);
  }
  if (!divided) {
    leaf(builder, row, column, side, depth);
    return;
  }
  const int half = side / 2;
  write_quadtree(builder, header, row, column, half, depth + 1, split, leaf);
  write_quadtree(builder, header, row + half, column, half, depth + 1, split, leaf);
  write_quadtree(builder, header, row, column + half, half, depth + 1, split, leaf);
  write_quadtree(builder, header, row + half, column + half, half, depth + 1, split, leaf);
}

template <class Split, class Leaf>
std::vector<std::uint8_t> write_stream(const StreamHeader& header, Split split, Leaf leaf) {
  StreamBuilder builder(header);
  cover_rectangle(0, 0, header.height, header.width, top_exponent(header.height, header.width),
                  [&](const CoverSquare& square) {
                    write_quadtree(builder, header, square.row, square.column, square.side,
                                   square.depth, split, leaf);
                  });
  return builder.bytes();
}

inline bool never_split(int, int, int, int) { return false; }

// A file in the test's temporary directory, removed afterwards.
class TempFile {
 public:
  explicit TempFile(const std::string& name) : path_(::testing::TempDir() + name) {}
  TempFile(const std::string& name, const std::vector<std::uint8_t>& bytes) : TempFile(name) {
    std::FILE* file = std::fopen(path_.c_str(), "wb");
    EXPECT_NE(file, nullptr) << path_;
    if (file == nullptr) return;
    if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
  }
  ~TempFile() { std::remove(path_.c_str()); }
  const char* path() const { return path_.c_str(); }

 private:
  std::string path_;
};

}  // namespace qln::test
