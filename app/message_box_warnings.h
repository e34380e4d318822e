// Routes the program's warnings to message boxes.
#pragma once

#include <string>

namespace qln {

// From now on show_warning shows a message box owned by the main window,
// caption "Quilloran", warning icon, OK button.
void install_message_box_warnings();

// While one lives, the warnings shown name the file a command works on
// after their own text, and a file that cannot be opened gets the system's
// reason too.
class WarningFile {
 public:
  explicit WarningFile(const char* path);
  ~WarningFile();
  WarningFile(const WarningFile&) = delete;
  WarningFile& operator=(const WarningFile&) = delete;

 private:
  std::string kept_;
};

}  // namespace qln
