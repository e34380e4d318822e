// How many threads an encoding's planes, pool and search share.
#pragma once

#include <algorithm>

#include "kernels/parallel_for.h"

namespace qln {

// Pixels of the picture for each thread of the automatic setting: below
// that, starting a thread costs about what it saves.
constexpr double kPixelsPerEncoderThread = 65536.0;

// An explicit setting as it is; the automatic one (0) one thread per usable
// processor while each has kPixelsPerEncoderThread pixels or more.
inline int encoder_threads(int setting, int height, int width) {
  const int threads = thread_count(setting);
  if (setting > 0) return threads;
  const double pixels = static_cast<double>(height) * static_cast<double>(width);
  return static_cast<int>(
      std::max(1.0, std::min(static_cast<double>(threads), pixels / kPixelsPerEncoderThread)));
}

}  // namespace qln
