// The status bar: a common-controls status window with a single part, so
// that its whole text is the window's text.
#include "app/status_bar.h"

#include <commctrl.h>

namespace qln {
namespace {

HWND g_status_bar = nullptr;
HWND g_progress_bar = nullptr;  // a child of the status bar, hidden while no work runs

constexpr int kProgressWidth = 160;
constexpr int kProgressSteps = 1000;

// Keeps the progress bar inside the status bar's right end, clear of the grip.
void place_progress_bar() {
  if (g_progress_bar == nullptr) return;
  RECT bar = {};
  GetClientRect(g_status_bar, &bar);
  const int height = bar.bottom - bar.top;
  const int right = bar.right - height;  // the size grip is about as wide as the bar is high
  const int left = right - kProgressWidth > 0 ? right - kProgressWidth : 0;
  MoveWindow(g_progress_bar, left, 2, right - left, height > 4 ? height - 4 : height, TRUE);
}

}  // namespace

void create_status_bar(HWND parent) {
  INITCOMMONCONTROLSEX controls = {sizeof controls, ICC_BAR_CLASSES | ICC_PROGRESS_CLASS};
  InitCommonControlsEx(&controls);
  g_status_bar = CreateWindowExA(0, STATUSCLASSNAMEA, "", WS_CHILD | WS_VISIBLE | SBARS_SIZEGRIP,
                                 0, 0, 0, 0, parent, nullptr,
                                 reinterpret_cast<HINSTANCE>(GetWindowLongPtrA(parent, GWLP_HINSTANCE)),
                                 nullptr);
  g_progress_bar = CreateWindowExA(0, PROGRESS_CLASSA, "", WS_CHILD | PBS_SMOOTH, 0, 0, 0, 0,
                                   g_status_bar, nullptr,
                                   reinterpret_cast<HINSTANCE>(GetWindowLongPtrA(parent, GWLP_HINSTANCE)),
                                   nullptr);
  SendMessageA(g_progress_bar, PBM_SETRANGE32, 0, kProgressSteps);
}

void on_status_bar_parent_sized() {
  if (g_status_bar != nullptr) SendMessageA(g_status_bar, WM_SIZE, 0, 0);
  place_progress_bar();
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

void show_status_progress(double fraction) {
  if (g_progress_bar == nullptr) return;
  const double clamped = fraction < 0.0 ? 0.0 : (fraction > 1.0 ? 1.0 : fraction);
  SendMessageA(g_progress_bar, PBM_SETPOS, static_cast<WPARAM>(clamped * kProgressSteps), 0);
  if (!IsWindowVisible(g_progress_bar)) {
    place_progress_bar();
    ShowWindow(g_progress_bar, SW_SHOW);
  }
}

void hide_status_progress() {
  if (g_progress_bar != nullptr) ShowWindow(g_progress_bar, SW_HIDE);
}

}  // namespace qln
