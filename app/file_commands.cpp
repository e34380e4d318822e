// The file commands: open/save dialogs, PNG load and save, and the
// window's after-steps.
#include "app/file_commands.h"

#include <commdlg.h>

#include <cstring>
#include <string>
#include <utility>

#include "app/colour_picture.h"
#include "app/current_image.h"
#include "app/file_codec.h"
#include "app/main_window.h"
#include "app/message_box_warnings.h"
#include "app/open_file.h"
#include "app/picture_figures.h"
#include "app/picture_view.h"
#include "app/status_bar.h"

namespace qln {
namespace {

// Takes a file command from its dialog to its result. ask_file_name looks up the kind's row in
// kKinds and returns the confirmed name, and run_file_command passes that name to the load, save
// or open action. Loading hands the new picture to the current-image store, which saving and
// window fitting read back through current_image(). Each action reports its own failure, so
// run_file_command ignores the results.
constexpr DWORD kOpenFlags = OFN_HIDEREADONLY | OFN_PATHMUSTEXIST | OFN_FILEMUSTEXIST;
constexpr DWORD kSaveFlags = OFN_OVERWRITEPROMPT | OFN_HIDEREADONLY | OFN_PATHMUSTEXIST;
static_assert(kOpenFlags == 0x1804 && kSaveFlags == 0x806, "dialog flags");

// Each '|' becomes a NUL in ask_file_name. The closing one, together with the string's own
// terminator, gives the double NUL that ends a dialog's filter list.
constexpr const char* kPngFilter =
    "Portable Network Graphics (*.png)|*.png|All Files (*.*)|*.*|";
constexpr const char* kQlnFilter = "Quilloran (*.qln)|*.qln|All Files (*.*)|*.*|";
constexpr const char* kOpenFilter =
    "Pictures (*.png, *.qln)|*.png;*.qln|Portable Network Graphics (*.png)|*.png|"
    "Quilloran (*.qln)|*.qln|All Files (*.*)|*.*|";

struct FileDialogKind {
  const char* filter;     // pairs separated by '|', ending with '|'
  const char* extension;  // added to a name typed without one
  DWORD flags;
  bool save;  // save dialog rather than open dialog
};

// Indexed directly by FileCommandKind, so the rows must keep the enum's order: kOpen is 4 and
// picks the fifth row.
constexpr FileDialogKind kKinds[] = {
    {kPngFilter, "png", kOpenFlags, false},  // kLoadImage
    {kPngFilter, "png", kSaveFlags, true},   // kSaveImage
    {kQlnFilter, "qln", kOpenFlags, false},  // kDecompress
    {kQlnFilter, "qln", kSaveFlags, true},   // kCompressSave
    {kOpenFilter, "", kOpenFlags, false},    // kOpen
};

// Sizes both the name and the filter buffer; a filter longer than 255 characters would be cut and
// lose its closing '|'.
constexpr int kNameSize = 256;

constexpr const char* kNotLoaded = "Could not load the picture from this file.";

}  // namespace

void fit_window_to_picture() {
  const PngImage* image = current_image();
  if (image == nullptr) return;
  const int width = image->width() + 8;
  // A 512 x 512 picture asks for a window 520 wide and 558 plus the status bar's height high.
  const int height = image->height() + 46 + status_bar_height();
  RECT work = {};
  SystemParametersInfoA(SPI_GETWORKAREA, 0, &work, 0);
  const bool fits = width <= work.right - work.left && height <= work.bottom - work.top;
  // The client area is sized without scroll bars; the view shows them again
  // where the picture needs them.
  ShowScrollBar(main_window(), SB_BOTH, FALSE);
  if (fits) {
    // SWP_NOMOVE makes the two zeros ignored, so the window keeps its top-left corner.
    SetWindowPos(main_window(), nullptr, 0, 0, width, height, SWP_NOMOVE);
  } else {
    // Larger than the screen: a window filling the work area, the picture fitted in it.
    SetWindowPos(main_window(), nullptr, work.left, work.top, work.right - work.left,
                 work.bottom - work.top, SWP_NOZORDER);
  }
  view_new_picture(main_window(), !fits);
  // Any WM_SIZE from SetWindowPos arrived before view_new_picture ran, and none is sent when the
  // size stays the same, so the view is told here.
  on_view_sized(main_window());
  InvalidateRect(main_window(), nullptr, TRUE);
}

// Leaves *file_name untouched whenever it returns false.
bool ask_file_name(int kind, std::string* file_name) {
  if (kind < kLoadImage || kind > kOpen) return false;
  const FileDialogKind& dialog = kKinds[kind];

  // The dialog shows this buffer's content as its initial name, so it must start empty.
  char name[kNameSize] = {};
  char filter[kNameSize] = {};
  char extension[4] = {};
  std::strncpy(filter, dialog.filter, sizeof filter - 1);
  std::strncpy(extension, dialog.extension, sizeof extension - 1);
  // The step forward comes before the next test, so the loop passes over the NUL it has just
  // written and stops at the string's original end.
  for (char* c = filter; *c != '\0'; ++c) {
    if (*c == '|') *c = '\0';
  }

  OPENFILENAMEA request = {};
  request.lStructSize = OPENFILENAME_SIZE_VERSION_400A;
  request.hwndOwner = main_window();
  request.lpstrFilter = filter;
  request.nFilterIndex = 1;
  request.lpstrFile = name;
  request.nMaxFile = kNameSize;
  request.Flags = dialog.flags;
  request.lpstrDefExt = extension[0] != '\0' ? extension : nullptr;  // Open takes any name

  // Both calls return zero on a cancel and on a dialog error alike, so either one ends the command
  // silently.
  const BOOL confirmed =
      dialog.save ? GetSaveFileNameA(&request) : GetOpenFileNameA(&request);
  if (!confirmed) return false;
  *file_name = name;
  return true;
}

void run_file_command(int kind) {
  std::string chosen;
  if (!ask_file_name(kind, &chosen)) return;
  const char* name = chosen.c_str();

  switch (kind) {
    case kLoadImage:
      load_png(name);
      break;
    case kSaveImage: save_png(name); break;
    case kOpen:
      open_picture_file(name);
      break;
  }
}

int load_png(const char* file_name) {
  std::string reason;
  std::unique_ptr<PngImage> image = PngImage::load(file_name, &reason);
  std::unique_ptr<PngImage> colour_file;
  // A colour file is kept whole in colour_file while its luma becomes the picture shown. If
  // luma_picture returns null, the check below reports it as a failed load.
  if (image && is_colour_picture(*image)) {
    colour_file = std::move(image);
    image = luma_picture(*colour_file, &reason);
  }
  if (!image) {
    show_warning(with_reason(kNotLoaded, file_name, reason).c_str());
    return 0;
  }
  // Must come before the moves below, which leave both pointers null.
  set_status_text(size_text(image->width(), image->height()) +
                  (colour_file ? " | colour file shown as its luma" : ""));
  replace_current_image(std::move(image), std::move(colour_file));
  return 1;
}

int save_png(const char* file_name) {
  const PngImage* image = current_image();
  if (image == nullptr) return 0;
  // A picture read from a colour file is written in that file's format, its
  // grey in every colour channel.
  PngImage* colour_file = current_colour_file();
  // The colour file is used only when its size matches the held picture; otherwise the grey
  // picture itself is saved.
  const bool as_colour = colour_file != nullptr && colour_file->width() == image->width() &&
                         colour_file->height() == image->height();
  // Overwrites the pixels of the colour file held in memory, before it is known whether the save
  // succeeds.
  if (as_colour) spread_grey(image->pixels(), colour_file);
  std::string reason;
  if (!(as_colour ? colour_file : image)->save(file_name, &reason)) {
    show_warning(with_reason("Could not save the picture.", file_name, reason).c_str());
    return 0;
  }
  return 1;
}

LRESULT on_load_image() {
  run_file_command(kLoadImage);
  fit_window_to_picture();
  return 0;
}

LRESULT on_save_image() {
  // Checked before the dialog, so that no name is asked for when there is nothing to save;
  // save_png itself would return 0 without a warning.
  if (current_image() == nullptr) {
    show_warning("No image loaded");
  } else {
    run_file_command(kSaveImage);
  }
  return 0;
}

}  // namespace qln
