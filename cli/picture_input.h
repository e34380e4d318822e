// read_grey_input: a picture given to qln, read into grey levels as encode and compare read it.
#pragma once

#include <string>
#include <vector>

#include "io/grey_image.h"
#include "io/output_file.h"
#include "io/png_image.h"

namespace qln::cli {

// Reads the picture at `path` ("-" for standard input), PNG, JPEG, TIFF, PNM
// or WebP as its first bytes say, as `reading` says, within `limits`, judged
// on its header before its pixels are read. What is none of them is refused
// as not a picture qln reads, or read as a PNG when it is standard input or
// named *.png (the PNG reader's reason, as before the other formats). The
// identity of its file joins `inputs` when it can be told. False with the
// reason (the system's, or the PNG reader's) on failure, and with the kind
// of failure in *fault when asked for.
bool read_grey_input(const std::string& path, GreyReading reading, const PngLimits& limits,
                     GreyImage* picture, std::vector<FileIdentity>* inputs, std::string* reason,
                     PngFault* fault = nullptr);

}  // namespace qln::cli
