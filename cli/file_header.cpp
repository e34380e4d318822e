// Reading the header at the start of a .qln file without decoding the rest.
#include "cli/file_header.h"

#include "stream/bit_reader.h"
#include "stream/file_handle.h"

namespace qln::cli {

FileHeaderRead read_file_header(const char* path, StreamHeader* header) {
  const FileHandle file(std::fopen(path, "rb"));
  if (!file) return FileHeaderRead::kCannotOpen;
  BitReader reader(file.get());
  reader.start_reading();
  *header = read_stream_header(reader);
  return reader.overran() ? FileHeaderRead::kTooShort : FileHeaderRead::kRead;
}

}  // namespace qln::cli
