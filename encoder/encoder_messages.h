// Texts the encoder shows or prints; shared by its files and its tests.
#pragma once

#include <cstdio>
#include <string>

#include "stream/warnings.h"  // kNoMatrixMemory, shared with the decoder

namespace qln {

constexpr const char* kNoDomainSumsMemory = "No memory for domain pixel sums.";
constexpr const char* kReducePartitions = "Reduce maximum number of quadtree partitions.";
constexpr const char* kPictureTooLarge =
    "This picture cannot be compressed: each side must be smaller than 4096 pixels.";
// The smallest side follows from the settings: 32 pixels with the defaults.
constexpr const char* kPictureTooSmallFormat =
    "This picture cannot be compressed: its smaller side must be at least %d pixels.";
constexpr const char* kUnusableSettings =
    "This picture cannot be compressed with the encoder's settings.";

inline std::string picture_too_small_text(int smallest_side) {
  char text[128];
  std::snprintf(text, sizeof text, kPictureTooSmallFormat, smallest_side);
  return text;
}

constexpr const char* kComputingDomainSums = "\nComputing domain sums... ";
constexpr const char* kAbsurdRangesLine = "\nWarning: so many quadtree partitions yield absurd ranges.";
constexpr const char* kDoneText = "Done.";
constexpr const char* kEncodingImage = "\nEncoding Image.....";

}  // namespace qln
