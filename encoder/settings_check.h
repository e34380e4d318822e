// check_encoder_settings: whether settings can encode a picture of a given size, and if not, why.
#pragma once

#include <string>

#include "encoder/encoder_settings.h"

namespace qln {

enum class SettingsFault {
  kNone,             // the picture can be encoded with these settings
  kSetting,          // a setting is outside what the format or the decoder takes
  kPictureTooLarge,  // a side is above the format's 4095 pixels
  kPictureTooSmall,  // the picture is smaller than these settings need
};

struct SettingsCheck {
  SettingsFault fault = SettingsFault::kNone;
  // The EncoderSettings field at fault ("max_depth") and the values it may
  // take ("4 to 6"), for kSetting; for kPictureTooSmall, the setting whose
  // change would let this picture be encoded, if one would (else empty).
  std::string setting;
  std::string allowed;
  // The smallest side a picture needs with these settings; 0 when no
  // picture the format can hold is large enough.
  int smallest_side = 0;
};

// Checks every setting against the format's fields and the decoder's limits
// for a picture of height x width pixels. The stream header the encoder would
// write for a picture passes check_stream_header exactly when this says kNone.
SettingsCheck check_encoder_settings(const EncoderSettings& settings, int height, int width);

}  // namespace qln
