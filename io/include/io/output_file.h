// OutputFile: the one way every front end and the encoder write a file, whole or not at all.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

namespace qln {

// Which file a name leads to, as the system tells files apart (device and
// inode, or volume and file index), so that two names of one file compare equal.
struct FileIdentity {
  unsigned long long device = 0;
  unsigned long long inode = 0;
  bool operator==(const FileIdentity& other) const {
    return device == other.device && inode == other.inode;
  }
};

// The identity of an open file; false when the system cannot tell it.
bool identify_open_file(std::FILE* file, FileIdentity* identity);

// Reason given when an output would replace one of the inputs.
constexpr const char* kSameFileAsInput = "it is the same file as the input";

// Writes one output file. For a regular file, or a name where nothing exists
// yet, the bytes go to a new file beside the target, which is renamed over
// the target only by commit(): until then, and after any failure, the target
// is exactly as it was. A symbolic link is followed and its target replaced.
// A device or FIFO is written straight into, as a shell redirection would; it
// is never replaced. A replaced file keeps its permission bits (and, where
// the system allows, its owner).
//
// Every failure comes with a reason: the system's text for its error code
// ("Permission denied", "Is a directory", "No space left on device", ...) or
// kSameFileAsInput.
class OutputFile {
 public:
  OutputFile() = default;
  ~OutputFile();  // discards whatever was not committed
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Checks that `path` may be written and creates the file that will hold
  // the bytes. Refuses a directory, a file the user may not write in place
  // (as access(W_OK) says), and the file of any of `inputs`. Nothing is
  // created when it returns false.
  bool open(const char* path, std::string* reason,
            const std::vector<FileIdentity>& inputs = {});

  // Writes into a stream that is already open (standard output), straight;
  // commit() flushes it and leaves it open.
  void use_stream(std::FILE* stream);

  bool is_open() const { return file_ != nullptr; }
  // The open stream, for writers that need one; errors on it are found by commit().
  std::FILE* stream() const { return file_; }

  // Appends bytes; false (with the reason kept for commit) when the system refuses them.
  bool write(const void* data, std::size_t size);

  // True when a write has failed; *reason then says why.
  bool write_failed(std::string* reason) const;

  // Finishes the file: flushes and closes it and, for a replaced file, moves
  // it over the target. On failure the new bytes are discarded, the target
  // is left as it was, and *reason says why.
  bool commit(std::string* reason);

  // Drops what was written; the target is left as it was.
  void discard();

 private:
  static bool fail(int error, std::string* reason);

  std::FILE* file_ = nullptr;
  bool owns_file_ = false;   // false for an adopted stream
  std::string target_;       // the file renamed over; empty when written straight
  std::string temporary_;    // the new file beside the target
  int write_error_ = 0;      // the first error a write met
  std::vector<char> buffer_;  // the new file's stdio buffer
};

}  // namespace qln
