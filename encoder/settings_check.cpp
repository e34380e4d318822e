// check_encoder_settings: the format's field ranges, then the header each picture size gives.
#include "encoder/settings_check.h"

#include <algorithm>
#include <cmath>

#include "encoder/domain_pool.h"
#include "stream/stream_format.h"

namespace qln {
namespace {

// Largest value of a 4-bit header field.
constexpr int kLargestField = 15;
// Largest thread count taken; more than this is surely a mistake.
constexpr int kMostThreads = 1024;

bool unknown(const AllowedValues& allowed) { return allowed.kind == AllowedValues::Kind::kUnknown; }

bool outside(int value, int low, int high) { return value < low || value > high; }

// The first setting whose value no header field or search can carry.
bool check_field_ranges(const EncoderSettings& s, Status* check) {
  const EncoderSettings fixed;
  if (s.scale_bits != fixed.scale_bits || s.offset_bits != fixed.offset_bits ||
      s.scale_limit != fixed.scale_limit) {
    // The decoder reads the coefficients with these values; the file does not carry them.
    const char* name = s.scale_bits != fixed.scale_bits    ? "scale_bits"
                       : s.offset_bits != fixed.offset_bits ? "offset_bits"
                                                             : "scale_limit";
    *check = invalid_setting(name, AllowedValues{AllowedValues::Kind::kFixed});
    return false;
  }
  struct Range {
    const char* name;
    int value;
    int low;
    int high;
  };
  const Range ranges[] = {
      {"min_depth", s.min_depth, 1, kLargestField},
      {"max_depth", s.max_depth, 1, kLargestField},
      {"domain_step", s.domain_step, 1, kLargestField},
      {"step_type", s.step_type, 0, 1},
      {"domain_type", s.domain_type, 0, 3},
      {"only_positive", s.only_positive, 0, 1},
      {"subclass_search", s.subclass_search, 0, 1},
      {"fullclass_search", s.fullclass_search, 0, 1},
      {"threads", s.threads, 0, kMostThreads},
  };
  for (const Range& r : ranges) {
    if (outside(r.value, r.low, r.high)) {
      *check = invalid_setting(r.name, allowed_range(r.low, r.high));
      return false;
    }
  }
  if (s.min_depth > s.max_depth) {
    *check = invalid_setting("min_depth",
                             AllowedValues{AllowedValues::Kind::kUpToMaxDepth, 1, s.max_depth});
    return false;
  }
  if (std::isnan(s.tolerance) || s.tolerance < 0.0) {
    *check = invalid_setting("tolerance", AllowedValues{AllowedValues::Kind::kFromZero});
    return false;
  }
  return true;
}

bool header_passes(const EncoderSettings& settings, int height, int width) {
  return check_stream_header(encoder_stream_header(settings, height, width)).ok();
}

// The smallest power-of-two side whose square picture passes; 0 for none.
// Passing only gets easier as the picture's top exponent grows.
int smallest_side(const EncoderSettings& settings) {
  for (int side = 1; side <= kMaxPictureSide; side *= 2) {
    if (header_passes(settings, side, side)) return side;
  }
  return 0;
}

// Names the setting that keeps this picture's header from passing, and the
// values that would let it pass with the others unchanged.
void blame_setting(const EncoderSettings& settings, int height, int width, Status* check) {
  const int top = top_exponent(height, width);
  const auto values_that_pass = [&](int EncoderSettings::*field, int low, int high) {
    EncoderSettings trial = settings;
    int first = 0;
    int last = 0;
    for (int value = low; value <= high; ++value) {
      trial.*field = value;
      if (!header_passes(trial, height, width)) continue;
      if (first == 0) first = value;
      last = value;
    }
    return first == 0 ? AllowedValues{} : allowed_range(first, last);
  };
  // When no single change would do, the limit this picture sets on the
  // setting is named all the same.
  if (settings.min_depth > top) {
    check->setting = "min_depth";
    check->allowed = values_that_pass(&EncoderSettings::min_depth, 1, settings.max_depth);
    if (unknown(check->allowed) && top >= 1) check->allowed = allowed_range(1, top);
  } else if (settings.max_depth > top + 1) {
    check->setting = "max_depth";
    check->allowed = values_that_pass(&EncoderSettings::max_depth, settings.min_depth, top + 1);
  } else {
    check->setting = "domain_step";
    check->allowed = values_that_pass(&EncoderSettings::domain_step, 1, kLargestField);
  }
  if (unknown(check->allowed)) check->setting = nullptr;
}

}  // namespace

Status check_encoder_settings(const EncoderSettings& settings, int height, int width) {
  Status check;
  if (!check_field_ranges(settings, &check)) return check;
  check.smallest_side = smallest_side(settings);
  if (height > kMaxPictureSide || width > kMaxPictureSide) {
    check.code = StatusCode::kPictureTooLarge;
    return check;
  }
  if (check.smallest_side == 0) {
    // No picture is large enough: the settings themselves are at fault, as
    // the largest picture shows.
    blame_setting(settings, kMaxPictureSide, kMaxPictureSide, &check);
    check.code = StatusCode::kInvalidSetting;
    return check;
  }
  if (height >= 1 && width >= 1 && header_passes(settings, height, width)) return check;
  if (height >= 1 && width >= 1) blame_setting(settings, height, width, &check);
  check.code = StatusCode::kPictureTooSmall;
  return check;
}

}  // namespace qln
