// decode_planes: a whole .qln stream in memory decoded as the program decodes
// it, into planes, for a caller that measures what the decoder makes of a
// stream (the encoder's quality mode).
#pragma once

#include <cstddef>
#include <cstdint>

#include "stream/gray_plane.h"

namespace qln {

// What the decoder makes of a stream, before and after the smoothing.
struct DecodedPlanes {
  GrayPlane iterate;  // the plane the last iteration made
  GrayPlane picture;  // the same with the range borders smoothed: the decoded picture
};

// Reads the stream's header and records, applies the maps
// kDecoderSettings.iterations times from a uniform grey 128 at the file's
// size, and smooths the borders when kDecoderSettings.postprocess says so:
// the pixels decompress_buffer gives with its default controls. Prints
// nothing and shows no warning. Returns false, leaving `planes` as they
// were, when the stream is refused (a header that ends early or does not
// check, or damaged records). May throw std::bad_alloc.
bool decode_planes(const std::uint8_t* data, std::size_t size, DecodedPlanes& planes);

}  // namespace qln
