// paint_picture: draws the visible part of a grey picture, scaled, into a device context.
#pragma once

#include <windows.h>

#include "view/pixel_rows.h"

namespace qln {

// A scale of num / den screen pixels per picture pixel.
struct ViewScale {
  long long num = 1;
  long long den = 1;
};

// Draws the part of `picture`, shown at `scale` with its point (left, top) of
// the scaled picture at the context's origin, that falls in width x height:
// screen pixel (X, Y) shows picture pixel ((X + left) * den / num,
// (Y + top) * den / num), rounded down (nearest pixel). Only that part is
// sampled, so the cost follows the window, not the picture.
void paint_picture(HDC dc, const PixelRows& picture, ViewScale scale, int left, int top, int width,
                   int height);

}  // namespace qln
