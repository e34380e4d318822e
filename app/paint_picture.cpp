// paint_picture: the visible part sampled into an 8-bit device-independent bitmap of 256 greys.
#include "app/paint_picture.h"

#include <algorithm>
#include <cstdint>
#include <new>
#include <vector>

namespace qln {
namespace {

// An 8-bit bitmap header whose colour table holds the 256 greys, so that a
// byte's value is its grey level.
struct GreyBitmapInfo {
  BITMAPINFOHEADER header;
  RGBQUAD colors[256];
};

void describe_grey_bitmap(GreyBitmapInfo* info) {
  *info = {};
  info->header.biSize = sizeof info->header;
  info->header.biPlanes = 1;
  info->header.biBitCount = 8;
  info->header.biCompression = BI_RGB;
  info->header.biClrUsed = 256;
  for (int level = 0; level < 256; ++level) {
    const auto grey = static_cast<BYTE>(level);
    info->colors[level] = RGBQUAD{grey, grey, grey, 0};
  }
}

// The scaled picture's extent along one side.
long long scaled_extent(int side, ViewScale scale) {
  return (static_cast<long long>(side) * scale.num + scale.den - 1) / scale.den;
}

}  // namespace

void paint_picture(HDC dc, const PixelRows& picture, ViewScale scale, int left, int top, int width,
                   int height) {
  const int shown_width =
      static_cast<int>(std::min<long long>(width, scaled_extent(picture.width, scale) - left));
  const int shown_height =
      static_cast<int>(std::min<long long>(height, scaled_extent(picture.height, scale) - top));
  if (shown_width <= 0 || shown_height <= 0) return;
  const std::size_t stride = (static_cast<std::size_t>(shown_width) + 3) & ~std::size_t{3};

  std::vector<std::uint8_t> bitmap;
  std::vector<int> columns;
  try {
    bitmap.resize(stride * static_cast<std::size_t>(shown_height));
    columns.resize(static_cast<std::size_t>(shown_width));
  } catch (const std::bad_alloc&) {
    return;  // the area stays as the window's background until the next paint
  }
  for (int x = 0; x < shown_width; ++x) {
    columns[x] = static_cast<int>(
        std::min<long long>(picture.width - 1, (x + left) * scale.den / scale.num));
  }
  for (int y = 0; y < shown_height; ++y) {
    const long long source_y =
        std::min<long long>(picture.height - 1, (y + top) * scale.den / scale.num);
    const std::uint8_t* source = picture.rows[source_y];
    std::uint8_t* out = bitmap.data() + stride * static_cast<std::size_t>(y);
    for (int x = 0; x < shown_width; ++x) out[x] = source[columns[x]];
  }
  GreyBitmapInfo info;
  describe_grey_bitmap(&info);
  info.header.biWidth = shown_width;
  info.header.biHeight = -shown_height;  // top-down: the first bytes are the top row
  SetDIBitsToDevice(dc, 0, 0, static_cast<DWORD>(shown_width), static_cast<DWORD>(shown_height),
                    0, 0, 0, static_cast<UINT>(shown_height), bitmap.data(),
                    reinterpret_cast<const BITMAPINFO*>(&info), DIB_RGB_COLORS);
}

}  // namespace qln
