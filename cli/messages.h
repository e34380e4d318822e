// qln's messages on standard error, all in one form: "qln: <what failed> <path>: <reason>".
#pragma once

#include <string>
#include <vector>

namespace qln::cli {

// How a file name appears in messages: "-" is standard input or output.
std::string shown_input(const std::string& path);
std::string shown_output(const std::string& path);

// Prints "qln: <what> <path>: <reason>" and returns the failure exit status.
int fail(const std::string& what, const std::string& path, const std::string& reason);

// Prints "qln: <text>" and returns the failure exit status.
int fail_usage(const std::string& text);

// A codec text as a reason: line breaks at its ends and its final full stop
// dropped, inner blank lines turned into ": ".
std::string as_reason(const std::string& text);

// Collects the warnings the codec shows (show_warning) while it lives, so
// that a command can turn them into its own lines; the codec's default sink
// is back afterwards.
class WarningLog {
 public:
  WarningLog();
  ~WarningLog();
  WarningLog(const WarningLog&) = delete;
  WarningLog& operator=(const WarningLog&) = delete;

  const std::vector<std::string>& texts() const;
  // The last warning as a reason, or `otherwise` when none was shown.
  std::string last_reason(const std::string& otherwise) const;
  // Prints every warning as "qln: warning for <path>: <text>".
  void print_as_warnings(const std::string& path) const;
};

}  // namespace qln::cli
