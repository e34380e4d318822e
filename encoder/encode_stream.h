// encode_stream: one whole encoding into bytes in memory, the driver that
// the library and the benchmarks share.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "encoder/encoder_settings.h"
#include "stream/progress.h"
#include "view/pixel_rows.h"

namespace qln {

// Which search finds each range's best domain. Both give the same bytes; the
// reference is the plain candidate-by-candidate walk that tests and
// benchmarks compare the fast one against.
enum class SearchMethod { kFast, kReference };

// Builds the planes and the domain pool (printing their progress text),
// calls before_search, if given, and stops with false when it does; then
// prints "\nEncoding Image.....", writes the whole stream into `bytes` and
// prints "Done.". Refusals (check_encoder_settings' status, or kNoPixels
// for a picture without rows) and failures go through show_warning. The fast
// search tells `progress`, if set, how much of the picture it has searched;
// nothing is printed between its first call and its call with 1.
bool encode_stream(const PixelRows& image, const EncoderSettings& settings,
                   std::vector<std::uint8_t>& bytes, SearchMethod method = SearchMethod::kFast,
                   const std::function<bool()>& before_search = {},
                   const ProgressHook& progress = {});

}  // namespace qln
