// The file commands: their dialogs, actions and after-steps.
#pragma once

#include <windows.h>

#include <string>

namespace qln {

// Which dialog and action a file command uses.
enum FileCommandKind {
  kLoadImage = 0,
  kSaveImage = 1,
  kDecompress = 2,
  kCompressSave = 3,
  kOpen = 4,
};

// Shows the kind's open or save dialog; true with the name confirmed.
bool ask_file_name(int kind, std::string* file_name);

// Shows the kind's open or save dialog and, if a name is confirmed, runs the
// kind's action on it.
void run_file_command(int kind);

// Reads a PNG file; the held picture is replaced only when the whole file was
// read, otherwise it stays and a warning is shown. Returns 1 on success.
int load_png(const char* file_name);

// Writes the held picture as PNG; on failure the picture stays held, an
// existing file is left as it was, and a warning is shown. Returns 1 on success.
int save_png(const char* file_name);

// Resizes the window so that the held picture fills its client area above
// the status bar, and repaints it; nothing when no picture is held. A
// picture larger than the screen's work area gets a window filling the work
// area, the picture fitted to it.
void fit_window_to_picture();

// Handlers of the menu commands; each returns 0 to the system.
LRESULT on_load_image();
LRESULT on_save_image();

}  // namespace qln
