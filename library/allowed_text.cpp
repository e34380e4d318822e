// allowed_text: each kind of allowed values in words.
#include "library/allowed_text.h"

namespace qln {
namespace {

std::string range_text(int low, int high) {
  return low == high ? std::to_string(low) : std::to_string(low) + " to " + std::to_string(high);
}

}  // namespace

std::string allowed_text(const AllowedValues& allowed) {
  using Kind = AllowedValues::Kind;
  switch (allowed.kind) {
    case Kind::kUnknown: break;
    case Kind::kRange: return range_text(allowed.low, allowed.high);
    case Kind::kUpToMaxDepth:
      return range_text(allowed.low, allowed.high) + " (not above the maximum depth)";
    case Kind::kFixed: return "only the decoder's fixed value";
    case Kind::kFromZero: return "a number from 0 up";
    case Kind::kAboveZero: return "a number above 0";
    case Kind::kGridFactor: return "1, 2, 4 or 8";
    case Kind::kOneWhenScaled: return "1 when the scale is not 1";
    case Kind::kAlone:  // worded by the sentence that names the targets
      break;
  }
  return std::string();
}

}  // namespace qln
