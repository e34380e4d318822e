// Comparing after Compress & Save: the picture that was compressed, the written file decoded, and their difference.
#pragma once

#include <windows.h>

#include <string>

#include "quilloran/quilloran.h"
#include "view/pixel_rows.h"

namespace qln {

// After Compress & Save of `picture` into the file at `qln_path`: keeps a
// copy of the picture and `decoded`, the file decoded through the public
// API (on the worker, beside the encode), for the compare views, and makes
// the file the current .qln file. A decoded picture of another size (none,
// when the decode failed) leaves nothing to compare.
void remember_compressed(const PixelRows& picture, quilloran::GreyPicture decoded,
                         const char* qln_path);

// Makes the file the current .qln file (after Decompress or Open).
void remember_qln_file(const char* qln_path);

// The last .qln file written, decompressed or opened; empty before any.
const std::string& current_qln_file();

// What the window shows: the compare view chosen, or else the held picture
// (no rows when none is held).
PixelRows shown_picture();

// View > Compare (the picture that was compressed and its decoded picture
// in turn) and View > Difference (|compressed - decoded| x 4, at most 255;
// again for the held picture). The status bar names the view shown.
LRESULT on_compare_command(HWND window, int command);

}  // namespace qln
