// qln's messages on standard error.
#include "messages.h"

#include <cstdio>

#include "commands.h"

namespace qln::cli {

// Turns a failure into one line on standard error plus the exit status a command returns, with the
// stream name "-" spelled out in words.
std::string shown_input(const std::string& path) {
  return path == kStandardStream ? "standard input" : path;
}

std::string shown_output(const std::string& path) {
  return path == kStandardStream ? "standard output" : path;
}

int fail(const std::string& what, const std::string& path, const std::string& reason) {
  // Lines already printed come out ahead of the message when both streams share a terminal.
  std::fflush(stdout);
  std::fprintf(stderr, "qln: %s %s: %s\n", what.c_str(), path.c_str(), reason.c_str());
  return kExitFailure;
}

int fail_usage(const std::string& text) {
  std::fflush(stdout);
  std::fprintf(stderr, "qln: %s\n", text.c_str());
  return kExitFailure;
}

}  // namespace qln::cli
