// decompress_image: placeholder until the decoder lands.
#include "decoder/decompress_image.h"

#include "stream/warnings.h"

namespace qln {

bool decompress_image(const PixelRows&, const char*) {
  show_warning("Decompression is not available yet.");
  return false;
}

bool decompress_buffer(const PixelRows&, const std::uint8_t*, std::size_t) {
  show_warning("Decompression is not available yet.");
  return false;
}

}  // namespace qln
