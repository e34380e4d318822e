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

// What qln's message calls a read that failed: "cannot read" when the system
// refused, "cannot decode" when the bytes are no stream.
inline const char* read_failure(QlnRead read) {
  return read == QlnRead::kCannotRead ? "cannot read" : "cannot decode";
}

}  // namespace qln::cli
