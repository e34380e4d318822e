// read_gray_input: a PNG picture given to qln, read into grey levels as encode and compare read it.
#pragma once

#include <string>
#include <vector>

#include "image_io/png_image.h"
#include "stream/output_file.h"

namespace qln::cli {

// Reads the PNG picture at `path` ("-" for standard input) as `reading` says.
// The identity of its file joins `inputs` when it can be told. False with the
// reason (the system's, or the PNG reader's) on failure.
bool read_gray_input(const std::string& path, GrayReading reading, GrayPicture* picture,
                     std::vector<FileIdentity>* inputs, std::string* reason);

}  // namespace qln::cli
