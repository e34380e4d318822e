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
  GrayPlane(int width, int height, std::uint8_t fill = 0)
      : width_(width), height_(height),
        pixels_(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), fill) {}

  int width() const { return width_; }
  int height() const { return height_; }

  std::uint8_t* line(int x) { return pixels_.data() + static_cast<std::size_t>(x) * height_; }
  const std::uint8_t* line(int x) const {
    return pixels_.data() + static_cast<std::size_t>(x) * height_;
  }
  // Pixel in column x, row y.
  std::uint8_t& at(int x, int y) { return line(x)[y]; }
  std::uint8_t at(int x, int y) const { return line(x)[y]; }

  void swap(GrayPlane& other) noexcept {
    std::swap(width_, other.width_);
    std::swap(height_, other.height_);
    pixels_.swap(other.pixels_);
  }

 private:
  int width_ = 0;
  int height_ = 0;
  std::vector<std::uint8_t> pixels_;
};

}  // namespace qln
