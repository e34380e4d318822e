// The picture's view in the main window: fit to window, actual size or a zoom, scrolled with bars, keys and the wheel.
#pragma once

#include <windows.h>

namespace qln {

// After a picture was put in the window: a newly held picture is shown
// fitted to the window when `fit`, else at actual size, from its top-left.
void view_new_picture(HWND window, bool fit);

// View > Fit to Window, Actual Size, Zoom In and Zoom Out.
LRESULT on_view_command(HWND window, int command);

// Keeps the scroll bars and a fitted picture in step with the window's size.
void on_view_sized(HWND window);

// WM_PAINT: the shown picture, drawn off screen and copied in one step.
void paint_view(HWND window);

// WM_HSCROLL (SB_HORZ) and WM_VSCROLL (SB_VERT).
LRESULT on_view_scroll(HWND window, int bar, WPARAM wparam);

// WM_MOUSEWHEEL: scrolls, or zooms with Ctrl held (Shift: sideways).
LRESULT on_view_wheel(HWND window, WPARAM wparam);

// WM_KEYDOWN: arrows, Page Up and Down, Home and End scroll; + and - zoom.
// False for any other key.
bool on_view_key(HWND window, WPARAM key);

}  // namespace qln
