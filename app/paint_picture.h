// paint_picture: draws part of the held picture into a device context, one grey pixel per byte.
#pragma once

#include <windows.h>

#include "io/image_rows.h"

namespace qln {

// Draws the pixels of `picture` that fall inside `area` (client coordinates,
// the picture at the top-left), pixel (x, y) in the grey of byte x of row y.
// Only the area is drawn, a band of rows at a time, so that the cost follows
// what needs repainting rather than the picture's size.
void paint_picture(HDC dc, const ImageRows& picture, const RECT& area);

}  // namespace qln
