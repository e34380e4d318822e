// qln's messages on standard error, all in one form: "qln: <what failed> <path>: <reason>".
#pragma once

#include <string>

namespace qln::cli {

// How a file name appears in messages: "-" is standard input or output.
std::string shown_input(const std::string& path);
std::string shown_output(const std::string& path);

// Prints "qln: <what> <path>: <reason>" and returns the failure exit status.
int fail(const std::string& what, const std::string& path, const std::string& reason);

// Prints "qln: <text>" and returns the failure exit status.
int fail_usage(const std::string& text);

}  // namespace qln::cli
