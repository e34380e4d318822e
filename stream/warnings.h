// Warning hook: the codec's user-facing warnings, shown by whoever hosts it.
#pragma once

namespace qln {

using WarningSink = void (*)(const char* text);

// Installs the function that shows warnings (a message box in the program,
// standard error in the command-line tool). Null restores the default, which
// writes the text to standard error.
void set_warning_sink(WarningSink sink);

// Shows the text through the calling thread's host output when one is in
// scope (see host_output.h), otherwise through the installed sink.
void show_warning(const char* text);

}  // namespace qln
