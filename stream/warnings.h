// Warning hook: the codec's user-facing warnings, shown by whoever hosts it.
#pragma once

#include "stream/status.h"

namespace qln {

// The text shown when the codec runs out of memory (the encoder's and the
// decoder's alike).
constexpr const char* kNoMatrixMemory = "\nNo memory in matrix allocate.";

using WarningSink = void (*)(const char* text);

// Installs the function that shows warnings (a message box in the program,
// standard error in the command-line tool). Null restores the default, which
// writes the text to standard error.
void set_warning_sink(WarningSink sink);

// Shows the text through the calling thread's host output when one is in
// scope (see host_output.h), otherwise through the installed sink. `code`
// is the failure the warning reports, for a host that acts on it (the
// library turning it into its status), which reads the code, never the
// text; a warning that ends no call keeps the default.
void show_warning(const char* text, StatusCode code = StatusCode::kFailed);

}  // namespace qln
