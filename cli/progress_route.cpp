// ProgressRoute: the codec's standard output pointed at standard error or the null device.
#include "progress_route.h"

#include <fcntl.h>
#include <unistd.h>
#ifdef _WIN32
#include <io.h>
#endif

#include <cerrno>
#include <cstring>

namespace qln::cli {
namespace {

// Redirects standard output at the descriptor level, so that code printing to stdout needs no
// change. set_up first duplicates the real output into data_ or results_, then points the
// descriptor at the null device or standard error. open_output and results_stream then choose
// among the streams kept.
bool refuse(std::string* reason) {
  *reason = std::strerror(errno);
  return false;
}

}  // namespace

ProgressRoute::~ProgressRoute() {
  // Only the duplicates are closed; standard output stays where set_up pointed it.
  if (data_ != nullptr) std::fclose(data_);
  if (results_ != nullptr) std::fclose(results_);
}

std::FILE* ProgressRoute::results_stream() const {
  if (data_ != nullptr) return stderr;
  return results_ != nullptr ? results_ : stdout;
}

bool ProgressRoute::set_up(bool data_on_standard_output, bool quiet, std::string* reason) {
  // Text still buffered would otherwise come out at the new target.
  std::fflush(stdout);
  if (data_on_standard_output) {
    const int kept = dup(STDOUT_FILENO);
    if (kept < 0) return refuse(reason);
#ifdef _WIN32
    // Pictures and streams go out byte for byte, never with line ends changed.
    _setmode(kept, _O_BINARY);
#endif
    data_ = fdopen(kept, "wb");
    if (data_ == nullptr) {
      close(kept);
      return refuse(reason);
    }
  }
  // With data on standard output no second copy is needed: results_stream answers stderr then.
  if (quiet && !data_on_standard_output) {
    const int kept = dup(STDOUT_FILENO);
    if (kept < 0) return refuse(reason);
    results_ = fdopen(kept, "w");
    if (results_ == nullptr) {
      close(kept);
      return refuse(reason);
    }
  }
  // Quiet is tested first: with both flags the lines vanish, while data_ still reaches the real
  // output.
  if (quiet) {
#ifdef _WIN32
    const int null_device = open("NUL", O_WRONLY | O_BINARY | O_NOINHERIT);
#else
    const int null_device = open("/dev/null", O_WRONLY | O_CLOEXEC);
#endif
    if (null_device < 0) return refuse(reason);
    const bool moved = dup2(null_device, STDOUT_FILENO) >= 0;
    close(null_device);
    if (!moved) return refuse(reason);
  } else if (data_on_standard_output) {
    if (dup2(STDERR_FILENO, STDOUT_FILENO) < 0) return refuse(reason);
    // Unbuffered, so that the lines and any message keep their order.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
  }
  return true;
}

bool ProgressRoute::open_output(OutputFile& output, const std::string& path,
                                const std::vector<FileIdentity>& inputs,
                                std::string* reason) const {
  if (data_ != nullptr) {
    output.use_stream(data_);
    return true;
  }
  return output.open(path.c_str(), reason, inputs);
}

}  // namespace qln::cli
