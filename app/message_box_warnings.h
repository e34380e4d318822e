// The program's warnings: one message box each, owned by the main window.
#pragma once

#include <string>

namespace qln {

// Shows the text in a message box owned by the main window (none before the
// window exists): caption "Quilloran", warning icon, OK button. Returns when
// it is closed.
void show_warning(const std::string& text);

}  // namespace qln
