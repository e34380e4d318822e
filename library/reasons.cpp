// Reasons: codec warnings turned into one line, foreign formats and headers judged, settings refused.
#include "library/reasons.h"

#include <cstdio>
#include <cstring>

#include "stream/allowed_text.h"
#include "stream/bit_reader.h"

namespace qln {
namespace {

// Bytes that hold the header.
constexpr std::size_t kHeaderBytes = (kHeaderBits + 7) / 8;

struct Signature {
  const char* bytes;
  std::size_t length;
  const char* name;
};

const Signature kSignatures[] = {
    {"\x89PNG\r\n\x1a\n", 8, "a PNG picture"},
    {"\xff\xd8\xff", 3, "a JPEG picture"},
    {"GIF87a", 6, "a GIF picture"},
    {"GIF89a", 6, "a GIF picture"},
};

std::string size_text(int width, int height) {
  return std::to_string(width) + " x " + std::to_string(height);
}

std::string byte_count(std::size_t count) {
  return std::to_string(count) + (count == 1 ? " byte" : " bytes");
}

}  // namespace

std::string as_reason(const std::string& text) {
  const std::size_t first = text.find_first_not_of("\n ");
  if (first == std::string::npos) return std::string();
  std::string reason = text.substr(first, text.find_last_not_of("\n ") - first + 1);
  for (std::size_t blank; (blank = reason.find("\n\n")) != std::string::npos;) {
    reason.replace(blank, 2, ": ");
  }
  for (char& c : reason) {
    if (c == '\n') c = ' ';
  }
  if (!reason.empty() && reason.back() == '.') reason.pop_back();
  // "...completely; ...unchanged.: reason" reads better without the stop.
  for (std::size_t stop; (stop = reason.find(".: ")) != std::string::npos;) reason.erase(stop, 1);
  return reason;
}

std::string foreign_format(const std::uint8_t* bytes, std::size_t size) {
  for (const Signature& s : kSignatures) {
    if (size >= s.length && std::memcmp(bytes, s.bytes, s.length) == 0) {
      return std::string("not a .qln file: it is ") + s.name;
    }
  }
  return std::string();
}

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
  std::string reason;
  if (check_stream_header(*header, &reason)) return std::string();
  if (!foreign.empty()) return foreign;
  return "not a valid compressed picture: " + reason;
}

std::string stream2_header_problem(const std::uint8_t* bytes, std::size_t size,
                                   Stream2Header* header) {
  if (size < kStream2HeaderBytes) {
    return "not a valid compressed picture: it ends inside its header after " + byte_count(size);
  }
  std::string reason;
  if (read_stream2_header(bytes, size, header, &reason)) return std::string();
  return "not a valid compressed picture: " + reason;
}

std::string stream2_problem(const std::uint8_t* bytes, std::size_t size, Stream2Header* header) {
  const std::string problem = stream2_header_problem(bytes, size, header);
  if (!problem.empty()) return problem;
  const std::uint8_t* payload = nullptr;
  std::string reason;
  if (read_stream2(bytes, size, header, &payload, &reason)) return std::string();
  return "not a valid compressed picture: " + reason;
}

std::string setting_refusal(const Status& status, SettingName name_of) {
  const std::string setting = status.setting != nullptr ? status.setting : "";
  return name_of(setting) + " may be " + allowed_text(status.allowed);
}

std::string settings_problem(const Status& check, int width, int height, SettingName name_of) {
  const std::string size = std::to_string(width) + " x " + std::to_string(height);
  switch (check.code) {
    case StatusCode::kOk: return std::string();
    case StatusCode::kPictureTooLarge:
      return "the picture is " + size + " pixels; each side may be at most 4095";
    case StatusCode::kPictureTooSmall: break;
    default:  // kInvalidSetting
      return setting_refusal(check, name_of);
  }
  std::string text = "the picture is " + size + " pixels; with these settings its smaller side " +
                     "must be at least " + std::to_string(check.smallest_side);
  if (check.setting != nullptr)
    text += " (or " + setting_refusal(check, name_of) + " for this picture)";
  return text;
}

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

std::string quality_failure(const Status& status, const StreamHeader& header) {
  char text[200];
  switch (status.code) {
    case StatusCode::kPictureTooSmall:
    case StatusCode::kPictureTooLarge:
    case StatusCode::kNoPixels:
      if (status.allowed.kind == AllowedValues::Kind::kUnknown) {
        return "The picture is too small for the quality mode.";
      }
      return "The picture must be " + allowed_text(status.allowed) +
             " pixels each way for the quality mode.";
    case StatusCode::kTargetNotMet:
      if (status.setting == nullptr) return "The picture could not be encoded.";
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
  if (status.allowed.kind == AllowedValues::Kind::kAlone) {
    return "Give one target: a size, a ratio or a PSNR.";
  }
  if (setting == "fixed_header") {
    std::string reason;
    if (status.allowed.kind == AllowedValues::Kind::kRange) {
      reason =
          "the depths and the domain step are 0 to 15, the step type 0 or 1 and the domain "
          "type 0 to 3";
    } else {
      check_stream_header(header, &reason);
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
  for (const auto& refusal : refusals) {
    if (setting == refusal.setting) return refusal.text;
  }
  return "The picture could not be encoded.";
}

}  // namespace qln
