// Routes the program's warnings to message boxes, naming the file a command
// works on and the system's reason when it cannot be opened.
#include "app/message_box_warnings.h"

#include <windows.h>

#include <cstring>

#include "app/main_window.h"
#include "io/input_file.h"
#include "io/output_file.h"
#include "stream/warnings.h"

namespace qln {
namespace {

// The codec's own texts for a file it could not open.
constexpr const char* kCannotOpenInput = "Can't open input file.";
constexpr const char* kCannotOpenOutput = "Can't open output file.";

std::string g_file;  // the file the running command works on, or empty

// Why the file cannot be opened, asked of the system again the way the
// codec opened it; an output file opened here is discarded unwritten.
std::string opening_reason(const char* text) {
  std::string reason;
  if (std::strcmp(text, kCannotOpenInput) == 0) {
    open_input_file(g_file.c_str(), &reason);
  } else if (std::strcmp(text, kCannotOpenOutput) == 0) {
    OutputFile output;
    if (output.open(g_file.c_str(), &reason)) output.discard();
  }
  return reason;
}

// Owned by the main window, so that it stays modal to it (none before the
// window exists).
void show_message_box(const char* text) {
  std::string message = text;
  if (!g_file.empty()) {
    message += "\n\n" + g_file;
    const std::string reason = opening_reason(text);
    if (!reason.empty()) message += "\n" + reason;
  }
  MessageBoxA(main_window(), message.c_str(), "Quilloran", MB_ICONWARNING | MB_OK);
}

}  // namespace

void install_message_box_warnings() { set_warning_sink(show_message_box); }

WarningFile::WarningFile(const char* path) : kept_(g_file) { g_file = path; }

WarningFile::~WarningFile() { g_file = kept_; }

}  // namespace qln
