// How the front ends name the codec's settings: the library names a setting
// as its structures do ("max_depth"), the front ends as qln's option ("--max-depth").
#pragma once

#include <string>

namespace qln {

// "--max-depth" for "max_depth".
std::string option_of(const std::string& setting);

// The library's message with the setting, wherever it names it, named as
// qln's option; unchanged when `setting` is empty.
std::string with_option_name(std::string message, const std::string& setting);

}  // namespace qln
