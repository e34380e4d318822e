// View > Decode at 2x / 4x: the current .qln file decoded on a finer grid, held as a new picture.
#pragma once

#include <windows.h>

namespace qln {

// Decodes the current .qln file at `scale` times its size through the
// public API and holds the result as a new grey picture; a warning says why
// when there is no file or it cannot be decoded.
LRESULT on_decode_zoomed(int scale);

}  // namespace qln
