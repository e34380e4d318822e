// win_probe: the GUI tests' eyes and hands inside the Wine session.
//   win_probe                 one JSON object per line for every visible
//                             top-level window: class, title, owner process,
//                             window and client rectangles (screen
//                             coordinates) and child controls with their
//                             rectangles, which X11 does not show.
//   win_probe hold FILE       opens FILE without sharing, prints "held" and
//                             keeps it open until standard input ends, so
//                             that no other program can replace it meanwhile.
//   win_probe drop FILE       drops FILE on the program's main window, as the
//                             shell does when a file is dragged onto it.
//   win_probe cover           lays a red window over the program's client
//                             area for a second and takes it away again, so
//                             that the program has to paint that area anew.
//   win_probe resources EXE   one JSON object describing the menu,
//                             accelerator table and icon group compiled into
//                             EXE, with the language each was found in.
#include <windows.h>
#include <shlobj.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c >= 0x80) {
          char buffer[8];
          std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
          out += buffer;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string window_text(HWND window) {
  char buffer[1024] = {};
  GetWindowTextA(window, buffer, sizeof buffer);
  return buffer;
}

// A control's own text: asked of the control itself, since the system
// keeps no copy of it for other processes to read.
std::string control_text(HWND control) {
  char buffer[1024] = {};
  DWORD_PTR copied = 0;
  if (!SendMessageTimeoutA(control, WM_GETTEXT, sizeof buffer, reinterpret_cast<LPARAM>(buffer),
                           SMTO_ABORTIFHUNG, 2000, &copied)) {
    return window_text(control);
  }
  return std::string(buffer, copied < sizeof buffer ? copied : sizeof buffer - 1);
}

std::string class_name(HWND window) {
  char buffer[256] = {};
  GetClassNameA(window, buffer, sizeof buffer);
  return buffer;
}

std::string menu_json(HMENU menu) {
  std::string out = "[";
  const int count = GetMenuItemCount(menu);
  for (int i = 0; i < count; ++i) {
    char text[256] = {};
    MENUITEMINFOA item = {};
    item.cbSize = sizeof item;
    item.fMask = MIIM_FTYPE | MIIM_ID | MIIM_SUBMENU | MIIM_STRING;
    item.dwTypeData = text;
    item.cch = sizeof text - 1;
    GetMenuItemInfoA(menu, i, TRUE, &item);
    if (i > 0) out += ",";
    out += "{\"text\":" + json_string(text) + ",\"id\":" + std::to_string(item.wID) +
           ",\"separator\":" + ((item.fType & MFT_SEPARATOR) ? "true" : "false");
    if (item.hSubMenu != nullptr) out += ",\"items\":" + menu_json(item.hSubMenu);
    out += "}";
  }
  return out + "]";
}

std::string rect_json(const RECT& r) {
  return "[" + std::to_string(r.left) + "," + std::to_string(r.top) + "," +
         std::to_string(r.right - r.left) + "," + std::to_string(r.bottom - r.top) + "]";
}

BOOL CALLBACK add_child(HWND child, LPARAM out_param) {
  std::string& out = *reinterpret_cast<std::string*>(out_param);
  if (out.size() > 1) out += ",";
  RECT rect = {};
  GetWindowRect(child, &rect);
  out += "{\"class\":" + json_string(class_name(child)) +
         ",\"id\":" + std::to_string(GetDlgCtrlID(child)) +
         ",\"style\":" + std::to_string(GetWindowLongA(child, GWL_STYLE)) +
         ",\"visible\":" + (IsWindowVisible(child) ? "true" : "false") +
         ",\"rect\":" + rect_json(rect) + ",\"text\":" + json_string(control_text(child)) + "}";
  return TRUE;
}

BOOL CALLBACK print_window(HWND window, LPARAM) {
  if (!IsWindowVisible(window)) return TRUE;
  DWORD process = 0;
  GetWindowThreadProcessId(window, &process);
  RECT outer = {};
  GetWindowRect(window, &outer);
  RECT client = {};
  GetClientRect(window, &client);
  POINT origin = {0, 0};
  ClientToScreen(window, &origin);
  std::string children = "[";
  EnumChildWindows(window, add_child, reinterpret_cast<LPARAM>(&children));
  children += "]";
  std::printf(
      "{\"hwnd\":%llu,\"pid\":%lu,\"class\":%s,\"title\":%s,"
      "\"window\":[%ld,%ld,%ld,%ld],\"client\":[%ld,%ld,%ld,%ld],"
      "\"enabled\":%s,\"has_menu\":%s,\"style\":%ld,\"children\":%s}\n",
      static_cast<unsigned long long>(reinterpret_cast<UINT_PTR>(window)), process,
      json_string(class_name(window)).c_str(), json_string(window_text(window)).c_str(),
      outer.left, outer.top, outer.right - outer.left, outer.bottom - outer.top, origin.x,
      origin.y, client.right - client.left, client.bottom - client.top,
      IsWindowEnabled(window) ? "true" : "false", GetMenu(window) != nullptr ? "true" : "false",
      GetWindowLongA(window, GWL_STYLE), children.c_str());
  return TRUE;
}


int hold_file(const char* path) {
  HANDLE file = CreateFileA(path, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "win_probe: cannot open %s (%lu)\n", path, GetLastError());
    return 1;
  }
  std::puts("held");
  std::fflush(stdout);
  while (std::getchar() != EOF) {
  }
  CloseHandle(file);
  return 0;
}

// Posts WM_DROPFILES as the shell does when a file is dragged onto a window
// that accepts files. The drop's DROPFILES block must be readable in the
// program's own address space, so it is written there: a block at a
// page-aligned address is its own handle, as a fixed global block is.
int drop_file(const char* path) {
  HWND target = FindWindowA("QUILLORAN", nullptr);
  DWORD process_id = 0;
  if (target == nullptr || GetWindowThreadProcessId(target, &process_id) == 0) {
    std::fputs("win_probe: no QUILLORAN window\n", stderr);
    return 1;
  }
  // One name in UTF-16, then an empty one.
  const int length = MultiByteToWideChar(CP_ACP, 0, path, -1, nullptr, 0);  // with its 0
  if (length <= 0) return 1;
  std::string block(sizeof(DROPFILES) + (static_cast<std::size_t>(length) + 1) * sizeof(WCHAR),
                    '\0');
  DROPFILES header = {};
  header.pFiles = sizeof(DROPFILES);
  header.fWide = TRUE;
  std::memcpy(&block[0], &header, sizeof header);
  MultiByteToWideChar(CP_ACP, 0, path, -1, reinterpret_cast<WCHAR*>(&block[sizeof header]),
                      length);

  HANDLE process = OpenProcess(PROCESS_VM_OPERATION | PROCESS_VM_WRITE, FALSE, process_id);
  if (process == nullptr) {
    std::fprintf(stderr, "win_probe: cannot open the program's process (%lu)\n", GetLastError());
    return 1;
  }
  void* remote = VirtualAllocEx(process, nullptr, block.size(), MEM_COMMIT | MEM_RESERVE,
                                PAGE_READWRITE);
  const bool written = remote != nullptr &&
                       WriteProcessMemory(process, remote, block.data(), block.size(), nullptr);
  CloseHandle(process);
  if (!written ||
      !PostMessageA(target, WM_DROPFILES, reinterpret_cast<WPARAM>(remote), 0)) {
    std::fprintf(stderr, "win_probe: cannot drop the file (%lu)\n", GetLastError());
    return 1;
  }
  std::puts("dropped");
  std::fflush(stdout);
  return 0;
}

constexpr WORD kEnglishUs = MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);

// The language a resource was compiled in: 1033 when it is found there, else
// the first language it exists in (0 when it does not exist at all).
BOOL CALLBACK first_language(HMODULE, LPCSTR, LPCSTR, WORD language, LONG_PTR out) {
  *reinterpret_cast<WORD*>(out) = language;
  return FALSE;
}

WORD resource_language(HMODULE module, LPCSTR type, int id) {
  if (FindResourceExA(module, type, MAKEINTRESOURCEA(id), kEnglishUs) != nullptr) return kEnglishUs;
  WORD language = 0;
  EnumResourceLanguagesA(module, type, MAKEINTRESOURCEA(id), first_language,
                         reinterpret_cast<LONG_PTR>(&language));
  return language;
}

#pragma pack(push, 2)
struct IconGroupEntry {  // one image of an RT_GROUP_ICON resource
  BYTE width, height, colours, reserved;
  WORD planes, bits;
  DWORD bytes;
  WORD id;
};
#pragma pack(pop)

std::string icon_group_json(HMODULE module, int id) {
  HRSRC found = FindResourceExA(module, MAKEINTRESOURCEA(14), MAKEINTRESOURCEA(id), kEnglishUs);
  if (found == nullptr) return "null";
  const BYTE* data = static_cast<const BYTE*>(LockResource(LoadResource(module, found)));
  const DWORD size = SizeofResource(module, found);
  if (data == nullptr || size < 6) return "null";
  const WORD count = *reinterpret_cast<const WORD*>(data + 4);
  std::string out = "[";
  for (WORD i = 0; i < count && 6 + (i + 1) * sizeof(IconGroupEntry) <= size; ++i) {
    IconGroupEntry entry;
    std::memcpy(&entry, data + 6 + i * sizeof(IconGroupEntry), sizeof entry);
    // The image itself: its bitmap header gives the real size and depth.
    std::string image = "null";
    HRSRC icon = FindResourceExA(module, MAKEINTRESOURCEA(3), MAKEINTRESOURCEA(entry.id), kEnglishUs);
    if (icon != nullptr && SizeofResource(module, icon) >= sizeof(BITMAPINFOHEADER)) {
      BITMAPINFOHEADER header;
      std::memcpy(&header, LockResource(LoadResource(module, icon)), sizeof header);
      image = "[" + std::to_string(header.biWidth) + "," + std::to_string(header.biHeight / 2) +
              "," + std::to_string(header.biBitCount) + "]";
    }
    if (i > 0) out += ",";
    out += "{\"id\":" + std::to_string(entry.id) + ",\"width\":" +
           std::to_string(entry.width) + ",\"height\":" + std::to_string(entry.height) +
           ",\"bits\":" + std::to_string(entry.bits) + ",\"image\":" + image + "}";
  }
  return out + "]";
}

std::string accelerators_json(HMODULE module, int id) {
  HACCEL table = LoadAcceleratorsA(module, MAKEINTRESOURCEA(id));
  if (table == nullptr) return "null";
  ACCEL entries[32];
  const int count = CopyAcceleratorTableA(table, entries, 32);
  std::string out = "[";
  for (int i = 0; i < count; ++i) {
    if (i > 0) out += ",";
    out += "[" + std::to_string(entries[i].fVirt) + "," + std::to_string(entries[i].key) + "," +
           std::to_string(entries[i].cmd) + "]";
  }
  return out + "]";
}

int print_resources(const char* exe) {
  HMODULE module = LoadLibraryExA(exe, nullptr, LOAD_LIBRARY_AS_DATAFILE);
  if (module == nullptr) {
    std::fprintf(stderr, "win_probe: cannot load %s (%lu)\n", exe, GetLastError());
    return 1;
  }
  HMENU menu = LoadMenuA(module, MAKEINTRESOURCEA(109));
  std::printf(
      "{\"menu\":%s,\"accelerators\":%s,\"icon_group\":%s,\"languages\":{\"icon_group\":%u,"
      "\"menu\":%u,\"accelerators\":%u,\"dialog\":%u}}\n",
      menu != nullptr ? menu_json(menu).c_str() : "null", accelerators_json(module, 109).c_str(),
      icon_group_json(module, 107).c_str(), resource_language(module, MAKEINTRESOURCEA(14), 107),
      resource_language(module, MAKEINTRESOURCEA(4), 109),
      resource_language(module, MAKEINTRESOURCEA(9), 109),
      resource_language(module, MAKEINTRESOURCEA(5), 103));
  std::fflush(stdout);
  return 0;
}

// Handles the cover's messages for `milliseconds`.
void pump_messages(DWORD milliseconds) {
  const DWORD start = GetTickCount();
  while (GetTickCount() - start < milliseconds) {
    MSG message;
    while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&message);
    Sleep(20);
  }
}

int cover_main_window() {
  HWND main = FindWindowA("QUILLORAN", nullptr);
  if (main == nullptr) {
    std::fputs("win_probe: no main window to cover\n", stderr);
    return 1;
  }
  RECT client = {};
  GetClientRect(main, &client);
  POINT corner = {0, 0};
  ClientToScreen(main, &corner);
  WNDCLASSA cover_class = {};
  cover_class.lpfnWndProc = DefWindowProcA;
  cover_class.hInstance = GetModuleHandleA(nullptr);
  cover_class.hbrBackground = CreateSolidBrush(RGB(255, 0, 0));
  cover_class.lpszClassName = "QLN_PROBE_COVER";
  RegisterClassA(&cover_class);
  HWND cover = CreateWindowExA(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, "QLN_PROBE_COVER", "cover",
                               WS_POPUP | WS_VISIBLE, corner.x, corner.y, client.right,
                               client.bottom, nullptr, nullptr, cover_class.hInstance, nullptr);
  if (cover == nullptr) return 1;
  UpdateWindow(cover);
  pump_messages(1000);
  DestroyWindow(cover);
  pump_messages(200);
  std::puts("covered");
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "cover") == 0) return cover_main_window();
  if (argc == 3 && std::strcmp(argv[1], "hold") == 0) return hold_file(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "resources") == 0) return print_resources(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "drop") == 0) return drop_file(argv[2]);
  if (argc != 1) {
    std::fputs("usage: win_probe [hold FILE | drop FILE | cover | resources EXE]\n", stderr);
    return 2;
  }
  EnumWindows(print_window, 0);
  std::fflush(stdout);
  return 0;
}
