// Fuzz target: any byte string handed to the decoder as a .qln held in memory.
//
// The picture it decodes into takes the file's size from the header. The
// decoder's time grows with the picture, so most inputs are kept small (see
// worth_decoding), while larger headers, whose grids and depths differ, are
// still decoded now and then. Headers of more than kMaxPixels pixels are
// skipped (their refusal before any allocation has its own unit test). The
// input's length chooses whether the picture is the same size, larger or smaller than the
// file's, so the copy-out is exercised in all three cases. Every picture row
// is its own allocation, so a write past a row's end is caught at once.
// Beyond the sanitizers the target checks the decoder's promises: a refused
// file leaves the picture as it was, a larger picture keeps every pixel
// outside the part it shares with the file's picture, and the fast decode
// gives the reference decode's pixels and verdict.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "decoder/decompress_image.h"
#include "stream/bit_reader.h"
#include "stream/stream_format.h"
#include "tests/fuzz/codec_fuzzing.h"
#include "view/pixel_rows.h"

namespace {

constexpr long kMaxPixels = 600L * 600L;
// Pictures up to this size are always decoded.
constexpr long kSmallPixels = 16L * 16L;
constexpr std::uint8_t kUntouched = 0xA5;

void fail(const char* what) { qln::fuzzing::fail("decode_fuzzer", what); }

int at_least_one(int side) { return std::max(side, 1); }

// Whether to decode a picture of `pixels` pixels from this input: always when
// it is small, otherwise for about one input in pixels / kSmallPixels, as
// picked by a hash of the input, so that each input costs about as much as a
// small picture on average and the same input is always treated the same.
bool worth_decoding(long pixels, const std::uint8_t* data, std::size_t size) {
  if (pixels > kMaxPixels) return false;
  if (pixels <= kSmallPixels) return true;
  std::uint32_t hash = 2166136261u;  // FNV-1a
  for (std::size_t i = 0; i < size; ++i) hash = (hash ^ data[i]) * 16777619u;
  return hash % static_cast<std::uint32_t>((pixels + kSmallPixels - 1) / kSmallPixels) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qln::fuzzing::silence_codec();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qln::BitReader peek(data, size);
  peek.start_reading();
  const qln::StreamHeader header = qln::read_stream_header(peek);
  if (!worth_decoding(static_cast<long>(header.width) * header.height, data, size)) return 0;
  const int file_width = at_least_one(header.width);
  const int file_height = at_least_one(header.height);

  int width = file_width;
  int height = file_height;
  switch (size % 3) {
    case 1:  // larger than the file's picture
      width = file_width + 5;
      height = file_height + 3;
      break;
    case 2:  // smaller
      width = std::max(1, file_width / 2);
      height = std::max(1, file_height - 1);
      break;
    default:
      break;
  }

  std::vector<std::unique_ptr<std::uint8_t[]>> storage;
  std::vector<std::uint8_t*> rows;
  std::vector<std::uint8_t*> reference_rows;
  for (int y = 0; y < height; ++y) {
    for (auto* row_list : {&rows, &reference_rows}) {
      storage.emplace_back(new std::uint8_t[static_cast<std::size_t>(width)]);
      std::fill_n(storage.back().get(), width, kUntouched);
      row_list->push_back(storage.back().get());
    }
  }
  const qln::PixelRows picture{width, height, rows.data()};
  const qln::PixelRows reference{width, height, reference_rows.data()};

  const bool decoded = qln::decompress_buffer(picture, data, size);
  qln::DecodeControls reference_controls;
  reference_controls.method = qln::DecodeMethod::kReference;
  if (qln::decompress_buffer(reference, data, size, reference_controls) != decoded) {
    fail("the fast and the reference decode disagree on refusing the file");
  }
  for (int y = 0; y < height; ++y) {
    if (!std::equal(rows[y], rows[y] + width, reference_rows[y])) {
      fail("the fast decode's pixels differ from the reference decode's");
    }
  }

  // Pixels the decoder may have written: the part shared with the file's
  // picture, and nothing at all when it refused the file.
  const int shared_width = decoded ? std::min(width, header.width) : 0;
  const int shared_height = decoded ? std::min(height, header.height) : 0;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      if ((x >= shared_width || y >= shared_height) && rows[y][x] != kUntouched) {
        fail(decoded ? "a pixel outside the decoded part changed"
                     : "a refused file changed the picture");
      }
    }
  }
  return 0;
}
