// OutputFile: a new file beside the target renamed over it when complete, or straight into a device.
#include "io/output_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace qln {
namespace {

// Writes a file so that the target keeps its old contents until the new ones are complete. open
// settles which file is meant, refuses inputs and directories, and creates a temporary file beside
// the target; write fills it and remembers the first error; commit closes it and renames it over
// the target, while discard deletes it. A device, or a stream lent through use_stream, has no
// temporary file, so what has reached it cannot be taken back. One object handles one output at a
// time: starting another discards what was not committed.
constexpr int kTemporaryAttempts = 100;
// The stdio buffer of a new file.
constexpr std::size_t kWriteBuffer = std::size_t{1} << 16;

// Compares identities, not names, so an input reached through a hard link or another spelling of
// its path is still recognised.
bool is_input(const std::vector<FileIdentity>& inputs, const FileIdentity& identity) {
  return std::find(inputs.begin(), inputs.end(), identity) != inputs.end();
}

int current_process_id() {
#ifdef _WIN32
  return _getpid();
#else
  return static_cast<int>(getpid());
#endif
}

// Opens a descriptor as a binary stdio stream; closes it when that fails.
std::FILE* stream_of(int fd) {
#ifdef _WIN32
  std::FILE* file = _fdopen(fd, "wb");
  if (file == nullptr) _close(fd);
#else
  std::FILE* file = fdopen(fd, "wb");
  if (file == nullptr) {
    // close may change errno, and the caller reports the reason the stream could not be made.
    const int error = errno;
    close(fd);
    errno = error;
  }
#endif
  return file;
}

// Creates a new, exclusive file beside `target`; returns its descriptor, or
// -1 with errno set. `mode` is the permission the new file is created with.
int create_beside(const std::string& target, int mode, std::string* temporary) {
  // For target "out.pgm" in process 4321 the names tried are "out.pgm.4321-0.part",
  // "out.pgm.4321-1.part" and so on. Staying in the target's directory lets the final rename
  // replace the target without copying between file systems.
  for (int attempt = 0; attempt < kTemporaryAttempts; ++attempt) {
    char suffix[48];
    std::snprintf(suffix, sizeof suffix, ".%d-%d.part", current_process_id(), attempt);
    *temporary = target + suffix;
#ifdef _WIN32
    (void)mode;
    const int fd = _open(temporary->c_str(), _O_CREAT | _O_EXCL | _O_WRONLY | _O_BINARY,
                         _S_IREAD | _S_IWRITE);
#else
    // O_EXCL makes the call fail when the name exists, even as a symbolic link, so no other file
    // is ever opened or truncated here.
    const int fd = ::open(temporary->c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC,
                          static_cast<mode_t>(mode));
#endif
    if (fd >= 0) return fd;
    // Only a name already taken is worth another attempt; any other error ends the search.
    if (errno != EEXIST) break;
  }
  // The name is emptied because discard removes whatever temporary_ names, and after EEXIST that
  // would be a file this object did not create.
  const int error = errno;
  temporary->clear();
  errno = error;
  return -1;
}

#ifdef _WIN32

// The C library's error number nearest to a system error code, so that
// every reason reads the same on both systems.
int error_number(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_NETPATH:
    case ERROR_INVALID_DRIVE:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
      return EACCES;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    default:
      return EIO;
  }
}

struct ExistingFile {
  bool exists = false;
  DWORD type = FILE_TYPE_UNKNOWN;
  DWORD attributes = 0;
  FileIdentity identity;
};

FileIdentity identity_of_handle(HANDLE handle, DWORD* attributes) {
  BY_HANDLE_FILE_INFORMATION info{};
  FileIdentity identity;
  if (GetFileInformationByHandle(handle, &info)) {
    identity.device = info.dwVolumeSerialNumber;
    // The two 32-bit halves form one 64-bit number: high 1 and low 2 give 4294967298.
    identity.inode = (static_cast<unsigned long long>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    if (attributes != nullptr) *attributes = info.dwFileAttributes;
  }
  return identity;
}

// Looks at what `path` names now; *target becomes the file a symbolic link
// leads to. Returns 0 or an error number.
int examine(const char* path, std::string* target, ExistingFile* existing) {
  *target = path;
  // Access 0 asks only for information about the file, and FILE_FLAG_BACKUP_SEMANTICS is what
  // allows a directory to be opened, so that open can refuse it as one.
  const HANDLE handle = CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    // A missing file is no error: exists stays false and open creates the file. A missing folder
    // has a different code and is reported.
    return code == ERROR_FILE_NOT_FOUND ? 0 : error_number(code);
  }
  existing->exists = true;
  existing->type = GetFileType(handle);
  if (existing->type == FILE_TYPE_DISK) {
    existing->identity = identity_of_handle(handle, &existing->attributes);
    // The handle already leads to the link's target, so the attributes of the name itself are
    // asked for separately to detect the link.
    const DWORD own = GetFileAttributesA(path);
    if (own != INVALID_FILE_ATTRIBUTES && (own & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      char final_path[MAX_PATH + 8];
      const DWORD length = GetFinalPathNameByHandleA(handle, final_path, sizeof final_path,
                                                     FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
      if (length > 0 && length < sizeof final_path) *target = final_path;
    }
  }
  CloseHandle(handle);
  return 0;
}

#else

// Follows symbolic links from `path` to the name they finally lead to, which
// need not exist yet. Returns 0 or an error number.
int follow_links(const std::string& path, std::string* target) {
  std::string current = path;
  // The limit on hops ends a cycle of links, which is reported as ELOOP.
  for (int hop = 0; hop < 40; ++hop) {
    struct stat status {};
    // A name that lstat cannot find also ends the walk, so a link to a file not yet made yields
    // the name to create.
    if (lstat(current.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) {
      *target = current;
      return 0;
    }
    // The extra byte exposes truncation: for a reported size of 10 the buffer holds 11, and a
    // result of 11 means the link has grown. Some file systems report size 0, hence the fallback
    // of 255.
    std::vector<char> text(static_cast<std::size_t>(status.st_size > 0 ? status.st_size : 255) + 1);
    const ssize_t length = readlink(current.c_str(), text.data(), text.size());
    if (length < 0) return errno;
    if (static_cast<std::size_t>(length) >= text.size()) return ENAMETOOLONG;
    std::string link(text.data(), static_cast<std::size_t>(length));
    if (link.front() != '/') {
      // A relative link counts from the directory holding it: "../c" found at "/a/b/link" becomes
      // "/a/b/../c".
      const std::size_t slash = current.rfind('/');
      if (slash != std::string::npos) link = current.substr(0, slash + 1) + link;
    }
    current = link;
  }
  return ELOOP;
}

#endif

}  // namespace

bool identify_open_file(std::FILE* file, FileIdentity* identity) {
  if (file == nullptr) return false;
#ifdef _WIN32
  const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
  if (handle == INVALID_HANDLE_VALUE) return false;
  *identity = identity_of_handle(handle, nullptr);
  // Both numbers being 0 is taken as a failed query.
  return identity->device != 0 || identity->inode != 0;
#else
  struct stat status {};
  if (fstat(fileno(file), &status) != 0) return false;
  identity->device = static_cast<unsigned long long>(status.st_dev);
  identity->inode = static_cast<unsigned long long>(status.st_ino);
  return true;
#endif
}

OutputFile::~OutputFile() { discard(); }

// Always returns false, so callers can report and return in one statement.
bool OutputFile::fail(int error, std::string* reason) {
  if (reason != nullptr) {
    *reason = error != 0 ? std::strerror(error) : "the file could not be written";
  }
  return false;
}

bool OutputFile::open(const char* path, std::string* reason,
                      const std::vector<FileIdentity>& inputs) {
  discard();
  if (path == nullptr || *path == '\0') return fail(ENOENT, reason);
  std::string target;
  int fd = -1;
#ifdef _WIN32
  ExistingFile existing;
  if (const int error = examine(path, &target, &existing)) return fail(error, reason);
  if (existing.exists) {
    if (existing.type != FILE_TYPE_DISK) {
      // temporary_ stays empty on this path, which is how commit knows there is nothing to rename.
      fd = _open(target.c_str(), _O_WRONLY | _O_BINARY);
      if (fd < 0) return fail(errno, reason);
      file_ = stream_of(fd);
      if (file_ == nullptr) return fail(errno, reason);
      owns_file_ = true;
      return true;
    }
    if (is_input(inputs, existing.identity)) {
      if (reason != nullptr) *reason = kSameFileAsInput;
      return false;
    }
    if ((existing.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return fail(EISDIR, reason);
    if ((existing.attributes & FILE_ATTRIBUTE_READONLY) != 0) return fail(EACCES, reason);
  }
  fd = create_beside(target, 0, &temporary_);
  if (fd < 0) return fail(errno, reason);
#else
  // Links are resolved first because a rename onto a link would replace the link instead of the
  // file it leads to.
  if (const int error = follow_links(path, &target)) return fail(error, reason);
  struct stat status {};
  if (stat(target.c_str(), &status) == 0) {
    const FileIdentity identity{static_cast<unsigned long long>(status.st_dev),
                                static_cast<unsigned long long>(status.st_ino)};
    // Tested before the file type, so a device or FIFO listed among the inputs is refused too.
    if (is_input(inputs, identity)) {
      if (reason != nullptr) *reason = kSameFileAsInput;
      return false;
    }
    if (S_ISDIR(status.st_mode)) return fail(EISDIR, reason);
    if (!S_ISREG(status.st_mode)) {
      // A device or FIFO: written into as it is, never replaced.
      fd = ::open(target.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
      if (fd < 0) return fail(errno, reason);
      file_ = stream_of(fd);
      if (file_ == nullptr) return fail(errno, reason);
      owns_file_ = true;
      return true;
    }
    // Renaming needs permission on the directory only, so without this check a write-protected
    // target would be replaced.
    if (access(target.c_str(), W_OK) != 0) return fail(errno, reason);
    // Private until it has the old file's owner and permission bits.
    fd = create_beside(target, 0600, &temporary_);
    if (fd < 0) return fail(errno, reason);
    // The owner is set before the mode because changing it can clear the set-user-ID and
    // set-group-ID bits that fchmod then puts back.
    if (status.st_uid != geteuid() || status.st_gid != getegid()) {
      // Only a privileged user may give the file away; others keep their own.
      (void)!fchown(fd, status.st_uid, status.st_gid);
    }
    (void)!fchmod(fd, status.st_mode & 07777);
  } else if (errno == ENOENT) {
    // The process's umask narrows 0666, as for any newly created file.
    fd = create_beside(target, 0666, &temporary_);
    if (fd < 0) return fail(errno, reason);
  } else {
    return fail(errno, reason);
  }
#endif
  file_ = stream_of(fd);
  if (file_ == nullptr) {
    const int error = errno;
    std::remove(temporary_.c_str());
    temporary_.clear();
    return fail(error, reason);
  }
  // A buffer of its own, when there is memory for it: a 2048 x 2048 PGM goes
  // to the new file in 64 writes, not the 1024 of stdio's 4 KiB.
  try {
    buffer_.resize(kWriteBuffer);
    // setvbuf has to precede the first write, and buffer_ has to outlive the stream; the discard
    // at the top of open closes an earlier stream before its buffer is resized.
    std::setvbuf(file_, buffer_.data(), _IOFBF, buffer_.size());
  } catch (const std::bad_alloc&) {
  }
  owns_file_ = true;
  target_ = target;
  return true;
}

// The caller keeps ownership: commit flushes this stream and discard forgets it, but neither
// closes it.
void OutputFile::use_stream(std::FILE* stream) {
  discard();
  file_ = stream;
  owns_file_ = false;
}

bool OutputFile::write(const void* data, std::size_t size) {
  if (file_ == nullptr) return false;
  if (size == 0) return true;
  errno = 0;
  if (std::fwrite(data, 1, size, file_) == size) return true;
  // The first error is kept, so a caller may ignore the result of each write, as write_pgm does,
  // and ask write_failed or commit at the end.
  if (write_error_ == 0) write_error_ = errno != 0 ? errno : EIO;
  return false;
}

bool OutputFile::write_failed(std::string* reason) const {
  if (write_error_ == 0) return false;
  fail(write_error_, reason);
  return true;
}

bool OutputFile::commit(std::string* reason) {
  if (file_ == nullptr) return fail(EBADF, reason);
  int error = write_error_;
  errno = 0;
  // Buffered bytes may fail only now, at the flush or at the close below; an earlier error still
  // takes precedence as the reason.
  if (std::fflush(file_) != 0 && error == 0) error = errno != 0 ? errno : EIO;
  if (std::ferror(file_) != 0 && error == 0) error = EIO;
  if (owns_file_) {
    errno = 0;
    if (std::fclose(file_) != 0 && error == 0) error = errno != 0 ? errno : EIO;
  }
  // Cleared before any call to discard, which would otherwise close the same stream twice.
  file_ = nullptr;
  if (error == 0 && !temporary_.empty()) {
#ifdef _WIN32
    if (!MoveFileExA(temporary_.c_str(), target_.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      error = error_number(GetLastError());
    }
#else
    if (std::rename(temporary_.c_str(), target_.c_str()) != 0) error = errno;
#endif
    // After a failed rename the name is kept, so that the discard below deletes the temporary
    // file.
    if (error == 0) temporary_.clear();
  }
  if (error != 0) {
    discard();
    return fail(error, reason);
  }
  target_.clear();
  write_error_ = 0;
  return true;
}

void OutputFile::discard() {
  if (file_ != nullptr && owns_file_) std::fclose(file_);
  file_ = nullptr;
  owns_file_ = false;
  // The stream is closed first because Windows does not normally delete a file that is still open.
  // With the fields reset, a repeated discard does nothing.
  if (!temporary_.empty()) std::remove(temporary_.c_str());
  temporary_.clear();
  target_.clear();
  write_error_ = 0;
}

}  // namespace qln
