// GrayPlane: a byte picture held column by column (line x = picture column x,
// element y of a line = row y), all lines in one block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace qln {

class GrayPlane {
 public:
  GrayPlane() = default;
  // May throw std::bad_alloc; callers turn that into their own message.
  // Lines follow one another height bytes apart, or `stride` bytes (at
  // least height) when given.
  GrayPlane(int width, int height, std::uint8_t fill = 0, int stride = 0)
      : width_(width),
        height_(height),
        stride_(stride > height ? stride : height),
        pixels_(static_cast<std::size_t>(width) * static_cast<std::size_t>(stride_), fill) {}

  // A distance between lines for planes whose lines are read many at a time
  // (a domain's): a height that is a multiple of 128 bytes puts every line's
  // start in the same few sets of a processor's first-level cache, which then
  // holds only a few of them; one more cache line apart spreads them over all.
  static int spread_stride(int height) {
    return height >= kSpreadFrom && height % kSpreadPeriod == 0 ? height + kSpreadStep : height;
  }

  int width() const { return width_; }
  int height() const { return height_; }

  std::uint8_t* line(int x) { return pixels_.data() + static_cast<std::size_t>(x) * stride_; }
  const std::uint8_t* line(int x) const {
    return pixels_.data() + static_cast<std::size_t>(x) * stride_;
  }
  // Pixel in column x, row y.
  std::uint8_t& at(int x, int y) { return line(x)[y]; }
  std::uint8_t at(int x, int y) const { return line(x)[y]; }

  void swap(GrayPlane& other) noexcept {
    std::swap(width_, other.width_);
    std::swap(height_, other.height_);
    std::swap(stride_, other.stride_);
    pixels_.swap(other.pixels_);
  }

 private:
  static constexpr int kSpreadFrom = 256;
  static constexpr int kSpreadPeriod = 128;
  static constexpr int kSpreadStep = 64;

  int width_ = 0;
  int height_ = 0;
  int stride_ = 0;
  std::vector<std::uint8_t> pixels_;
};

}  // namespace qln
