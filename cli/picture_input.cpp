// read_grey_input: opens the file or takes standard input, reads the picture as grey levels.
#include "picture_input.h"

#include <cctype>
#include <cstdio>

#include "commands.h"
#include "io/file_handle.h"
#include "io/input_file.h"
#include "io/picture_file.h"

namespace qln::cli {
namespace {

// A name that says PNG: what is not a picture of any format is read as a PNG,
// with the PNG reader's reason, as qln has always read such files.
bool named_png(const std::string& path) {
  if (path.size() < 4) return false;
  std::string ending = path.substr(path.size() - 4);
  for (char& c : ending) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ending == ".png";
}

}  // namespace

bool read_grey_input(const std::string& path, GreyReading reading, const PngLimits& limits,
                     GreyImage* picture, std::vector<FileIdentity>* inputs, std::string* reason,
                     PngFault* fault) {
  PngFault unused_fault = PngFault::kNone;
  if (fault == nullptr) fault = &unused_fault;
  FileHandle opened;
  std::FILE* file = stdin;
  if (path != kStandardStream) {
    opened = open_input_file(path.c_str(), reason);
    if (!opened) {
      *fault = PngFault::kCannotOpen;
      return false;
    }
    file = opened.get();
  }
  FileIdentity identity;
  if (identify_open_file(file, &identity)) inputs->push_back(identity);
  const bool png_otherwise = path == kStandardStream || named_png(path);
  return read_grey_picture(file, png_otherwise, limits, reading, picture, reason, fault);
}

}  // namespace qln::cli
