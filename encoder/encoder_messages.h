// Progress lines the encoder prints; shared by its files and its tests.
#pragma once

namespace qln {

constexpr const char* kComputingDomainSums = "\nComputing domain sums... ";
constexpr const char* kAbsurdRangesLine = "\nWarning: so many quadtree partitions yield absurd ranges.";
constexpr const char* kDoneText = "Done.";
constexpr const char* kEncodingImage = "\nEncoding Image.....";

}  // namespace qln
