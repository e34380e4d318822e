// qln's messages on standard error.
#include "messages.h"

#include <cstdio>

#include "commands.h"

namespace qln::cli {

std::string shown_input(const std::string& path) {
  return path == kStandardStream ? "standard input" : path;
}

std::string shown_output(const std::string& path) {
  return path == kStandardStream ? "standard output" : path;
}

int fail(const std::string& what, const std::string& path, const std::string& reason) {
  std::fflush(stdout);
  std::fprintf(stderr, "qln: %s %s: %s\n", what.c_str(), path.c_str(), reason.c_str());
  return kExitFailure;
}

int fail_usage(const std::string& text) {
  std::fflush(stdout);
  std::fprintf(stderr, "qln: %s\n", text.c_str());
  return kExitFailure;
}

std::string option_of(const std::string& setting) {
  std::string option = "--" + setting;
  for (char& c : option) {
    if (c == '_') c = '-';
  }
  return option;
}

std::string with_option_name(std::string message, const std::string& setting) {
  if (setting.empty()) return message;
  const std::string option = option_of(setting);
  for (std::size_t at = message.find(setting); at != std::string::npos;
       at = message.find(setting, at + option.size())) {
    message.replace(at, setting.size(), option);
  }
  return message;
}

}  // namespace qln::cli
