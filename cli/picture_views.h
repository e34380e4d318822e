// Picture views: a loaded picture's rows as the public API's target, and the codec's lines on standard output.
#pragma once

#include <cstdio>

#include "quilloran/quilloran.h"
#include "view/pixel_rows.h"

namespace qln::cli {

// The rows as one block with a stride. False when they are not evenly spaced
// (pictures qln reads and makes always are).
inline bool stride_of(const PixelRows& rows, std::ptrdiff_t* stride) {
  *stride = rows.height > 1 ? rows.rows[1] - rows.rows[0] : rows.width;
  for (int y = 1; y < rows.height; ++y) {
    if (rows.rows[y] != rows.rows[0] + y * *stride) return false;
  }
  return rows.height > 0;
}

inline bool target_of(const PixelRows& rows, quilloran::GreyTarget* target) {
  std::ptrdiff_t stride = 0;
  if (!stride_of(rows, &stride)) return false;
  *target = quilloran::GreyTarget{rows.rows[0], rows.width, rows.height, stride};
  return true;
}

// The codec's progress and statistics lines, printed as the program prints them.
inline void print_line(const char* text) {
  std::fputs(text, stdout);
  std::fflush(stdout);
}

}  // namespace qln::cli
