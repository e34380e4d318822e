// Warning hook: the codec's user-facing warnings, shown by whoever hosts it.
#pragma once

namespace qln {

// What a warning reports, beside its text: a host that acts on a failure
// (the library turning it into a status) reads this, never the text.
enum class WarningCause { kOther, kNoMemory };

// The text shown when the codec runs out of memory (the encoder's and the
// decoder's alike).
constexpr const char* kNoMatrixMemory = "\nNo memory in matrix allocate.";

using WarningSink = void (*)(const char* text);

// Installs the function that shows warnings (a message box in the program,
// standard error in the command-line tool). Null restores the default, which
// writes the text to standard error.
void set_warning_sink(WarningSink sink);

// Shows the text through the calling thread's host output when one is in
// scope (see host_output.h), otherwise through the installed sink.
void show_warning(const char* text, WarningCause cause = WarningCause::kOther);

}  // namespace qln
