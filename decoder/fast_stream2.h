// fast_stream2: the format-2 iterations with every leaf's map laid out once
// and applied row by row, with SSE2 kernels where the target has them. Gives
// the pixels of the straightforward iterations in decode_stream2.cpp, which
// the tests compare it against.
#pragma once

#include <cstddef>
#include <memory>

#include "decoder/decode_stream2.h"

namespace qln {

// As iterate_stream2 (a grid `scale` times finer, 1, 2, 4 or 8), by the fast
// kernels, or their portable versions when simd_enabled() is off.
PaddedPicture2 iterate_stream2_fast(const Stream2Contents& contents, int scale, int iterations,
                                    const ProgressHook& progress = ProgressHook{});

// The fast iterations' pictures and the leaves' maps, with the first
// iteration written, built up leaf by leaf while the partition is still
// being read: add() takes the leaves read so far, in the order read.
class FastStream2Start {
 public:
  // For the stream of this header on a grid `scale` times finer.
  FastStream2Start(const Stream2Header& header, int scale, int iterations);
  ~FastStream2Start();
  FastStream2Start(FastStream2Start&&) noexcept;
  FastStream2Start& operator=(FastStream2Start&&) noexcept;

  // Room for this many mapped leaves' maps at once.
  void reserve(std::size_t leaves);
  // Lays out leaves[laid_out()] .. leaves[count - 1].
  void add(const Leaf2* leaves, std::size_t count);
  std::size_t laid_out() const;

 private:
  friend PaddedPicture2 iterate_stream2_fast(const Stream2Contents&, FastStream2Start,
                                             const ProgressHook&);
  struct State;
  std::unique_ptr<State> state_;
};

// The iterations from a start that holds every leaf of `contents`.
PaddedPicture2 iterate_stream2_fast(const Stream2Contents& contents, FastStream2Start start,
                                    const ProgressHook& progress = ProgressHook{});

// As filter_edges2 on a picture at full size or finer (picture->reduce 1).
void filter_edges2_fast(const std::vector<Leaf2>& leaves, int strength, bool wide,
                        PaddedPicture2* picture, std::vector<std::uint8_t>* scratch = nullptr);

}  // namespace qln
