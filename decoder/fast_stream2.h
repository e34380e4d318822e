// fast_stream2: the format-2 iterations with every leaf's map laid out once
// and applied row by row, with SSE2 kernels where the target has them. Gives
// the pixels of the straightforward iterations in decode_stream2.cpp, which
// the tests compare it against.
#pragma once

#include "decoder/decode_stream2.h"

namespace qln {

// As iterate_stream2 (a grid `scale` times finer, 1, 2, 4 or 8), by the fast
// kernels, or their portable versions when simd_enabled() is off.
PaddedPicture2 iterate_stream2_fast(const Stream2Contents& contents, int scale, int iterations,
                                    const ProgressHook& progress = ProgressHook{});

// As filter_edges2 on a picture at full size or finer (picture->reduce 1).
void filter_edges2_fast(const std::vector<Leaf2>& leaves, int strength, bool wide,
                        PaddedPicture2* picture, std::vector<std::uint8_t>* scratch = nullptr);

}  // namespace qln
