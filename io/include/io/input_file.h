// open_input_file: opening a file to read, with the system's reason when it cannot be.
#pragma once

#include <string>

#include "io/file_handle.h"

namespace qln {

// Opens `path` for reading bytes. A directory is refused ("Is a directory")
// rather than read as an empty or unreadable file. On failure returns no
// file and puts the system's reason in *reason.
FileHandle open_input_file(const char* path, std::string* reason);

}  // namespace qln
