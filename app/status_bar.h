// The status bar along the bottom of the main window: one line of text about
// the held picture and the last file written or read, and the progress of
// work running in the background.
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

// A progress bar at the bar's right end while work runs: shown with the share
// done (0 to 1), hidden again by hide_status_progress.
void show_status_progress(double fraction);
void hide_status_progress();

}  // namespace qln
