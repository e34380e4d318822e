// WebP pictures through libwebp, lossy or lossless, still ones only: decoded
// to RGB (RGBA when the picture has alpha, as a PNG of it would hold it) and
// made grey by their luma. The size is judged from the first bytes, before
// the rest of the file is read.
#include <webp/decode.h>

#include <cstdint>
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "picture_readers.h"

namespace qln {
namespace {

// Enough for the header of any WebP file, the size and the kind of picture.
constexpr std::size_t kHeadBytes = 4096;

std::string status_text(VP8StatusCode status) {
  switch (status) {
    case VP8_STATUS_OUT_OF_MEMORY:
      return "out of memory";
    case VP8_STATUS_INVALID_PARAM:
      return "invalid parameter";
    case VP8_STATUS_BITSTREAM_ERROR:
      return "bitstream error";
    case VP8_STATUS_UNSUPPORTED_FEATURE:
      return "unsupported feature";
    case VP8_STATUS_SUSPENDED:
      return "suspended";
    case VP8_STATUS_USER_ABORT:
      return "aborted";
    case VP8_STATUS_NOT_ENOUGH_DATA:
      return "the file ends early";
    default:
      return "";
  }
}

}  // namespace

bool read_webp(std::FILE* file, GreyRows& rows, std::string* reason, PngFault* fault) {
  *fault = PngFault::kDamaged;
  std::vector<std::uint8_t> bytes;
  try {
    bytes.resize(kHeadBytes);
  } catch (const std::bad_alloc&) {
    *fault = PngFault::kNoMemory;
    *reason = "no memory for the file";
    return false;
  }
  bytes.resize(std::fread(bytes.data(), 1, bytes.size(), file));
  WebPBitstreamFeatures features;
  const VP8StatusCode header = WebPGetFeatures(bytes.data(), bytes.size(), &features);
  if (header != VP8_STATUS_OK) {
    *reason = damaged("WebP", status_text(header));
    return false;
  }
  if (features.has_animation) {
    *reason = "an animated WebP picture, which qln does not read";
    return false;
  }
  if (!rows.start(static_cast<std::uint64_t>(features.width),
                  static_cast<std::uint64_t>(features.height), reason, fault)) {
    return false;
  }
  *fault = PngFault::kDamaged;
  if (bytes.size() == kHeadBytes && !read_rest(file, &bytes, reason)) return false;

  const int channels = features.has_alpha ? 4 : 3;
  const std::size_t stride = static_cast<std::size_t>(features.width) * channels;
  std::vector<std::uint8_t> decoded;
  try {
    decoded.resize(stride * static_cast<std::size_t>(features.height));
  } catch (const std::bad_alloc&) {
    *fault = PngFault::kNoMemory;
    *reason = "no memory for the picture";
    return false;
  }
  WebPDecoderConfig config;
  if (WebPInitDecoderConfig(&config) == 0) {
    *reason = damaged("WebP", "the library does not match its header");
    return false;
  }
  config.output.colorspace = channels == 4 ? MODE_RGBA : MODE_RGB;
  config.output.is_external_memory = 1;
  config.output.u.RGBA.rgba = decoded.data();
  config.output.u.RGBA.stride = static_cast<int>(stride);
  config.output.u.RGBA.size = decoded.size();
  const VP8StatusCode status = WebPDecode(bytes.data(), bytes.size(), &config);
  WebPFreeDecBuffer(&config.output);
  if (status != VP8_STATUS_OK) {
    *reason = damaged("WebP", status_text(status));
    return false;
  }
  for (int y = 0; y < features.height; ++y) {
    if (!rows.put(y, decoded.data() + static_cast<std::size_t>(y) * stride, channels, 1)) {
      *fault = PngFault::kNoMemory;
      *reason = kNoMemoryForRows;
      return false;
    }
  }
  return true;
}

}  // namespace qln
