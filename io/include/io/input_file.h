// open_input_file and read_whole_file: reading a file, with the system's reason when it cannot be.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "io/file_handle.h"

namespace qln {

// Opens `path` for reading bytes. A directory is refused ("Is a directory")
// rather than read as an empty or unreadable file. On failure returns no
// file and puts the system's reason in *reason.
FileHandle open_input_file(const char* path, std::string* reason);

// The whole file at `path` in *bytes, or false with the system's reason.
bool read_whole_file(const char* path, std::vector<std::uint8_t>* bytes, std::string* reason);

}  // namespace qln
