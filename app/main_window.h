// The main window's globals: the program's instance and the window handle.
#pragma once

#include <windows.h>

namespace qln {

// The instance the About box and the icons are loaded from.
HINSTANCE program_instance();

// The main window: owner of the file dialogs, resized after a load.
HWND main_window();

}  // namespace qln
