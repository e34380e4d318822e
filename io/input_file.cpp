// open_input_file: fopen plus the checks that give every refusal a reason.
#include "io/input_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

namespace qln {
namespace {

// Opens a path for binary reading and gives the system's wording for an error number whenever that
// fails. read_whole_file goes through open_input_file, then drains the stream into a vector and
// reports a failed read the same way. An error number of 0 becomes EIO, so a reason never reads as
// success.
FileHandle refuse(int error, std::string* reason) {
  if (reason != nullptr) *reason = std::strerror(error != 0 ? error : EIO);
  return nullptr;
}

bool is_directory(std::FILE* file, const char* path) {
#ifdef _WIN32
  (void)file;
  struct _stat status {};
  return _stat(path, &status) == 0 && (status.st_mode & _S_IFDIR) != 0;
#else
  (void)path;
  struct stat status {};
  return fstat(fileno(file), &status) == 0 && S_ISDIR(status.st_mode);
#endif
}

}  // namespace

FileHandle open_input_file(const char* path, std::string* reason) {
  if (path == nullptr || *path == '\0') return refuse(ENOENT, reason);
#ifdef _WIN32
  // The system refuses to open a directory with a vaguer error of its own.
  if (is_directory(nullptr, path)) return refuse(EISDIR, reason);
#endif
  errno = 0;
  FileHandle file(std::fopen(path, "rb"));
  if (!file) return refuse(errno, reason);
  // On POSIX systems fopen can open a directory for reading and only the first read fails, so the
  // open stream is checked here.
  if (is_directory(file.get(), path)) return refuse(EISDIR, reason);
  return file;
}

bool read_whole_file(const char* path, std::vector<std::uint8_t>* bytes, std::string* reason) {
  FileHandle file = open_input_file(path, reason);
  if (!file) return false;
  bytes->clear();
  std::uint8_t buffer[1 << 16];
  std::size_t got = 0;
  try {
    // A short read does not end the loop; only a count of 0 does, and ferror then tells an error
    // from the end.
    while ((got = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) {
      bytes->insert(bytes->end(), buffer, buffer + got);
    }
  } catch (const std::bad_alloc&) {
    bytes->clear();
    *reason = std::strerror(ENOMEM);
    return false;
  }
  if (std::ferror(file.get())) {
    *reason = std::strerror(errno != 0 ? errno : EIO);
    return false;
  }
  return true;
}

}  // namespace qln
