// CurrentImage: the one picture the program holds, or none.
#pragma once

#include <memory>

#include "io/png_image.h"

namespace qln {

// The held picture, or null when none is held.
PngImage* current_image();

// Makes `image` the held picture, releasing the previous one.
void replace_current_image(std::unique_ptr<PngImage> image);

// Releases the held picture and everything it owns; nothing when none is held.
void release_current_image();

}  // namespace qln
