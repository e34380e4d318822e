// About box: the dialog procedure of dialog resource 103.
#pragma once

#include <windows.h>

namespace qln {

INT_PTR CALLBACK about_box_procedure(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam);

}  // namespace qln
