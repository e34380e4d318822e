// Shared pieces of the benchmarks: photographs loaded from PNG files, a
// silenced standard output, timing series, option reading and the peak
// memory of one run in a child process.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "io/png_image.h"
#include "stream/pixel_rows.h"

namespace bench {

// A picture as qln encode reads it: the PNG file loaded whole, grey level =
// first byte of each pixel.
struct Photo {
  std::string path;
  std::string name;  // the file name without folder and extension
  std::unique_ptr<qln::PngImage> png;
  qln::PixelRows view;
};

// A loaded picture's rows as the codec's view of them, for the in-process
// encodes and decodes the benchmarks time.
inline qln::PixelRows codec_rows(const qln::ImageRows& rows) {
  return qln::PixelRows{rows.width, rows.height, rows.rows};
}

inline std::string base_name(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.find_last_of('.');
  return dot == std::string::npos ? name : name.substr(0, dot);
}

inline bool load_photo(const std::string& path, Photo* photo) {
  std::string error;
  photo->png = qln::PngImage::load(path.c_str(), &error);
  if (!photo->png) {
    std::fprintf(stderr, "cannot read %s: %s\n", path.c_str(), error.c_str());
    return false;
  }
  photo->path = path;
  photo->name = base_name(path);
  photo->view = codec_rows(photo->png->pixels());
  return true;
}

// Sends standard output to /dev/null while it lives: every encode and decode
// prints its progress lines.
class QuietStdout {
 public:
  QuietStdout() {
    std::fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    const int null_fd = open("/dev/null", O_WRONLY);
    if (saved_ < 0 || null_fd < 0) std::abort();
    dup2(null_fd, STDOUT_FILENO);
    close(null_fd);
  }
  ~QuietStdout() {
    std::fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
  }
  QuietStdout(const QuietStdout&) = delete;
  QuietStdout& operator=(const QuietStdout&) = delete;

 private:
  int saved_ = -1;
};

inline std::vector<std::uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline bool write_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out.flush());
}

struct TimingSummary {
  int runs = 0;
  double median = 0.0;  // milliseconds
  double best = 0.0;
};

// What a timing measures: time on the clock, or the processor time of the
// calling thread (its own work and the system's on its behalf, not the time
// it waited for a busy processor; only for work done on that thread).
enum class Clock { kWall, kThreadCpu };

inline double now_seconds(Clock clock) {
  if (clock == Clock::kThreadCpu) {
    timespec time{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &time);
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec) * 1e-9;
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Runs `once` (which returns false on failure) until at least `min_runs`
// runs and `min_seconds` of them have passed, and summarises the times.
// Returns false as soon as a run fails.
template <class Run>
bool time_runs(int min_runs, double min_seconds, Run&& once, TimingSummary* summary,
               Clock clock = Clock::kWall) {
  std::vector<double> times;
  double total = 0.0;
  while (static_cast<int>(times.size()) < min_runs || total < min_seconds) {
    const double start = now_seconds(clock);
    if (!once()) return false;
    const double seconds = now_seconds(clock) - start;
    total += seconds;
    times.push_back(seconds * 1000.0);
  }
  std::sort(times.begin(), times.end());
  summary->runs = static_cast<int>(times.size());
  summary->median = times[times.size() / 2];
  summary->best = times.front();
  return true;
}

// Peak resident memory, in MiB, of a fresh run of this program with the
// given arguments (argv[0] excluded), waited for; -1 when it could not run
// or did not exit with status 0. The child starts from nothing, so the
// figure is what one whole process needs for that run.
inline double peak_memory_of_run(const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  std::string self = "/proc/self/exe";
  argv.push_back(self.data());
  std::vector<std::string> copies = arguments;
  for (std::string& argument : copies) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t child = fork();
  if (child < 0) return -1.0;
  if (child == 0) {
    execv("/proc/self/exe", argv.data());
    _exit(127);
  }
  int status = 0;
  struct rusage usage {};
  if (wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    return -1.0;
  }
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB
}

// The comma-separated items of a list option.
inline std::vector<std::string> split_list(const std::string& text) {
  std::vector<std::string> items;
  std::stringstream stream(text);
  std::string item;
  while (std::getline(stream, item, ',')) {
    if (!item.empty()) items.push_back(item);
  }
  return items;
}

inline bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// Reads "--name VALUE" or "--name=VALUE" at argv[*i]; advances *i past it.
inline bool option_value(int argc, char** argv, int* i, const char* name, std::string* value) {
  const std::size_t length = std::strlen(name);
  const char* arg = argv[*i];
  if (std::strncmp(arg, name, length) != 0) return false;
  if (arg[length] == '=') {
    *value = arg + length + 1;
    return true;
  }
  if (arg[length] != '\0' || *i + 1 >= argc) return false;
  *value = argv[++*i];
  return true;
}

}  // namespace bench
