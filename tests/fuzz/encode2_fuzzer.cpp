// Fuzz target: the format-2 encoder on any picture with any settings, then
// the decoder on what it wrote.
//
// The first bytes pick the picture's size (up to 48 x 48) and the settings:
// effort 1..3, a byte target or a lambda, 0 to 2 rounds of refitting, and
// the block sizes, mean step, scale bits and switches (gradients among them),
// now and then one step outside what the encoder takes. The rest are the pixels, repeated to fill
// the picture.
//
// The encoder may fail only as documented: with a settings fault exactly
// when a setting is out of range, with a missed target only when a byte
// target was given (its nearest stream still handed back), never for memory.
// Every stream it hands back must parse, say the picture's size and the
// settings it was given, and decode to a picture of that size.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "decoder/decode_stream2.h"
#include "encoder/format2/encode_stream2.h"
#include "tests/fuzz/codec_fuzzing.h"
#include "view/pixel_rows.h"

namespace {

constexpr std::size_t kSettingBytes = 8;

void fail(const char* what) { qln::fuzzing::fail("encode2_fuzzer", what); }

struct Choice {
  qln::Stream2Settings settings;
  bool valid = true;
};

Choice settings_from(const std::uint8_t* b) {
  Choice c;
  qln::Stream2Settings& s = c.settings;
  s.threads = 1;
  s.effort = 1 + b[2] % 3;
  if (b[3] & 1) {
    // From below the smallest stream to well above the picture's bytes.
    s.target_bytes = 1 + b[4] * 8;
  } else {
    static const double kLambdas[8] = {0.5, 4.0, 20.0, 60.0, 150.0, 400.0, 2000.0, 1e6};
    s.lambda = kLambdas[b[4] % 8];
  }
  s.rectangles = (b[3] >> 1) & 1;
  s.choose_filter = (b[3] >> 2) & 1;
  s.model_costs = (b[3] >> 3) & 1;
  s.refine_rounds = (b[3] >> 4) % 3;
  s.refine_search = (b[3] >> 6) & 1;
  s.mean_steps_by_size = (b[3] >> 7) == 0;
  s.wide_filter = (b[3] >> 7) == 0;
  s.residual = (b[3] >> 7) == 0;
  // Mostly the defaults (chosen per picture), else a value in range or one step out.
  s.top_log2 = b[5] % 3 ? 0 : 2 + (b[5] / 3) % 6;  // 0, or 2..7
  s.gradients = (b[5] / 18) % 2 == 0;
  s.min_log2 = b[6] % 3 ? 1 : (b[6] / 3) % 8;      // 1, or 0..7
  s.dc_step = b[7] % 2 ? 0 : (b[7] / 2) % 67 - 1;  // 0, or -1..65
  s.scale_bits = 1 + (b[2] / 3) % 7;               // 1..7
  s.quick_search = (b[2] / 21) % 2 == 0;
  s.coarse_ratio_searches = (b[2] / 42) % 2 == 0;
  s.hold_refined_steps = (b[2] / 84) % 2 == 0;
  s.wide_last_round = (b[2] / 168) % 2 == 0;
  s.gaining_ratios = (b[5] / 36) % 2 == 0;
  c.valid = (s.top_log2 == 0 || (s.top_log2 >= 3 && s.top_log2 <= 6)) && s.min_log2 >= 1 &&
            s.min_log2 <= (s.top_log2 != 0 ? s.top_log2 : 6) && s.dc_step >= 0 && s.dc_step <= 64 &&
            s.scale_bits >= 2 && s.scale_bits <= 6;
  return c;
}

// The stream must read back as the picture's, with the settings' fields.
void check_stream(const std::vector<std::uint8_t>& bytes, const qln::Stream2Settings& s, int width,
                  int height) {
  qln::Stream2Contents contents;
  if (!qln::parse_stream2(bytes.data(), bytes.size(), &contents).ok()) {
    fail("the decoder refused a stream the encoder wrote");
  }
  const qln::Stream2Header& h = contents.header;
  if (h.width != width || h.height != height) fail("the stream has another picture size");
  if (h.scale_bits != s.scale_bits || (s.top_log2 != 0 && h.top_log2 != s.top_log2) ||
      (s.dc_step != 0 && h.dc_step != s.dc_step) || (!s.choose_filter && h.filter != 0) ||
      ((h.flags & qln::kStream2MeanStepsBySize) != 0) != s.mean_steps_by_size ||
      ((h.flags & qln::kStream2Gradients) != 0) != s.gradients ||
      ((h.flags & qln::kStream2WideFilter) != 0 && (!s.wide_filter || h.filter == 0)) ||
      ((h.flags & qln::kStream2Residual) != 0 &&
       (!s.residual || contents.residual.blocks.empty()))) {
    fail("the stream's header does not carry the settings");
  }
  const qln::Picture2 picture = qln::render_stream2(contents, 1, 3);
  if (picture.width != width || picture.height != height ||
      picture.pixels.size() != static_cast<std::size_t>(width) * height) {
    fail("the decoded picture has another size");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qln::fuzzing::silence_codec();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size <= kSettingBytes) return 0;
  const int width = 1 + data[0] % 48;
  const int height = 1 + data[1] % 48;
  const Choice choice = settings_from(data);
  const std::uint8_t* pixels = data + kSettingBytes;
  const std::size_t pixel_bytes = size - kSettingBytes;

  std::vector<std::uint8_t> picture(static_cast<std::size_t>(width) * height);
  for (std::size_t i = 0; i < picture.size(); ++i) picture[i] = pixels[i % pixel_bytes];
  std::vector<std::uint8_t*> rows(static_cast<std::size_t>(height));
  for (int y = 0; y < height; ++y) {
    rows[static_cast<std::size_t>(y)] = &picture[static_cast<std::size_t>(y) * width];
  }
  const qln::PixelRows image{width, height, rows.data()};

  qln::Stream2Result result;
  const bool encoded = qln::encode_stream2(image, choice.settings, &result);
  const qln::Status& status = result.status;
  if (!choice.valid) {
    if (encoded || status.code != qln::StatusCode::kInvalidSetting) {
      fail("a setting out of range was not refused as one");
    }
    if (status.setting == nullptr) fail("a refused setting that is not named");
    return 0;
  }
  if (!encoded) {
    if (status.code == qln::StatusCode::kInvalidSetting) fail("settings in range were refused");
    if (status.code == qln::StatusCode::kNoMemory) fail("out of memory on a small picture");
    if (status.code != qln::StatusCode::kTargetNotMet || choice.settings.target_bytes == 0) {
      fail("a failure the encoder does not document");
    }
    if (static_cast<std::int64_t>(result.bytes.size()) <= choice.settings.target_bytes) {
      fail("a missed target with a stream that meets it");
    }
    if (status.target_bytes != choice.settings.target_bytes ||
        status.nearest_bytes != static_cast<std::int64_t>(result.bytes.size())) {
      fail("a missed target that names another target or another size");
    }
  } else if (!status.ok()) {
    fail("a success with a fault");
  } else if (choice.settings.target_bytes > 0 &&
             static_cast<std::int64_t>(result.bytes.size()) > choice.settings.target_bytes) {
    fail("a stream larger than its byte target");
  }
  check_stream(result.bytes, choice.settings, width, height);
  return 0;
}
