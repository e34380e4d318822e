// The status bar along the bottom of the main window: one line of text about
// the held picture and the last file written or read.
#pragma once

#include <windows.h>

#include <string>

namespace qln {

// Creates the bar as a child of `parent`; it keeps itself along the parent's
// bottom edge as long as on_status_bar_parent_sized is called on WM_SIZE.
void create_status_bar(HWND parent);

// Moves the bar to the parent's new bottom edge.
void on_status_bar_parent_sized();

// The bar's height in pixels, 0 before it exists.
int status_bar_height();

// Replaces the bar's text.
void set_status_text(const std::string& text);

// The bar's text.
std::string status_text();

}  // namespace qln
