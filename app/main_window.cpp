// The program's entry: window class, main window, message loop and the
// window procedure that dispatches painting, scrolling and commands.
// A file named on the command line is opened as File > Open opens it; work
// in the background reports to the window procedure.
#include "app/main_window.h"

#include "app/about_box.h"
#include "app/background_work.h"
#include "app/codec_commands.h"
#include "app/compare_views.h"
#include "app/current_image.h"
#include "app/file_commands.h"
#include "app/message_box_warnings.h"
#include "app/open_file.h"
#include "app/picture_view.h"
#include "app/status_bar.h"
#include "app/work_commands.h"
#include "app/zoomed_decode.h"
#include "resources/resource.h"

namespace qln {
namespace {

// Starts the program and routes its messages. WinMain registers the class, creates the window and
// pumps messages until WM_QUIT; window_procedure hands each message to the view, status bar, file
// or background-work code, with menu commands going through on_command. The two globals are
// written by WinMain and read elsewhere through program_instance() and main_window(). Closing runs
// from may_close_window through DestroyWindow to on_destroy, which ends the loop.
HINSTANCE g_instance = nullptr;
// Still null while CreateWindowExA runs, so handlers of creation messages must use the window they
// are passed, as on_create does.
HWND g_main_window = nullptr;

constexpr const char* kClassName = "QUILLORAN";

LRESULT on_command(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  // Asked before any dispatch, so a refused command reaches no handler. LOWORD drops the part of
  // wparam that tells a menu choice from an accelerator, and both take the same path.
  if (refused_while_working(LOWORD(wparam))) return 0;
  switch (LOWORD(wparam)) {
    case IDM_ABOUT:
      DialogBoxParamA(g_instance, MAKEINTRESOURCEA(IDD_ABOUTBOX), window, about_box_procedure, 0);
      return 0;
    case IDM_EXIT:
      // The same question as WM_CLOSE asks, because DestroyWindow does not send WM_CLOSE.
      if (may_close_window()) DestroyWindow(window);
      return 0;
    case IDM_LOAD_IMAGE:
      return on_load_image();
    case IDM_SAVE_IMAGE:
      return on_save_image();
    case IDM_DECOMPRESS:
      return on_decompress();
    case IDM_COMPRESS_SAVE:
      return on_compress_save();
    case IDM_OPEN:
      return on_open();
    case IDM_COMPRESS_SETTINGS:
      return on_compress_with_settings();
    case IDM_CANCEL_WORK:
      return on_cancel_work();
    case IDM_VIEW_FIT:
    case IDM_VIEW_ACTUAL:
    case IDM_ZOOM_IN:
    case IDM_ZOOM_OUT:
      return on_view_command(window, LOWORD(wparam));
    case IDM_VIEW_COMPARE:
    case IDM_VIEW_DIFFERENCE:
      return on_compare_command(window, LOWORD(wparam));
    case IDM_DECODE_2X:
      return on_decode_zoomed(2);
    case IDM_DECODE_4X:
      return on_decode_zoomed(4);
    default:
      return DefWindowProcA(window, message, wparam, lparam);
  }
}

// The status bar along the bottom, and files dropped from the shell.
void on_create(HWND window) {
  create_status_bar(window);
  // Without this call the shell sends the window no WM_DROPFILES.
  DragAcceptFiles(window, TRUE);
}

void on_destroy() {
  release_current_image();
  // Posts WM_QUIT with exit code 0, which makes GetMessageA return zero and ends the loop in
  // WinMain.
  PostQuitMessage(0);
}

LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_COMMAND:
      return on_command(window, message, wparam, lparam);
    case WM_PAINT:
      paint_view(window);
      return 0;
    case WM_ERASEBKGND:
      // Nonzero tells Windows the background is done, so it is not filled first and the picture
      // does not flicker.
      return 1;  // the view paints every pixel of the client area
    case WM_HSCROLL:
      return on_view_scroll(window, SB_HORZ, wparam);
    case WM_VSCROLL:
      return on_view_scroll(window, SB_VERT, wparam);
    case WM_MOUSEWHEEL:
      return on_view_wheel(window, wparam);
    case WM_KEYDOWN:
      // Keys the view does not use go on to the default handling.
      if (on_view_key(window, wparam)) return 0;
      return DefWindowProcA(window, message, wparam, lparam);
    case WM_CREATE:
      on_create(window);
      return 0;
    case WM_SIZE:
      // The status bar is told of the new size before the view is.
      on_status_bar_parent_sized();
      on_view_sized(window);
      return 0;
    case WM_DROPFILES:
      if (refused_while_working(IDM_OPEN)) {
        // on_drop_files normally releases the drop; it is not reached here, so the handle must be
        // freed on this path.
        DragFinish(reinterpret_cast<HDROP>(wparam));
        return 0;
      }
      return on_drop_files(reinterpret_cast<HDROP>(wparam));
    case WM_INITMENUPOPUP:
      // Sent for every popup menu about to open, with that menu's handle in wparam.
      on_file_menu_opening(reinterpret_cast<HMENU>(wparam));
      return 0;
    case WM_CLOSE:
      // Returning 0 without destroying the window keeps it open; DefWindowProcA would destroy it.
      if (may_close_window()) DestroyWindow(window);
      return 0;
    case kWorkProgressMessage:
      return on_work_progress(wparam, lparam);
    case kWorkDoneMessage:
      return on_work_done(wparam, lparam);
    case WM_DESTROY:
      on_destroy();
      return 0;
    default:
      return DefWindowProcA(window, message, wparam, lparam);
  }
}

void register_window_class(HINSTANCE instance) {
  WNDCLASSEXA window_class = {};
  window_class.cbSize = sizeof window_class;
  window_class.style = CS_HREDRAW | CS_VREDRAW;
  window_class.lpfnWndProc = window_procedure;
  window_class.hInstance = instance;
  window_class.hIcon = LoadIconA(instance, MAKEINTRESOURCEA(IDI_QUILLORAN));
  window_class.hIconSm = LoadIconA(instance, MAKEINTRESOURCEA(IDI_QUILLORAN));
  window_class.hCursor = LoadCursorA(nullptr, IDC_ARROW);
  // Windows takes a system colour as a class brush only with 1 added to its index.
  window_class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  window_class.lpszMenuName = MAKEINTRESOURCEA(IDR_MAINMENU);
  window_class.lpszClassName = kClassName;
  // The result is not checked: if registration fails, CreateWindowExA finds no class and WinMain
  // returns 0.
  RegisterClassExA(&window_class);
}

}  // namespace

HINSTANCE program_instance() { return g_instance; }

HWND main_window() { return g_main_window; }

}  // namespace qln

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int show_command) {
  qln::register_window_class(instance);

  // Set before the window is created, because window_procedure already runs during
  // CreateWindowExA.
  qln::g_instance = instance;
  qln::g_main_window = CreateWindowExA(0, qln::kClassName, "Quilloran",
                                       WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN,
                                       CW_USEDEFAULT, 0, CW_USEDEFAULT, 0, nullptr, nullptr,
                                       instance, nullptr);
  if (qln::g_main_window == nullptr) return 0;

  ShowWindow(qln::g_main_window, show_command);
  UpdateWindow(qln::g_main_window);
  // __argv[0] is the program, so the first argument is at 1 and later ones are ignored. The window
  // exists by now and can own a warning; a .qln decode started here reports its end through the
  // loop below.
  if (__argc > 1) qln::open_picture_file(__argv[1]);
  HACCEL accelerators = LoadAcceleratorsA(instance, MAKEINTRESOURCEA(IDC_QUILLORAN));

  MSG message;
  while (GetMessageA(&message, nullptr, 0, 0)) {
    // A translated key has already been sent as a command, so it must not be dispatched as a key
    // press too.
    if (!TranslateAcceleratorA(message.hwnd, accelerators, &message)) {
      TranslateMessage(&message);
      DispatchMessageA(&message);
    }
  }
  // A cancelled encode may not have reached its next report of progress yet:
  // its thread ends with the process.
  if (qln::abandoned_work_running()) ExitProcess(static_cast<UINT>(message.wParam));
  // The code given to PostQuitMessage, carried by WM_QUIT.
  return static_cast<int>(message.wParam);
}
