// Opening a PNG picture or a .qln file as a new picture: File > Open, the
// file named on the command line, and files dropped on the window.
#pragma once

#include <windows.h>
#include <shellapi.h>

namespace qln {

// Makes the file's picture the held one, sized as the file's picture: a PNG
// (told by its signature) as Load Image reads it, anything else decoded as a
// .qln stream of either format in the background, the picture held once the
// decode is done. On failure the held picture stays and a warning says why.
// Returns true when the file was opened or its decode started.
bool open_picture_file(const char* path);

// File > Open: the open dialog, then open_picture_file.
LRESULT on_open();

// WM_DROPFILES: opens the first file dropped and releases the drop.
LRESULT on_drop_files(HDROP drop);

}  // namespace qln
