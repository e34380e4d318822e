// Luma: the one rule by which qln's readers and the Python module make a colour pixel grey.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qln {

// Rec. 601 luma of 8-bit samples, 0.299 R + 0.587 G + 0.114 B, rounded
// (halves up).
inline std::uint8_t luma(int red, int green, int blue) {
  return static_cast<std::uint8_t>((299 * red + 587 * green + 114 * blue + 500) / 1000);
}

// One row of `width` pixels of `channels` samples each (1: grey, 2: grey and
// alpha, 3 or more: red, green, blue and the rest) of one byte, or of two with
// the high byte first, as grey levels: grey as it is, colour as its luma, 16-bit
// samples by their high byte; alpha and further samples are ignored.
inline void luma_row(const std::uint8_t* in, std::uint8_t* out, int width, int sample_bytes,
                     int channels) {
  const int step = channels * sample_bytes;
  for (int x = 0; x < width; ++x) {
    const std::uint8_t* pixel = in + static_cast<std::size_t>(x) * step;
    out[x] = channels >= 3 ? luma(pixel[0], pixel[sample_bytes], pixel[2 * sample_bytes]) : pixel[0];
  }
}

}  // namespace qln
