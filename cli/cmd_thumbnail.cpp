// qln thumbnail IN.qln OUT.png [--size N]: the picture of a .qln file made
// small for a file manager: its longer side N pixels (never enlarged), the
// aspect kept, each thumbnail pixel the mean of the picture's pixels under it.
// The picture is decoded reduced by the largest factor (8, 4 or 2) that
// leaves it at least twice the thumbnail's size each way, and that reduced
// picture is shrunk by area to the exact size, each of its pixels counted for
// the pixels it stands for: close to the full decode shrunk, at a smaller
// cost. The margin of two, as Pillow's thumbnails keep, is what keeps it
// close: shrinking through a grid just above the thumbnail's size loses up to
// 10 dB against the full decode shrunk at once, even from the full decode.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "commands.h"
#include "io/png_image.h"
#include "messages.h"
#include "qln_input.h"
#include "quilloran/quilloran.h"

namespace qln::cli {
namespace {

// The thumbnail's side for a picture side, the longer side becoming `size`.
int thumbnail_side(int side, int longer, int size) {
  if (longer <= size) return side;
  return std::max(1, static_cast<int>((static_cast<long long>(side) * size + longer / 2) / longer));
}

// Shrinks by area: every output pixel is the rounded mean of the pixels of
// the full picture (full_width x full_height) whose centres fall in it, each
// counting once. The picture given may be decoded reduced by `factor`: each
// of its pixels then stands for the factor x factor pixels of the full
// picture it covers, so that the thumbnail differs from the full decode's
// only as much as the reduced decode does.
void shrink_by_area(const quilloran::GreyPicture& picture, int full_width, int full_height,
                    int factor, const PixelRows& out) {
  const int w = full_width, h = full_height;
  std::vector<std::uint32_t> sums(static_cast<std::size_t>(out.width) * out.height, 0);
  std::vector<std::uint32_t> counts(sums.size(), 0);
  std::vector<std::size_t> column_of(static_cast<std::size_t>(w));
  for (int x = 0; x < w; ++x) {
    column_of[x] = static_cast<std::size_t>(static_cast<long long>(x) * out.width / w);
  }
  for (int y = 0; y < h; ++y) {
    const int ty = static_cast<int>(static_cast<long long>(y) * out.height / h);
    const std::uint8_t* row =
        picture.pixels.data() + static_cast<std::size_t>(y / factor) * picture.width;
    std::uint32_t* sum_row = sums.data() + static_cast<std::size_t>(ty) * out.width;
    std::uint32_t* count_row = counts.data() + static_cast<std::size_t>(ty) * out.width;
    for (int x = 0; x < w; ++x) {
      sum_row[column_of[x]] += row[x / factor];
      ++count_row[column_of[x]];
    }
  }
  for (int y = 0; y < out.height; ++y) {
    for (int x = 0; x < out.width; ++x) {
      const std::size_t at = static_cast<std::size_t>(y) * out.width + x;
      out.rows[y][x] = static_cast<std::uint8_t>((sums[at] + counts[at] / 2) / counts[at]);
    }
  }
}

// The largest reduction whose picture is still at least twice width x height.
int reduction_for(const quilloran::Header& header, int width, int height) {
  for (int reduce : {8, 4, 2}) {
    if ((header.width + reduce - 1) / reduce >= 2 * width &&
        (header.height + reduce - 1) / reduce >= 2 * height) {
      return reduce;
    }
  }
  return 1;
}

}  // namespace

int run_thumbnail(const ThumbnailOptions& options) {
  const std::string input_name = shown_input(options.input);
  const std::string output_name = shown_output(options.output);
  if (options.size < 1 || options.size > quilloran::kMaxPictureSide) {
    return fail("cannot make a thumbnail of", input_name, "--size may be 1 to 4095");
  }
  QlnInput input;
  std::string reason;
  const QlnRead read = read_qln_input(options.input, &input, &reason);
  if (read != QlnRead::kRead) return fail(read_failure(read), input_name, reason);
  const int longer = std::max(input.header.width, input.header.height);
  const int width = thumbnail_side(input.header.width, longer, options.size);
  const int height = thumbnail_side(input.header.height, longer, options.size);
  quilloran::DecodeOptions decoding;
  decoding.reduce = reduction_for(input.header, width, height);
  const quilloran::DecodeResult decoded =
      quilloran::decode(input.bytes.data(), input.bytes.size(), decoding);
  if (!decoded.ok()) return fail("cannot decode", input_name, decoded.error.message);
  const std::unique_ptr<PngImage> thumbnail = PngImage::create_grey(width, height);
  if (!thumbnail) return fail("cannot make a thumbnail of", input_name, "not enough memory");
  shrink_by_area(decoded.picture, input.header.width, input.header.height, decoding.reduce,
                 thumbnail->pixels());
  if (!thumbnail->save(options.output.c_str(), &reason)) {
    return fail("cannot write", output_name, reason);
  }
  return 0;
}

}  // namespace qln::cli
