// The commands of work that runs in the background: Compress with Settings,
// Cancel Work, and what the other commands may do meanwhile.
#pragma once

#include <windows.h>

namespace qln {

// File > Compress with Settings: the settings dialog, then the file's name,
// then the encode on the worker thread; the file is written only when it
// succeeds, and the status bar gives its figures.
LRESULT on_compress_with_settings();

// File > Cancel Work: the running work is dropped and nothing is written.
LRESULT on_cancel_work();

// Whether the command must wait while work runs (it would load, replace or
// write what the work uses); it is then refused with a word in the status bar.
bool refused_while_working(UINT command);

// Before the window closes (Exit, Q, Escape, the close box): true when it
// may, having asked whether to stop the work when some runs.
bool may_close_window();

// Greys the commands that must wait and enables Cancel Work while work runs.
void on_file_menu_opening(HMENU menu);

}  // namespace qln
