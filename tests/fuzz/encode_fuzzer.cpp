// Fuzz target: encode a picture with any settings, then decode what was written.
//
// The first bytes pick the picture's size (up to 32 x 32) and every setting of
// the encoder, including values the format cannot carry; the rest are the
// pixels, repeated to fill the picture. The reference walk's time grows with
// the square of the picture's pixels, so pictures above 16 x 16 are encoded
// for about one input in (pixels / 256)^2, as picked by a hash of the input:
// each input then costs about as much as a small picture on average. The encoder must accept or refuse
// cleanly; when it accepts, the fast search must write the very bytes of the
// reference walk, and the decoder must read the whole stream without refusing
// it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "decoder/decompress_image.h"
#include "encoder/encode_stream.h"
#include "encoder/encoder_settings.h"
#include "tests/fuzz/codec_fuzzing.h"
#include "view/pixel_rows.h"

namespace {

constexpr std::size_t kSettingBytes = 10;
// Pictures up to this size are always encoded.
constexpr int kSmallPixels = 16 * 16;

void fail(const char* what) { qln::fuzzing::fail("encode_fuzzer", what); }

// Whether to encode a picture of `pixels` pixels from this input (see above);
// the same input is always treated the same.
bool worth_encoding(int pixels, const std::uint8_t* data, std::size_t size) {
  if (pixels <= kSmallPixels) return true;
  std::uint32_t hash = 2166136261u;  // FNV-1a
  for (std::size_t i = 0; i < size; ++i) hash = (hash ^ data[i]) * 16777619u;
  const std::uint32_t ratio = static_cast<std::uint32_t>((pixels + kSmallPixels - 1) / kSmallPixels);
  return hash % (ratio * ratio) == 0;
}

qln::EncoderSettings settings_from(const std::uint8_t* b) {
  qln::EncoderSettings s;
  s.min_depth = b[2] % 9;        // 0..8: 0 and depths past the picture are refused
  s.max_depth = b[3] % 9;
  s.domain_step = b[4] % 17;     // 0 and 16 cannot be carried
  s.step_type = b[5] % 3;        // 2 cannot be carried
  s.domain_type = b[6] % 5;      // 4 cannot be carried
  s.only_positive = b[7] & 1;
  s.subclass_search = (b[7] >> 1) & 1;
  s.fullclass_search = (b[7] >> 2) & 1;
  static const double kTolerances[8] = {0.0, 0.5, 2.0, 4.0, 8.0, 12.5, 30.0, 1000.0};
  s.tolerance = kTolerances[b[8] % 8];
  s.threads = 1 + b[9] % 3;
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qln::fuzzing::silence_codec();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size <= kSettingBytes) return 0;
  const int width = 1 + data[0] % 32;
  const int height = 1 + data[1] % 32;
  if (!worth_encoding(width * height, data, size)) return 0;
  const qln::EncoderSettings settings = settings_from(data);
  const std::uint8_t* pixels = data + kSettingBytes;
  const std::size_t pixel_bytes = size - kSettingBytes;

  std::vector<std::uint8_t> picture(static_cast<std::size_t>(width) * height);
  for (std::size_t i = 0; i < picture.size(); ++i) picture[i] = pixels[i % pixel_bytes];
  std::vector<std::uint8_t*> rows(static_cast<std::size_t>(height));
  for (int y = 0; y < height; ++y) rows[static_cast<std::size_t>(y)] = &picture[static_cast<std::size_t>(y) * width];
  const qln::PixelRows view{width, height, rows.data()};

  std::vector<std::uint8_t> fast;
  const bool encoded = qln::encode_stream(view, settings, fast, qln::SearchMethod::kFast);
  std::vector<std::uint8_t> reference;
  const bool reference_encoded =
      qln::encode_stream(view, settings, reference, qln::SearchMethod::kReference);
  if (encoded != reference_encoded) fail("the two searches disagree on refusing the picture");
  if (!encoded) return 0;
  if (fast != reference) fail("the fast search wrote other bytes than the reference walk");

  std::vector<std::uint8_t> decoded(picture.size(), 0);
  std::vector<std::uint8_t*> decoded_rows(static_cast<std::size_t>(height));
  for (int y = 0; y < height; ++y) {
    decoded_rows[static_cast<std::size_t>(y)] = &decoded[static_cast<std::size_t>(y) * width];
  }
  if (!qln::decompress_buffer(qln::PixelRows{width, height, decoded_rows.data()}, fast.data(),
                              fast.size())) {
    fail("the decoder refused a file the encoder wrote");
  }
  return 0;
}
