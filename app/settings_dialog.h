// The Compress with Settings dialog: every setting of qln encode, the three
// quality targets, the format and the effort, checked as qln checks them.
#pragma once

#include <windows.h>

#include <optional>

#include "quilloran/quilloran.h"

namespace qln {

// What the dialog was left with: the settings, and the quality mode's
// settings when a target was given (the coding settings are then unused).
struct CompressChoice {
  quilloran::EncoderSettings settings;
  std::optional<quilloran::QualitySettings> quality;
};

// Shows the dialog, filled with the values last accepted, for a picture of
// width x height. A value the codec refuses is named on the dialog in qln's
// words and the dialog stays open; true with the choice once OK is pressed
// on values the codec takes (they are remembered for next time), false when
// it is cancelled.
bool ask_compress_settings(HWND owner, int width, int height, CompressChoice* choice);

}  // namespace qln
