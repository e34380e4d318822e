// qln's messages on standard error, and the sink that gathers the codec's warnings.
#include "cli/messages.h"

#include <cstdio>

#include "cli/commands.h"
#include "stream/warnings.h"

namespace qln::cli {
namespace {

// One command runs at a time, so one log serves.
std::vector<std::string>& logged_texts() {
  static std::vector<std::string> texts;
  return texts;
}

void log_warning(const char* text) { logged_texts().emplace_back(text); }

}  // namespace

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

WarningLog::WarningLog() {
  logged_texts().clear();
  set_warning_sink(log_warning);
}

WarningLog::~WarningLog() {
  set_warning_sink(nullptr);
  logged_texts().clear();
}

const std::vector<std::string>& WarningLog::texts() const { return logged_texts(); }

std::string WarningLog::last_reason(const std::string& otherwise) const {
  return logged_texts().empty() ? otherwise : as_reason(logged_texts().back());
}

void WarningLog::print_as_warnings(const std::string& path) const {
  std::fflush(stdout);
  for (const std::string& text : logged_texts()) {
    std::fprintf(stderr, "qln: warning for %s: %s\n", path.c_str(), as_reason(text).c_str());
  }
}

}  // namespace qln::cli
