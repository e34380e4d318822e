// check_encoder_settings: whether settings can encode a picture of a given size, and if not, why.
#pragma once

#include "encoder/encoder_settings.h"
#include "stream/status.h"

namespace qln {

// Checks every setting against the format's fields and the decoder's limits
// for a picture of height x width pixels. The status is one of:
//   kOk              the picture can be encoded with these settings
//   kInvalidSetting  a setting is outside what the format or the decoder
//                    takes: `setting` names the EncoderSettings field
//                    ("max_depth"), `allowed` its values ("4 to 6")
//   kPictureTooLarge a side is above the format's 4095 pixels
//   kPictureTooSmall the picture is smaller than these settings need:
//                    `setting` and `allowed` name the change that would let
//                    it be encoded, when one setting's would (else null)
// and `smallest_side` is the smallest side a picture needs with these
// settings (0 when no picture the format holds is large enough) whenever the
// fields themselves pass. The stream header the encoder would write for a
// picture passes check_stream_header exactly when this is kOk.
Status check_encoder_settings(const EncoderSettings& settings, int height, int width);

}  // namespace qln
