// Reading the header at the start of a .qln file without decoding the rest.
#pragma once

#include "stream/stream_format.h"

namespace qln::cli {

enum class FileHeaderRead { kRead, kCannotOpen, kTooShort };

// Fills *header from the file's first bits; the header is not checked
// against the format's limits.
FileHeaderRead read_file_header(const char* path, StreamHeader* header);

}  // namespace qln::cli
