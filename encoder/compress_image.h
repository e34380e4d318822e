// compress_image: the encoder's entry point, picture in, .qln file out.
#pragma once

#include "encoder/encoder_settings.h"
#include "stream/pixel_rows.h"

namespace qln {

// Encodes the picture into a .qln file at `path`, writing the progress and
// statistics lines on standard output and any failure through show_warning.
// Returns true when the whole file was written; on failure no file is left.
bool compress_image(const PixelRows& image, const char* path,
                    const EncoderSettings& settings = EncoderSettings{});

}  // namespace qln
