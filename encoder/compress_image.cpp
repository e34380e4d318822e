// compress_image: placeholder until the encoder lands.
#include "encoder/compress_image.h"

#include "stream/warnings.h"

namespace qln {

bool compress_image(const PixelRows&, const char*, const EncoderSettings&) {
  show_warning("Compression is not available yet.");
  return false;
}

}  // namespace qln
