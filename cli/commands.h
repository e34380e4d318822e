// The qln subcommands and their options; each run_ function returns the process exit status.
#pragma once

#include <string>

#include "encoder/encoder_settings.h"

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
  EncoderSettings settings;
  bool quiet = false;
};

struct DecodeOptions {
  std::string input;
  std::string output;
  std::string base;  // --into: the picture decoded into; empty for a new grey one
  bool quiet = false;
};

int run_info(const InfoOptions& options);
int run_encode(const EncodeOptions& options);
int run_decode(const DecodeOptions& options);

}  // namespace qln::cli
