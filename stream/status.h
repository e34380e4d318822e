// Status: what a codec call reports, a code and the facts its callers word; never a text.
#pragma once

#include <cstdint>

namespace qln {

// What happened. The core decides by the code alone; the library
// (library/reasons.cpp), qln and the program turn a status into their own
// words.
enum class StatusCode {
  kOk,
  kFailed,           // a failure none of the others describes
  kInvalidSetting,   // `setting` is outside `allowed`
  kPictureTooLarge,  // a side is above what the format or the mode takes (`allowed`, when set)
  kPictureTooSmall,  // the picture is smaller than the settings or the mode need
  kNoPixels,         // a picture has no pixels or no data, or a stride below its width
  kSizesDiffer,      // two pictures that must be of one size are not
  kInvalidStream,    // the bytes are no stream the decoder reads
  kTargetNotMet,     // no setting meets the target; the nearest is in the status
  kNoMemory,         // the work did not fit in memory
};

// The values a setting may take, for the edges to word.
struct AllowedValues {
  enum class Kind {
    kUnknown,        // none that the check could name
    kRange,          // low to high (low alone when they are equal)
    kUpToMaxDepth,   // low to high, high being the maximum depth it may not pass
    kFixed,          // only the decoder's fixed value
    kFromZero,       // a number from 0 up
    kAboveZero,      // a number above 0
    kGridFactor,     // 1, 2, 4 or 8
    kOneWhenScaled,  // 1 when the scale is not 1
    kAlone,          // the setting may not be given together with another target
  };
  Kind kind = Kind::kUnknown;
  int low = 0;
  int high = 0;
};

struct Status {
  StatusCode code = StatusCode::kOk;
  // The settings field at fault ("max_depth", "scale"), for kInvalidSetting;
  // for kPictureTooSmall the one whose change alone would let the picture be
  // encoded, if there is one; for kTargetNotMet the target given
  // ("target_bytes", "target_psnr"). Null when there is none.
  const char* setting = nullptr;
  AllowedValues allowed;
  // The smallest side a picture needs with the settings checked, 0 when no
  // picture the format holds is large enough (set by the encoder's check).
  int smallest_side = 0;
  // kTargetNotMet: the target and the nearest the encoder came to it.
  std::int64_t target_bytes = 0;
  std::int64_t nearest_bytes = 0;
  double target_psnr = 0.0;
  double nearest_psnr = 0.0;

  bool ok() const { return code == StatusCode::kOk; }
};

// A status of `code` and nothing more.
inline Status status_of(StatusCode code) {
  Status status;
  status.code = code;
  return status;
}

// kInvalidSetting for `setting`, which may take `allowed`.
inline Status invalid_setting(const char* setting, AllowedValues allowed) {
  Status status = status_of(StatusCode::kInvalidSetting);
  status.setting = setting;
  status.allowed = allowed;
  return status;
}

// The allowed values low to high.
inline AllowedValues allowed_range(int low, int high) {
  return AllowedValues{AllowedValues::Kind::kRange, low, high};
}

}  // namespace qln
