// The qln subcommands and their options; each run_ function returns the process exit status.
#pragma once

#include <string>

#include "io/grey_image.h"
#include "io/png_image.h"
#include "quilloran/quilloran.h"

namespace qln::cli {

// Exit status of a command refused for bad input or a failed operation.
constexpr int kExitFailure = 2;

// A file name that stands for standard input or standard output.
constexpr const char* kStandardStream = "-";

struct InfoOptions {
  std::string input;
};

struct EncodeOptions {
  std::string input;
  std::string output;
  quilloran::EncoderSettings settings;
  GreyReading reading = GreyReading::kLuma;
  // Quality mode: the target given, if any; then every setting is chosen.
  quilloran::QualitySettings quality;
  // Why an option given is one the chosen format does not take ("--max-depth
  // applies to format 1 only"), or empty.
  std::string format_refusal;
  bool report = false;  // decode the file written and print its figures
  bool quiet = false;
};

struct DecodeOptions {
  std::string input;
  std::string output;
  std::string base;  // --into: the picture decoded into; empty for a new grey one
  int iterations = 10;
  int scale = 1;     // --scale: 1, 2, 4 or 8 times the file's size
  int reduce = 1;    // --reduce: 1/1, 1/2, 1/4 or 1/8 of it (rounded up)
  bool quiet = false;
};

struct CompareOptions {
  std::string first;
  std::string second;
  GreyReading reading = GreyReading::kLuma;
  bool json = false;
};

struct ThumbnailOptions {
  std::string input;
  std::string output;
  int size = 256;  // the thumbnail's longer side, in pixels
};

int run_info(const InfoOptions& options);
int run_encode(const EncodeOptions& options);
int run_decode(const DecodeOptions& options);
int run_compare(const CompareOptions& options);
int run_thumbnail(const ThumbnailOptions& options);

// Several inputs, each written into the batch's folder under its own name.
struct Batch;
int run_encode_batch(const EncodeOptions& options, const Batch& batch);
int run_decode_batch(const DecodeOptions& options, const Batch& batch);

}  // namespace qln::cli
