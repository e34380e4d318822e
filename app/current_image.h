// CurrentImage: the one picture the program holds, or none, and the colour file it was read from.
#pragma once

#include <cstdint>
#include <memory>

#include "io/png_image.h"

namespace qln {

// The held picture, or null when none is held.
PngImage* current_image();

// Makes `image` the held picture, releasing the previous one. A picture
// read from a colour file is held as its grey, with `colour_file` kept
// beside it so that Save Image writes the file's own format.
void replace_current_image(std::unique_ptr<PngImage> image,
                           std::unique_ptr<PngImage> colour_file = nullptr);

// The colour file the held picture was read from, or null.
PngImage* current_colour_file();

// Counts the pictures held so far: what was derived from a picture belongs
// to it only while this stays the same.
std::uint64_t current_image_generation();

// Releases the held picture and everything it owns; nothing when none is held.
void release_current_image();

}  // namespace qln
