// The status bar: a common-controls status window with a single part, so
// that its whole text is the window's text.
#include "app/status_bar.h"

#include <commctrl.h>

namespace qln {
namespace {

HWND g_status_bar = nullptr;

}  // namespace

void create_status_bar(HWND parent) {
  INITCOMMONCONTROLSEX controls = {sizeof controls, ICC_BAR_CLASSES};
  InitCommonControlsEx(&controls);
  g_status_bar = CreateWindowExA(0, STATUSCLASSNAMEA, "", WS_CHILD | WS_VISIBLE | SBARS_SIZEGRIP,
                                 0, 0, 0, 0, parent, nullptr,
                                 reinterpret_cast<HINSTANCE>(GetWindowLongPtrA(parent, GWLP_HINSTANCE)),
                                 nullptr);
}

void on_status_bar_parent_sized() {
  if (g_status_bar != nullptr) SendMessageA(g_status_bar, WM_SIZE, 0, 0);
}

int status_bar_height() {
  if (g_status_bar == nullptr) return 0;
  RECT bar = {};
  GetWindowRect(g_status_bar, &bar);
  return bar.bottom - bar.top;
}

void set_status_text(const std::string& text) {
  if (g_status_bar != nullptr) SetWindowTextA(g_status_bar, text.c_str());
}

std::string status_text() {
  if (g_status_bar == nullptr) return std::string();
  std::string text(static_cast<std::size_t>(GetWindowTextLengthA(g_status_bar)) + 1, '\0');
  text.resize(static_cast<std::size_t>(GetWindowTextA(g_status_bar, &text[0], static_cast<int>(text.size()))));
  return text;
}

}  // namespace qln
