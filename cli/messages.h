// qln's messages on standard error, all in one form: "qln: <what failed> <path>: <reason>".
#pragma once

#include <string>

#include "io/setting_names.h"

namespace qln::cli {

// How a file name appears in messages: "-" is standard input or output.
std::string shown_input(const std::string& path);
std::string shown_output(const std::string& path);

// Prints "qln: <what> <path>: <reason>" and returns the failure exit status.
int fail(const std::string& what, const std::string& path, const std::string& reason);

// Prints "qln: <text>" and returns the failure exit status.
int fail_usage(const std::string& text);

// The library names a setting as its structures do ("max_depth"), qln as
// its option ("--max-depth"): the front ends' shared naming.
using qln::option_of;
using qln::with_option_name;

// The line after a file is written: the ratio, its bytes and its name.
constexpr const char* kStatisticsFormat = "\n Compression = %lf from %d bytes written in %s.\n";

}  // namespace qln::cli
