// ProgressHook: how the codec tells its host how far a long step has come, without printing.
#pragma once

#include <functional>

namespace qln {

// Called with the fraction of the step done, from 0 to 1, never decreasing.
// Calls may come from the codec's worker threads, but never two at once. An
// empty hook is never called.
using ProgressHook = std::function<void(double fraction)>;

}  // namespace qln
