// About box: closes on OK or Cancel (Enter, Escape, the close box).
#include "app/about_box.h"

namespace qln {

INT_PTR CALLBACK about_box_procedure(HWND dialog, UINT message, WPARAM wparam, LPARAM) {
  switch (message) {
    case WM_INITDIALOG:
      return TRUE;  // the system sets the keyboard focus
    case WM_COMMAND: {
      const int command = LOWORD(wparam);
      if (command == IDOK || command == IDCANCEL) {
        EndDialog(dialog, command);
        return TRUE;
      }
      return FALSE;
    }
    default:
      return FALSE;
  }
}

}  // namespace qln
