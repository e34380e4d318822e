// Routes the program's warnings to message boxes.
#pragma once

namespace qln {

// From now on show_warning shows a message box owned by the main window,
// caption "Quilloran", warning icon, OK button.
void install_message_box_warnings();

}  // namespace qln
