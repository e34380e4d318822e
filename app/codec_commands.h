// Compress & Save and Decompress: the program's own two codec commands, run on the worker thread.
#pragma once

#include <windows.h>

#include "app/background_work.h"
#include "app/file_codec.h"
#include "io/png_image.h"
#include "quilloran/quilloran.h"

namespace qln {

// Where the commands' texts go in the program: lines on standard output,
// warnings in message boxes.
CommandOutput program_output();

// An observer for work on the worker thread: its progress in the status bar,
// stopped by Cancel Work, the codec's lines on standard output until then.
quilloran::Observer worker_observer(const WorkControl& control);

// The held picture a compress command may start on: null, having said
// "No image loaded", when none is held, and null while other work runs.
const PngImage* picture_to_compress();

// File > Compress & Save QLN...: the picture at the program's settings, on
// the worker thread; the file made once the domain pool is built and written
// whole, or not at all.
LRESULT on_compress_save();

// File > Decompress QLN...: the file decoded on the worker thread into the
// held picture's part it shares with the file's picture.
LRESULT on_decompress();

}  // namespace qln
