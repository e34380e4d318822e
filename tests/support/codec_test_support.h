// Helpers every codec suite shares: a grey picture held in memory and the warnings shown while a test runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "stream/warnings.h"
#include "view/pixel_rows.h"

namespace qln::test {

// A grey picture held row by row, byte x of row y = pixel (x, y). Its rows
// are handed out as the codec takes a host's picture, writable; they point
// into this object, so they are taken again after a copy or a move.
class TestPicture {
 public:
  TestPicture(int width, int height, std::uint8_t fill = 0)
      : width_(width), height_(height),
        pixels_(static_cast<std::size_t>(width) * height, fill) {}

  int width() const { return width_; }
  int height() const { return height_; }
  std::uint8_t& at(int x, int y) { return pixels_[index(x, y)]; }
  std::uint8_t at(int x, int y) const { return pixels_[index(x, y)]; }
  const std::vector<std::uint8_t>& pixels() const { return pixels_; }

  // Fills every pixel with a value that depends on its position.
  void fill_pattern() {
    for (int y = 0; y < height_; ++y) {
      for (int x = 0; x < width_; ++x) at(x, y) = static_cast<std::uint8_t>((x * 7 + y * 13) & 0xFF);
    }
  }

  PixelRows rows() {
    row_pointers_.clear();
    for (int y = 0; y < height_; ++y) row_pointers_.push_back(pixels_.data() + index(0, y));
    return PixelRows{width_, height_, row_pointers_.data()};
  }

 private:
  std::size_t index(int x, int y) const {
    return static_cast<std::size_t>(y) * static_cast<std::size_t>(width_) +
           static_cast<std::size_t>(x);
  }

  int width_;
  int height_;
  std::vector<std::uint8_t> pixels_;
  std::vector<std::uint8_t*> row_pointers_;
};

// Collects the warnings shown while it lives, as the statuses the codec
// reports (library/reasons.h words them).
class WarningRecorder {
 public:
  WarningRecorder() {
    statuses().clear();
    set_warning_sink(&record);
  }
  ~WarningRecorder() { set_warning_sink(nullptr); }
  WarningRecorder(const WarningRecorder&) = delete;
  WarningRecorder& operator=(const WarningRecorder&) = delete;
  const std::vector<Status>& shown() const { return statuses(); }
  // The codes of the warnings shown, in order.
  std::vector<StatusCode> codes() const {
    std::vector<StatusCode> codes;
    for (const Status& status : statuses()) codes.push_back(status.code);
    return codes;
  }

 private:
  static std::vector<Status>& statuses() {
    static std::vector<Status> all;
    return all;
  }
  static void record(const Status& status) { statuses().push_back(status); }
};

}  // namespace qln::test
