// read_qln_input: a .qln file read whole for qln, its header checked before the rest is read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "io/output_file.h"
#include "quilloran/quilloran.h"

namespace qln::cli {

struct QlnInput {
  std::vector<std::uint8_t> bytes;
  quilloran::Header header;      // valid when the read succeeded
  bool identified = false;       // whether `identity` is known
  FileIdentity identity;
};

enum class QlnRead {
  kRead,        // bytes and a header that quilloran::read_header accepts
  kCannotRead,  // the system refused: *reason is its text
  kNotQln,      // the bytes are no .qln stream: *reason says why
};

// Reads `path` ("-" for standard input).
QlnRead read_qln_input(const std::string& path, QlnInput* input, std::string* reason);

}  // namespace qln::cli
