// paint_picture: bands of rows copied into an 8-bit device-independent bitmap of 256 greys.
#include "app/paint_picture.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

namespace qln {
namespace {

// Rows drawn at once: a band of the widest picture stays near a megabyte.
constexpr int kBandRows = 256;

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

}  // namespace

void paint_picture(HDC dc, const ImageRows& picture, const RECT& area) {
  const int left = std::max<int>(0, area.left);
  const int top = std::max<int>(0, area.top);
  const int right = std::min<int>(picture.width, area.right);
  const int bottom = std::min<int>(picture.height, area.bottom);
  if (left >= right || top >= bottom) return;
  const int width = right - left;
  const std::size_t stride = (static_cast<std::size_t>(width) + 3) & ~std::size_t{3};

  std::vector<std::uint8_t> band;
  try {
    band.resize(stride * static_cast<std::size_t>(std::min(kBandRows, bottom - top)));
  } catch (const std::bad_alloc&) {
    return;  // the area stays as the window's background until the next paint
  }
  GreyBitmapInfo info;
  describe_grey_bitmap(&info);
  info.header.biWidth = width;
  for (int y = top; y < bottom; y += kBandRows) {
    const int rows = std::min(kBandRows, bottom - y);
    for (int row = 0; row < rows; ++row) {
      std::memcpy(band.data() + stride * static_cast<std::size_t>(row),
                  picture.rows[y + row] + left, static_cast<std::size_t>(width));
    }
    info.header.biHeight = -rows;  // top-down: the first bytes are the band's top row
    SetDIBitsToDevice(dc, left, y, static_cast<DWORD>(width), static_cast<DWORD>(rows), 0, 0, 0,
                      static_cast<UINT>(rows), band.data(),
                      reinterpret_cast<const BITMAPINFO*>(&info), DIB_RGB_COLORS);
  }
}

}  // namespace qln
