// Routes the program's warnings to message boxes.
#include "app/message_box_warnings.h"

#include <windows.h>

#include "stream/warnings.h"

namespace qln {
namespace {

void show_message_box(const char* text) {
  MessageBoxA(nullptr, text, "Quilloran", MB_ICONWARNING | MB_OK);
}

}  // namespace

void install_message_box_warnings() { set_warning_sink(show_message_box); }

}  // namespace qln
