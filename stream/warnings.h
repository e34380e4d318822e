// Warning hook: the codec's warnings as statuses, worded by whoever hosts it.
#pragma once

#include "stream/status.h"

namespace qln {

using WarningSink = void (*)(const Status& status);

// Installs the function that takes warnings when no host output is in scope
// (see host_output.h). Null restores the default, which drops them: the
// codec words nothing itself, and a call's result already says whether it
// failed. The library, the tests and the fuzz targets install their own.
void set_warning_sink(WarningSink sink);

// Reports a warning: a failure that ends the call (its code says which), or
// kMaxDepthPastPicture, which ends none. It goes to the calling thread's host
// output when one is in scope, otherwise to the installed sink. Hosts act on
// the status and word it themselves (library/reasons.h).
void show_warning(const Status& status);

}  // namespace qln
