// read_gray_input: opens the file or takes standard input, reads the PNG, turns it into grey levels.
#include "picture_input.h"

#include <cstdio>
#include <memory>

#include "commands.h"
#include "io/file_handle.h"
#include "io/input_file.h"

namespace qln::cli {

bool read_gray_input(const std::string& path, GrayReading reading, const PngLimits& limits,
                     GrayPicture* picture, std::vector<FileIdentity>* inputs,
                     std::string* reason, PngFault* fault) {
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
  const std::unique_ptr<PngImage> image = PngImage::read_from(file, limits, reason, fault);
  if (!image) return false;
  if (!read_gray(*image, reading, picture, reason)) {
    *fault = PngFault::kNoMemory;
    return false;
  }
  return true;
}

}  // namespace qln::cli
