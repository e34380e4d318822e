// The public encoder settings as the encoder's own, for the library and the front ends that take the public ones.
#pragma once

#include "encoder/encoder_settings.h"
#include "quilloran/quilloran.h"

namespace qln {

// The public settings with the decoder's fixed coefficient coding.
inline EncoderSettings encoder_settings_of(const quilloran::EncoderSettings& settings) {
  EncoderSettings internal;
  internal.min_depth = settings.min_depth;
  internal.max_depth = settings.max_depth;
  internal.tolerance = settings.tolerance;
  internal.domain_step = settings.domain_step;
  internal.step_type = settings.step_type;
  internal.domain_type = settings.domain_type;
  internal.only_positive = settings.only_positive ? 1 : 0;
  internal.subclass_search = settings.subclass_search ? 1 : 0;
  internal.fullclass_search = settings.fullclass_search ? 1 : 0;
  internal.threads = settings.threads;
  return internal;
}

}  // namespace qln
