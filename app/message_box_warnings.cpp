// The program's warnings as message boxes over the main window.
#include "app/message_box_warnings.h"

#include <windows.h>

#include "app/main_window.h"

namespace qln {

void show_warning(const std::string& text) {
  MessageBoxA(main_window(), text.c_str(), "Quilloran", MB_ICONWARNING | MB_OK);
}

}  // namespace qln
