// read_qln_input: whole-file reading with the system's reasons, and the header's verdict.
#include "qln_input.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "commands.h"
#include "io/file_handle.h"
#include "io/input_file.h"

namespace qln::cli {
namespace {

// Far more than the stream of the largest picture can take.
constexpr std::size_t kLongestStream = std::size_t{256} << 20;

// The bytes that hold the longer of the two formats' headers (format 2's).
constexpr std::size_t kHeaderProbe = 22;

// Appends what the file holds, up to `limit` bytes in all. Returns 0 or an error number.
int read_up_to(std::FILE* file, std::size_t limit, std::vector<std::uint8_t>* bytes) {
  std::uint8_t chunk[65536];
  while (bytes->size() < limit) {
    const std::size_t wanted = std::min(sizeof chunk, limit - bytes->size());
    errno = 0;
    const std::size_t got = std::fread(chunk, 1, wanted, file);
    bytes->insert(bytes->end(), chunk, chunk + got);
    if (got < wanted) return std::ferror(file) != 0 ? (errno != 0 ? errno : EIO) : 0;
  }
  return 0;
}

}  // namespace

QlnRead read_qln_input(const std::string& path, QlnInput* input, std::string* reason) {
  FileHandle opened;
  std::FILE* file = stdin;
  if (path != kStandardStream) {
    opened = open_input_file(path.c_str(), reason);
    if (!opened) return QlnRead::kCannotRead;
    file = opened.get();
  }
  input->identified = identify_open_file(file, &input->identity);
  input->bytes.clear();
  // The header is judged before the rest is read, so that a file of another
  // kind (or an endless device) is refused at once.
  int error = read_up_to(file, kHeaderProbe, &input->bytes);
  if (error == 0) {
    const quilloran::HeaderResult read =
        quilloran::read_header(input->bytes.data(), input->bytes.size());
    if (!read.ok()) {
      *reason = read.error.message;
      return QlnRead::kNotQln;
    }
    input->header = read.header;
    error = read_up_to(file, kLongestStream + 1, &input->bytes);
  }
  if (error != 0) {
    *reason = std::strerror(error);
    return QlnRead::kCannotRead;
  }
  if (input->bytes.size() > kLongestStream) {
    *reason = "not a valid compressed picture: it is longer than any .qln stream";
    return QlnRead::kNotQln;
  }
  return QlnRead::kRead;
}

}  // namespace qln::cli
