// Colour PNG files in the program: shown and coded as their luma, saved as that grey in every colour channel.
#pragma once

#include <memory>
#include <string>

#include "io/png_image.h"
#include "view/pixel_rows.h"

namespace qln {

// Whether the file's pixels are red, green and blue samples (with or
// without alpha, 8 or 16 bits each): the pictures held as their luma.
bool is_colour_picture(const PngImage& file);

// A new 8-bit grey picture of the colour file's size, each pixel the luma
// of the file's pixel as qln reads it. Null, with a reason, when there is no
// memory for it.
std::unique_ptr<PngImage> luma_picture(const PngImage& file, std::string* reason);

// Writes each pixel of `grey` (the file's size) into the red, green and blue
// samples of the file's pixels (16-bit samples as grey x 257); alpha stays.
void spread_grey(const PixelRows& grey, PngImage* file);

}  // namespace qln
