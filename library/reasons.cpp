// Reasons: the codec's statuses in words: stream faults, warnings, headers and settings.
#include "library/reasons.h"

#include <cstdio>
#include <cstring>

#include "library/allowed_text.h"
#include "stream/bit_reader.h"

namespace qln {
namespace {

// Bytes that hold the header.
constexpr std::size_t kHeaderBytes = (kHeaderBits + 7) / 8;

// The length is stored apart because the bytes are compared with memcmp, not as a terminated
// string. The name carries its own article, since it is placed straight after "it is ".
struct Signature {
  const char* bytes;
  std::size_t length;
  const char* name;
};

// Each length counts the bytes of its literal without the terminating zero and is kept in step by
// hand: a length larger than the literal would make memcmp read past it.
const Signature kSignatures[] = {
    {"\x89PNG\r\n\x1a\n", 8, "a PNG picture"},
    {"\xff\xd8\xff", 3, "a JPEG picture"},
    {"GIF87a", 6, "a GIF picture"},
    {"GIF89a", 6, "a GIF picture"},
};

std::string size_text(int width, int height) {
  return std::to_string(width) + " x " + std::to_string(height);
}

// Only a count of exactly 1 takes the singular: 0 gives "0 bytes", 1 gives "1 byte".
std::string byte_count(std::size_t count) {
  return std::to_string(count) + (count == 1 ? " byte" : " bytes");
}

// Always hands four ints to snprintf. Formats with fewer conversions are fine because surplus
// arguments are ignored, but a format may hold at most four, each a %d. Text beyond 199 characters
// is cut, still terminated.
std::string number_text(const char* format, int a, int b = 0, int c = 0, int d = 0) {
  char text[200];
  std::snprintf(text, sizeof text, format, a, b, c, d);
  return text;
}

}  // namespace

// Gives a fragment with no capital or final stop, because callers append it to a prefix ending in
// a colon or build a sentence around it. What fault.value and fault.limit mean depends on the
// kind, so each case must pick the fields that belong to its own words.
std::string stream_fault_text(const StreamFault& fault) {
  using Kind = StreamFault::Kind;
  const int w = fault.width, h = fault.height;
  switch (fault.kind) {
    // Leaves the switch for the general sentence at the end, so even a status without a fault
    // yields some text.
    case Kind::kNone: break;
    case Kind::kEndsInHeader: return "the file ends inside its header";
    case Kind::kPictureSize:
      return number_text("the picture size %d x %d is outside 1 to 4095 pixels each way", w, h);
    case Kind::kMinDepthZero:
      return "the minimum depth is 0, which would need domains larger than the picture";
    case Kind::kMinDepthAboveMax:
      return number_text("the minimum depth %d is greater than the maximum depth %d", fault.value,
                         fault.limit);
    case Kind::kDomainStepZero: return "the domain step is 0";
    case Kind::kMinDepthTooDeep:
      return number_text("the minimum depth %d leaves ranges without pixels in a %d x %d picture",
                         fault.value, w, h);
    case Kind::kMaxDepthTooDeep:
      return number_text("the maximum depth %d is too deep for a %d x %d picture", fault.value, w,
                         h);
    case Kind::kGridStepZero: return number_text("the domain step at depth %d is 0", fault.value);
    case Kind::kEndsBeforeLastBlock: return "the file ends before the last block of the picture";
    case Kind::kOnePixelSplit:
      return number_text("the one-pixel block at row %d, column %d is split", fault.row,
                         fault.column);
    case Kind::kDeepBlockNotFlat:
      return number_text(
          "the %d-pixel block at row %d, column %d is not flat, but no domains "
          "exist for blocks that small",
          fault.side, fault.row, fault.column);
    // Here value is the domain the block names and limit is the number of domains that exist.
    case Kind::kDomainPastGrid:
      return number_text("the block at row %d, column %d names domain %d of only %d", fault.row,
                         fault.column, fault.value, fault.limit);
    case Kind::kNoSignature: return "it does not begin with the format-2 signature";
    case Kind::kUnknownVersion:
      return number_text("its format version %d is not one this decoder reads", fault.value);
    case Kind::kUnknownFlags: return "it uses flags this decoder does not know";
    // The value is an exponent, not a side in pixels: the accepted 2^3 to 2^6 are sides of 8 to
    // 64.
    case Kind::kLargestBlock:
      return number_text("the largest block side 2^%d is outside 2^3 to 2^6", fault.value);
    // The upper bound varies, so it comes from the fault: a limit of 5 prints "2^1 to 2^5".
    case Kind::kSmallestBlock:
      return number_text("the smallest block side 2^%d is outside 2^1 to 2^%d", fault.value,
                         fault.limit);
    case Kind::kMeanStep: return number_text("the mean step %d is outside 1 to 64", fault.value);
    case Kind::kScalePrecision:
      return number_text("the scale precision %d is outside 2 to 6 bits", fault.value);
    case Kind::kFilterStrength:
      return number_text("the filter strength %d is outside 0 to 15", fault.value);
    case Kind::kShorterThanHeader:
      return "the file is shorter than its header says (it may have been cut off)";
    case Kind::kBytesAfterEnd: return "the file has bytes after its end";
    case Kind::kChecksum: return "its checksum does not match (the file is damaged)";
    case Kind::kScaleAboveOne: return "a block's scale is larger than 1";
    case Kind::kDomainTooLarge: return "a block's domain is larger than the picture";
    case Kind::kDomainOutside: return "a block's domain lies outside the picture";
    case Kind::kGradientTooSteep: return "a block's gradient is too steep";
  }
  return "the stream cannot be read";
}

// One status can come from either direction. The call changes only the wording for a refused
// setting and the last-resort text; the other cases read the same for encoder and decoder.
std::string warning_reason(const Status& status, CodecCall call) {
  const bool decode = call == CodecCall::kDecode;
  switch (status.code) {
    case StatusCode::kInvalidStream:
      return "This file is not a valid compressed picture: " + stream_fault_text(status.fault);
    case StatusCode::kNoMemory:
      return status.memory == MemoryUse::kDomainSums ? "No memory for domain pixel sums"
                                                     : "No memory in matrix allocate";
    case StatusCode::kMaxDepthPastPicture: return "Reduce maximum number of quadtree partitions";
    case StatusCode::kPictureTooLarge:
      return "This picture cannot be compressed: each side must be smaller than 4096 pixels";
    case StatusCode::kPictureTooSmall:
    case StatusCode::kNoPixels:
      return "This picture cannot be compressed: its smaller side must be at least " +
             std::to_string(status.smallest_side) + " pixels";
    case StatusCode::kInvalidSetting: {
      // A status may name no setting, and a std::string must not be built from a null pointer.
      const std::string setting = status.setting != nullptr ? status.setting : "";
      const std::string allowed = setting + " may be " + allowed_text(status.allowed);
      if (decode) return "This picture cannot be decoded: the " + allowed;
      return "This picture cannot be compressed with the encoder's settings. (" + allowed + ")";
    }
    default: break;
  }
  return decode ? "the decoder failed" : "the encoder failed";
}

// Turns a message laid out over several lines into a one-line clause without a final stop. For
// example "\nIt failed.\n\nToo big.\n" is trimmed, becomes "It failed.: Too big.", loses its last
// stop and ends as "It failed: Too big".
std::string as_reason(const std::string& text) {
  const std::size_t first = text.find_first_not_of("\n ");
  // Empty or blank text must leave here, since substr would throw with npos as its start.
  if (first == std::string::npos) return std::string();
  std::string reason = text.substr(first, text.find_last_not_of("\n ") - first + 1);
  // Blank lines go first, while the pairs of newlines can still be told from single line breaks,
  // which the next loop turns into spaces. Each pass removes two newlines, so the loop ends.
  for (std::size_t blank; (blank = reason.find("\n\n")) != std::string::npos;) {
    reason.replace(blank, 2, ": ");
  }
  for (char& c : reason) {
    if (c == '\n') c = ' ';
  }
  // Drops one stop only, so a text ending in "..." keeps two.
  if (!reason.empty() && reason.back() == '.') reason.pop_back();
  // "...completely; ...unchanged.: reason" reads better without the stop.
  for (std::size_t stop; (stop = reason.find(".: ")) != std::string::npos;) reason.erase(stop, 1);
  return reason;
}

// An empty result means that no known signature matched. The size is tested before memcmp, so a
// short or empty buffer is never read past its end.
std::string foreign_format(const std::uint8_t* bytes, std::size_t size) {
  for (const Signature& s : kSignatures) {
    if (size >= s.length && std::memcmp(bytes, s.bytes, s.length) == 0) {
      return std::string("not a .qln file: it is ") + s.name;
    }
  }
  return std::string();
}

// An empty result means the header passed its check. A foreign signature is reported only once the
// header has failed, so a stream whose header is valid is accepted whatever its first bytes look
// like. With fewer than kHeaderBytes bytes, *header is left untouched.
std::string stream_header_problem(const std::uint8_t* bytes, std::size_t size,
                                  StreamHeader* header) {
  const std::string foreign = foreign_format(bytes, size);
  if (size < kHeaderBytes) {
    if (!foreign.empty()) return foreign;
    return "not a valid compressed picture: it ends inside its header after " + byte_count(size);
  }
  BitReader reader(bytes, size);
  reader.start_reading();
  *header = read_stream_header(reader);
  // The header is already stored in the caller's object at this point, so its fields are filled in
  // even when the check refuses them.
  const Status checked = check_stream_header(*header);
  if (checked.ok()) return std::string();
  if (!foreign.empty()) return foreign;
  return "not a valid compressed picture: " + stream_fault_text(checked.fault);
}

std::string stream2_header_problem(const std::uint8_t* bytes, std::size_t size,
                                   Stream2Header* header) {
  // Tested here, ahead of the reader, so that the message can say how many bytes there were.
  if (size < kStream2HeaderBytes) {
    return "not a valid compressed picture: it ends inside its header after " + byte_count(size);
  }
  const Status read = read_stream2_header(bytes, size, header);
  if (read.ok()) return std::string();
  return "not a valid compressed picture: " + stream_fault_text(read.fault);
}

// Checks the header alone first, so a header fault is reported before anything is said about the
// rest of the stream. Only then is the whole stream read, with the same header object passed in
// again.
std::string stream2_problem(const std::uint8_t* bytes, std::size_t size, Stream2Header* header) {
  const std::string problem = stream2_header_problem(bytes, size, header);
  if (!problem.empty()) return problem;
  // Required by read_stream2 as an output; only the status matters here, so the pointer is
  // dropped.
  const std::uint8_t* payload = nullptr;
  const Status read = read_stream2(bytes, size, header, &payload);
  if (read.ok()) return std::string();
  return "not a valid compressed picture: " + stream_fault_text(read.fault);
}

// Passes the setting's internal name through name_of, so each caller can show the name its own
// users know. name_of must accept an empty string, which it gets when the status names no setting.
std::string setting_refusal(const Status& status, SettingName name_of) {
  const std::string setting = status.setting != nullptr ? status.setting : "";
  return name_of(setting) + " may be " + allowed_text(status.allowed);
}

// Returns an empty string when the check is ok. A picture that is too small gets the longer text
// below, because there are two remedies to offer: a larger picture or another setting.
std::string settings_problem(const Status& check, int width, int height, SettingName name_of) {
  const std::string size = std::to_string(width) + " x " + std::to_string(height);
  switch (check.code) {
    case StatusCode::kOk: return std::string();
    case StatusCode::kPictureTooLarge:
      return "the picture is " + size + " pixels; each side may be at most 4095";
    case StatusCode::kPictureTooSmall: break;
    // Every code not listed above lands here and is worded from check.setting and check.allowed.
    default:  // kInvalidSetting
      return setting_refusal(check, name_of);
  }
  std::string text = "the picture is " + size + " pixels; with these settings its smaller side " +
                     "must be at least " + std::to_string(check.smallest_side);
  // The second remedy is added only when the status names a setting to change; otherwise the
  // sentence ends after the smallest side.
  if (check.setting != nullptr)
    text += " (or " + setting_refusal(check, name_of) + " for this picture)";
  return text;
}

// Sizes are printed only when they differ. Any code other than the two listed gets the last
// sentence, so this is meant for a status that has failed.
std::string metrics_refusal(const Status& status, int a_width, int a_height, int b_width,
                            int b_height) {
  switch (status.code) {
    case StatusCode::kSizesDiffer:
      return "the pictures are " + size_text(a_width, a_height) + " and " +
             size_text(b_width, b_height) + " pixels";
    case StatusCode::kNoMemory: return "no memory for the comparison";
    default: break;
  }
  return "a picture has no pixels";
}

// Returns whole sentences with a capital and a stop, unlike the fragments above. Codes with
// wording of their own are settled in the switch; the rest are told apart by the kind of allowed
// values and then by the setting's name.
std::string quality_failure(const Status& status, const StreamHeader& header) {
  char text[200];
  switch (status.code) {
    case StatusCode::kPictureTooSmall:
    case StatusCode::kPictureTooLarge:
    case StatusCode::kNoPixels:
      // Without known bounds allowed_text has no range to give, so the sentence names none.
      if (status.allowed.kind == AllowedValues::Kind::kUnknown) {
        return "The picture is too small for the quality mode.";
      }
      return "The picture must be " + allowed_text(status.allowed) +
             " pixels each way for the quality mode.";
    case StatusCode::kTargetNotMet:
      if (status.setting == nullptr) return "The picture could not be encoded.";
      // A positive target_psnr marks a search for quality; otherwise the target was a size, and
      // the byte fields are the ones to print.
      if (status.target_psnr > 0.0) {
        std::snprintf(text, sizeof text,
                      "No setting reaches %.2f dB: the best this encoder can do is %.2f dB.",
                      status.target_psnr, status.nearest_psnr);
      } else {
        std::snprintf(text, sizeof text,
                      "No setting fits the picture in %lld bytes: the smallest file is %lld bytes.",
                      static_cast<long long>(status.target_bytes),
                      static_cast<long long>(status.nearest_bytes));
      }
      return text;
    case StatusCode::kNoMemory: return "There is not enough memory to encode the picture.";
    default: break;
  }
  const std::string setting = status.setting != nullptr ? status.setting : "";
  // Tested before the setting's name, because the same advice holds whichever target was named.
  if (status.allowed.kind == AllowedValues::Kind::kAlone) {
    return "Give one target: a size, a ratio or a PSNR.";
  }
  if (setting == "fixed_header") {
    std::string reason;
    // A range refusal is answered with the limits of the header fields. For other kinds the header
    // is checked again to obtain the fault that explains the refusal.
    if (status.allowed.kind == AllowedValues::Kind::kRange) {
      reason =
          "the depths and the domain step are 0 to 15, the step type 0 or 1 and the domain "
          "type 0 to 3";
    } else {
      reason = stream_fault_text(check_stream_header(header).fault);
    }
    return "The header settings cannot be used: " + reason + ".";
  }
  const struct {
    const char* setting;
    const char* text;
  } refusals[] = {
      {"target_bytes", "The target size must be a positive number of bytes."},
      {"target_ratio", "The target ratio must be a positive number."},
      {"target_psnr", "The target PSNR must be a positive number of decibels."},
      {"lambda", "The Lagrange multiplier must be a finite number, 0 or more."},
  };
  // The left side is a std::string, so this compares characters, not pointers. An unlisted or
  // empty name matches nothing and gets the general sentence.
  for (const auto& refusal : refusals) {
    if (setting == refusal.setting) return refusal.text;
  }
  return "The picture could not be encoded.";
}

}  // namespace qln
