// Texts the encoder shows or prints; shared by its files and its tests.
#pragma once

namespace qln {

constexpr const char* kNoMatrixMemory = "\nNo memory in matrix allocate.";
constexpr const char* kNoDomainSumsMemory = "No memory for domain pixel sums.";
constexpr const char* kReducePartitions = "Reduce maximum number of quadtree partitions.";
constexpr const char* kCannotOpenOutput = "Can't open output file.";
constexpr const char* kIncompleteOutput =
    "The compressed file could not be written completely; it has been removed.";
constexpr const char* kPictureTooLarge =
    "This picture cannot be compressed: each side must be smaller than 4096 pixels.";
constexpr const char* kPictureTooSmall =
    "This picture cannot be compressed: its smaller side must be at least 32 pixels.";
constexpr const char* kUnusableSettings =
    "This picture cannot be compressed with the encoder's settings.";

constexpr const char* kComputingDomainSums = "\nComputing domain sums... ";
constexpr const char* kAbsurdRangesLine = "\nWarning: so many quadtree partitions yield absurd ranges.";
constexpr const char* kDoneText = "Done.";
constexpr const char* kEncodingImage = "\nEncoding Image.....";
constexpr const char* kStatisticsFormat = "\n Compression = %lf from %d bytes written in %s.\n";

}  // namespace qln
