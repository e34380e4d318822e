// Routes the program's warnings to message boxes.
#include "app/message_box_warnings.h"

#include <windows.h>

#include "app/main_window.h"
#include "stream/warnings.h"

namespace qln {
namespace {

// Owned by the main window, so that it stays modal to it (none before the
// window exists).
void show_message_box(const char* text) {
  MessageBoxA(main_window(), text, "Quilloran", MB_ICONWARNING | MB_OK);
}

}  // namespace

void install_message_box_warnings() { set_warning_sink(show_message_box); }

}  // namespace qln
