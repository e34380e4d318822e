// The picture's view: its scale and scroll position, the scroll bars, and
// painting through an off-screen bitmap so that nothing tears or flickers.
#include "app/picture_view.h"

#include <algorithm>
#include <climits>

#include "app/compare_views.h"
#include "app/current_image.h"
#include "app/paint_picture.h"
#include "app/status_bar.h"
#include "resources/resource.h"

namespace qln {
namespace {

// Holds the view's mode, zoom and scroll offset in file-level variables and turns menu, key, wheel
// and scroll bar input into changes of them. Such input ends in scroll_to, directly or through
// zoom or show_whole; it stores a rough offset, lets update_scroll_bars trim it to the picture and
// then invalidates the view. The scale is worked out afresh from the window by current_scale
// whenever it is needed, so a fitted picture follows a resize without stored state. Painting only
// reads this state, so offsets must be trimmed before the repaint.
enum class ViewMode { kFit, kZoom };

ViewMode g_mode = ViewMode::kZoom;
ViewScale g_zoom;            // the scale outside Fit to Window
int g_left = 0;              // the scaled picture's point at the view's top-left
int g_top = 0;
// Generation of the picture last given a fresh view; view_new_picture compares against it.
std::uint64_t g_shown_generation = 0;
// True while update_scroll_bars runs, since its own SetScrollInfo calls can resize the client area
// and lead back into it.
bool g_updating_bars = false;

constexpr int kLineStep = 32;  // pixels an arrow key or a wheel notch's line scrolls
constexpr int kWheelLines = 3;
constexpr int kMostZoomSteps = 4;  // zoom from 1/16 to 16 in steps of two

// The client area above the status bar.
RECT view_area(HWND window) {
  RECT area = {};
  GetClientRect(window, &area);
  // The max keeps the area from turning negative when the window is shorter than the status bar.
  area.bottom = std::max(area.top, area.bottom - status_bar_height());
  return area;
}

ViewScale current_scale(HWND window, const PixelRows& picture) {
  if (g_mode == ViewMode::kZoom || picture.width <= 0) return g_zoom;
  const RECT area = view_area(window);
  const long long width = std::max<long long>(1, area.right);
  const long long height = std::max<long long>(1, area.bottom);
  // The smaller of width / picture width and height / picture height.
  if (height * picture.width <= width * picture.height) return {height, picture.height};
  return {width, picture.width};
}

// Rounds up so that a partly covered last pixel still counts: a side of 5 at 1/2 gives (5 + 2 - 1)
// / 2 = 3.
long long scaled_extent(int side, ViewScale scale) {
  return (static_cast<long long>(side) * scale.num + scale.den - 1) / scale.den;
}

void mark_menu(HWND window) {
  HMENU menu = GetMenu(window);
  const bool fit = g_mode == ViewMode::kFit;
  // Compares the ratio, so zooming back to 1/1 ticks Actual Size too, while a fitted picture that
  // happens to be at 1/1 ticks only Fit to Window.
  const bool actual = !fit && g_zoom.num == g_zoom.den;
  CheckMenuItem(menu, IDM_VIEW_FIT, MF_BYCOMMAND | (fit ? MF_CHECKED : MF_UNCHECKED));
  CheckMenuItem(menu, IDM_VIEW_ACTUAL, MF_BYCOMMAND | (actual ? MF_CHECKED : MF_UNCHECKED));
}

// Sets both bars from the scaled picture and the view's size; a bar shows
// only while the picture is larger than the view that way. Showing or
// hiding a bar resizes the view, so this runs again until it settles.
void update_scroll_bars(HWND window) {
  if (g_updating_bars) return;
  g_updating_bars = true;
  // A bar for one direction takes room from the other and may call for a second bar, hence several
  // rounds; the limit stops a layout that would keep flipping.
  for (int round = 0; round < 3; ++round) {
    const RECT before = view_area(window);
    const PixelRows picture = shown_picture();
    const ViewScale scale = current_scale(window, picture);
    const long long width = picture.width > 0 ? scaled_extent(picture.width, scale) : 0;
    const long long height = picture.height > 0 ? scaled_extent(picture.height, scale) : 0;
    // The outer max wins when the picture is narrower than the view, giving 0. With 1000 scaled
    // pixels in a view of 800, a wanted 500 becomes 200.
    g_left = static_cast<int>(std::max<long long>(0, std::min<long long>(g_left, width - before.right)));
    g_top = static_cast<int>(std::max<long long>(0, std::min<long long>(g_top, height - before.bottom)));
    SCROLLINFO info = {sizeof info, SIF_RANGE | SIF_PAGE | SIF_POS, 0, 0, 0, 0, 0};
    // The range is inclusive, so the last pixel is width - 1; Windows hides the bar once the page
    // covers the whole range, as with nMax 799 and nPage 800.
    info.nMax = static_cast<int>(std::max<long long>(0, width - 1));
    info.nPage = static_cast<UINT>(before.right);
    info.nPos = g_left;
    SetScrollInfo(window, SB_HORZ, &info, TRUE);
    info.nMax = static_cast<int>(std::max<long long>(0, height - 1));
    info.nPage = static_cast<UINT>(before.bottom);
    info.nPos = g_top;
    SetScrollInfo(window, SB_VERT, &info, TRUE);
    const RECT after = view_area(window);
    if (after.right == before.right && after.bottom == before.bottom) break;
  }
  g_updating_bars = false;
}

void repaint(HWND window) {
  const RECT area = view_area(window);
  // No background erase, because paint_view fills every pixel it copies; erasing first would
  // flicker.
  InvalidateRect(window, &area, FALSE);
}

// Callers may pass positions beyond either end. Only zero and the int range are enforced here; the
// picture's far edge is applied by update_scroll_bars.
void scroll_to(HWND window, long long left, long long top) {
  g_left = static_cast<int>(std::max<long long>(0, std::min<long long>(left, INT_MAX)));
  g_top = static_cast<int>(std::max<long long>(0, std::min<long long>(top, INT_MAX)));
  update_scroll_bars(window);
  repaint(window);
}

// The next power of two above (or below) the present scale, keeping the
// picture's point at the view's centre where it is.
void zoom(HWND window, bool closer) {
  const PixelRows picture = shown_picture();
  if (picture.width <= 0) return;
  const ViewScale old_scale = current_scale(window, picture);
  ViewScale next = old_scale;
  // Candidates rise from 1/16 to 16. Going closer stops at the first larger one, going away keeps
  // the last smaller one, so a fitted 3/2 goes to 2 or to 1. With none left, the scale stays and
  // the function returns below.
  for (int step = -kMostZoomSteps; step <= kMostZoomSteps; ++step) {
    const ViewScale candidate = step >= 0 ? ViewScale{1LL << step, 1} : ViewScale{1, 1LL << -step};
    const long long lhs = candidate.num * old_scale.den;
    const long long rhs = old_scale.num * candidate.den;
    if (closer && lhs > rhs) {
      next = candidate;
      break;
    }
    if (!closer && lhs < rhs) next = candidate;
  }
  if (next.num == old_scale.num && next.den == old_scale.den) return;
  const RECT area = view_area(window);
  // Centre in unscaled picture pixels, taken before the offset changes. With g_left 100 and a view
  // 800 wide at 1/1 it is 500; at 2/1 the new left is 1000 - 400 = 600.
  const long long centre_x = (g_left + area.right / 2) * old_scale.den / old_scale.num;
  const long long centre_y = (g_top + area.bottom / 2) * old_scale.den / old_scale.num;
  g_mode = ViewMode::kZoom;
  g_zoom = next;
  mark_menu(window);
  scroll_to(window, centre_x * next.num / next.den - area.right / 2,
            centre_y * next.num / next.den - area.bottom / 2);
}

void show_whole(HWND window, ViewMode mode) {
  g_mode = mode;
  g_zoom = ViewScale{};
  mark_menu(window);
  scroll_to(window, 0, 0);
}

}  // namespace

void view_new_picture(HWND window, bool fit) {
  // The same picture put up again keeps the user's zoom and scroll position.
  if (current_image_generation() == g_shown_generation) return;
  g_shown_generation = current_image_generation();
  show_whole(window, fit ? ViewMode::kFit : ViewMode::kZoom);
}

LRESULT on_view_command(HWND window, int command) {
  switch (command) {
    case IDM_VIEW_FIT:
      show_whole(window, ViewMode::kFit);
      break;
    case IDM_VIEW_ACTUAL:
      show_whole(window, ViewMode::kZoom);
      break;
    case IDM_ZOOM_IN:
      zoom(window, true);
      break;
    case IDM_ZOOM_OUT:
      zoom(window, false);
      break;
  }
  return 0;
}

void on_view_sized(HWND window) {
  update_scroll_bars(window);
  repaint(window);
}

void paint_view(HWND window) {
  PAINTSTRUCT paint;
  HDC dc = BeginPaint(window, &paint);
  const RECT area = view_area(window);
  RECT part = {};
  // Empty when only the strip under the status bar needs painting; BeginPaint and EndPaint must
  // still pair up.
  if (IntersectRect(&part, &area, &paint.rcPaint)) {
    HDC memory = CreateCompatibleDC(dc);
    HBITMAP bitmap = CreateCompatibleBitmap(dc, area.right, area.bottom);
    if (memory != nullptr && bitmap != nullptr) {
      HGDIOBJ kept = SelectObject(memory, bitmap);
      FillRect(memory, &area, GetSysColorBrush(COLOR_WINDOW));
      const PixelRows picture = shown_picture();
      if (picture.width > 0) {
        paint_picture(memory, picture, current_scale(window, picture), g_left, g_top, area.right,
                      area.bottom);
      }
      BitBlt(dc, part.left, part.top, part.right - part.left, part.bottom - part.top, memory,
             part.left, part.top, SRCCOPY);
      // A bitmap cannot be deleted while selected into a device context, so the old one goes back
      // first.
      SelectObject(memory, kept);
    }
    if (bitmap != nullptr) DeleteObject(bitmap);
    if (memory != nullptr) DeleteDC(memory);
  }
  EndPaint(window, &paint);
}

LRESULT on_view_scroll(HWND window, int bar, WPARAM wparam) {
  SCROLLINFO info = {sizeof info, SIF_ALL, 0, 0, 0, 0, 0};
  GetScrollInfo(window, bar, &info);
  long long position = info.nPos;
  switch (LOWORD(wparam)) {
    case SB_LINEUP:
      position -= kLineStep;
      break;
    case SB_LINEDOWN:
      position += kLineStep;
      break;
    case SB_PAGEUP:
      position -= info.nPage;
      break;
    case SB_PAGEDOWN:
      position += info.nPage;
      break;
    case SB_THUMBTRACK:
    case SB_THUMBPOSITION:
      // nTrackPos is the full 32-bit position; the one packed into wparam has only 16 bits.
      position = info.nTrackPos;
      break;
    case SB_TOP:
      position = 0;
      break;
    case SB_BOTTOM:
      // Past the last valid offset on purpose; scroll_to's trimming brings it back.
      position = info.nMax;
      break;
    default:
      return 0;
  }
  if (bar == SB_HORZ) {
    scroll_to(window, position, g_top);
  } else {
    scroll_to(window, g_left, position);
  }
  return 0;
}

LRESULT on_view_wheel(HWND window, WPARAM wparam) {
  const int delta = GET_WHEEL_DELTA_WPARAM(wparam);
  const int keys = GET_KEYSTATE_WPARAM(wparam);
  if ((keys & MK_CONTROL) != 0) {
    zoom(window, delta > 0);
  } else {
    // Turning away from the user gives a positive delta and must scroll up, hence the minus. One
    // notch of 120 moves 96 pixels; multiplying before dividing keeps finer wheels working, so 30
    // moves 24.
    const long long step = -static_cast<long long>(delta) * kWheelLines * kLineStep / WHEEL_DELTA;
    if ((keys & MK_SHIFT) != 0) {
      scroll_to(window, g_left + step, g_top);
    } else {
      scroll_to(window, g_left, g_top + step);
    }
  }
  return 0;
}

bool on_view_key(HWND window, WPARAM key) {
  const RECT area = view_area(window);
  switch (key) {
    case VK_PRIOR:
      scroll_to(window, g_left, static_cast<long long>(g_top) - area.bottom);
      return true;
    case VK_NEXT:
      scroll_to(window, g_left, static_cast<long long>(g_top) + area.bottom);
      return true;
    case VK_UP:
      scroll_to(window, g_left, g_top - kLineStep);
      return true;
    case VK_DOWN:
      scroll_to(window, g_left, g_top + kLineStep);
      return true;
    case VK_LEFT:
      scroll_to(window, g_left - kLineStep, g_top);
      return true;
    case VK_RIGHT:
      scroll_to(window, g_left + kLineStep, g_top);
      return true;
    case VK_HOME:
      scroll_to(window, 0, 0);
      return true;
    case VK_END:
      // INT_MAX stands for the bottom and is trimmed to the real limit; unlike Home, the sideways
      // position is kept.
      scroll_to(window, g_left, INT_MAX);
      return true;
    case VK_ADD:
    case VK_OEM_PLUS:
      zoom(window, true);
      return true;
    case VK_SUBTRACT:
    case VK_OEM_MINUS:
      zoom(window, false);
      return true;
    default:
      return false;
  }
}

}  // namespace qln
