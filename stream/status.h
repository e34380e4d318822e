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
  kNoMemory,         // the work did not fit in memory (`memory` says for what)
  // A warning that ends no call: max_depth is deeper than the picture's
  // largest squares can be split; the encoding goes on.
  kMaxDepthPastPicture,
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

// What is wrong with bytes the decoder refuses (kInvalidStream), and the
// fields its sentence names. `value` is the field at fault, `limit` the bound
// it passes; width and height are the picture the header names; row, column
// and side place the block at fault.
struct StreamFault {
  enum class Kind {
    kNone,
    // The header of either format.
    kEndsInHeader,  // the bytes end inside the header
    kPictureSize,   // width x height is outside 1 to 4095 each way
    // The first format's header.
    kMinDepthZero,      // domains would be larger than the picture
    kMinDepthAboveMax,  // value: the minimum depth, limit: the maximum depth
    kDomainStepZero,
    kMinDepthTooDeep,  // value: the minimum depth; its ranges have no pixels
    kMaxDepthTooDeep,  // value: the maximum depth
    kGridStepZero,     // value: the depth whose domain step comes to 0
    // The first format's records.
    kEndsBeforeLastBlock,  // the bytes end before the covering does (both formats)
    kOnePixelSplit,        // the one-pixel block at row, column is split
    kDeepBlockNotFlat,     // the side-pixel block at row, column is below max_depth and not flat
    kDomainPastGrid,       // the block at row, column names domain `value` of `limit`
    // The second format.
    kNoSignature,
    kUnknownVersion,  // value: the version byte
    kUnknownFlags,
    kLargestBlock,       // value: log2 of the largest block side
    kSmallestBlock,      // value: log2 of the smallest, limit: of the largest
    kMeanStep,           // value
    kScalePrecision,     // value: the scale bits
    kFilterStrength,     // value
    kShorterThanHeader,  // the payload size passes the end of the bytes
    kBytesAfterEnd,
    kChecksum,
    kScaleAboveOne,     // a leaf's scale magnitude passes 2^scale_bits
    kDomainTooLarge,    // a leaf's domain is larger than the half-size picture
    kDomainOutside,     // a leaf's domain lies outside the half-size picture
    kGradientTooSteep,  // a leaf's rise across or down its block passes kMaxGradientRise
  };
  Kind kind = Kind::kNone;
  int value = 0;
  int limit = 0;
  int width = 0;
  int height = 0;
  int row = 0;
  int column = 0;
  int side = 0;
};

// What kNoMemory ran out of memory for.
enum class MemoryUse {
  kMatrices,    // the picture's planes, the records or the search (the default)
  kDomainSums,  // the domain pool's sums and lists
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
  // kInvalidStream: what is wrong with the bytes.
  StreamFault fault;
  // kNoMemory: what the memory was for.
  MemoryUse memory = MemoryUse::kMatrices;

  bool ok() const { return code == StatusCode::kOk; }
};

// A status of `code` and nothing more.
inline Status status_of(StatusCode code) {
  Status status;
  status.code = code;
  return status;
}

// kInvalidStream for a fault of `kind` (its facts are filled in by the caller).
inline Status stream_fault(StreamFault::Kind kind) {
  Status status = status_of(StatusCode::kInvalidStream);
  status.fault.kind = kind;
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
