// read_qln_input: whole-file reading with the system's reasons, and the header's verdict.
#include "cli/qln_input.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cli/commands.h"
#include "stream/bit_reader.h"
#include "stream/file_handle.h"
#include "stream/input_file.h"

namespace qln::cli {
namespace {

// Bytes that hold the 39-bit header.
constexpr std::size_t kHeaderBytes = (kHeaderBits + 7) / 8;
// Far more than the stream of the largest picture can take.
constexpr std::size_t kLongestStream = std::size_t{256} << 20;

struct Signature {
  const char* bytes;
  std::size_t length;
  const char* name;
};

const Signature kSignatures[] = {
    {"\x89PNG\r\n\x1a\n", 8, "a PNG picture"},
    {"\xff\xd8\xff", 3, "a JPEG picture"},
    {"GIF87a", 6, "a GIF picture"},
    {"GIF89a", 6, "a GIF picture"},
};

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

std::string byte_count(std::size_t count) {
  return std::to_string(count) + (count == 1 ? " byte" : " bytes");
}

// Why the first bytes cannot start a .qln stream, or empty when the header passes.
std::string header_problem(const std::vector<std::uint8_t>& bytes, StreamHeader* header) {
  const std::string foreign = foreign_format(bytes);
  if (bytes.size() < kHeaderBytes) {
    if (!foreign.empty()) return foreign;
    return "not a valid compressed picture: it ends inside its header after " +
           byte_count(bytes.size());
  }
  BitReader reader(bytes.data(), bytes.size());
  reader.start_reading();
  *header = read_stream_header(reader);
  std::string reason;
  if (check_stream_header(*header, &reason)) return std::string();
  if (!foreign.empty()) return foreign;
  return "not a valid compressed picture: " + reason;
}

}  // namespace

std::string foreign_format(const std::vector<std::uint8_t>& bytes) {
  for (const Signature& s : kSignatures) {
    if (bytes.size() >= s.length && std::memcmp(bytes.data(), s.bytes, s.length) == 0) {
      return std::string("not a .qln file: it is ") + s.name;
    }
  }
  return std::string();
}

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
  int error = read_up_to(file, 8, &input->bytes);
  if (error == 0) {
    *reason = header_problem(input->bytes, &input->header);
    if (!reason->empty()) return QlnRead::kNotQln;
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
