// Shared pieces of the benchmarks: photographs loaded from PNG files, a
// silenced standard output, option reading and the peak memory of one run
// in a child process.
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "io/grey_image.h"
#include "io/png_image.h"
#include "quilloran/quilloran.h"
#include "view/pixel_rows.h"

namespace bench {

// A picture as qln encode reads it: the PNG file loaded whole, made grey by
// the luma rule; seen by the public API (grey) and by the core (view).
struct Photo {
  std::string path;
  std::string name;  // the file name without folder and extension
  qln::GreyImage pixels;
  quilloran::GreyView grey;
  qln::PixelRows view;
};

inline std::string base_name(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.find_last_of('.');
  return dot == std::string::npos ? name : name.substr(0, dot);
}

inline bool load_photo(const std::string& path, Photo* photo) {
  std::string error;
  const std::unique_ptr<qln::PngImage> png = qln::PngImage::load(path.c_str(), &error);
  if (!png || !qln::read_grey(*png, qln::GreyReading::kLuma, &photo->pixels, &error)) {
    std::fprintf(stderr, "cannot read %s: %s\n", path.c_str(), error.c_str());
    return false;
  }
  photo->path = path;
  photo->name = base_name(path);
  const int width = photo->pixels.width();
  photo->grey = quilloran::GreyView{photo->pixels.data(), width, photo->pixels.height(), width};
  photo->view = photo->pixels.pixels();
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

// The child's side of peak_memory_of_run: prints this process's peak
// resident memory (VmHWM, KiB) alone on standard output. The figure is that
// of the memory this program image has had since it started: unlike the
// child's ru_maxrss, it does not count the parent's pages the child held
// between fork and exec.
inline bool print_own_peak_memory() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.compare(0, 6, "VmHWM:") == 0) {
      std::printf("%ld\n", std::atol(line.c_str() + 6));
      return std::fflush(stdout) == 0;
    }
  }
  return false;
}

// Peak resident memory, in MiB, of a fresh run of this program with the
// given arguments (argv[0] excluded), as the run prints it
// (print_own_peak_memory); -1 when it could not run, did not exit with
// status 0 or printed no figure. The child starts from nothing, so the
// figure is what one whole process needs for that run.
inline double peak_memory_of_run(const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  std::string self = "/proc/self/exe";
  argv.push_back(self.data());
  std::vector<std::string> copies = arguments;
  for (std::string& argument : copies) argv.push_back(argument.data());
  argv.push_back(nullptr);
  int fds[2];
  if (pipe(fds) != 0) return -1.0;
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t child = fork();
  if (child < 0) {
    close(fds[0]);
    close(fds[1]);
    return -1.0;
  }
  if (child == 0) {
    close(fds[0]);
    dup2(fds[1], STDOUT_FILENO);
    close(fds[1]);
    execv("/proc/self/exe", argv.data());
    _exit(127);
  }
  close(fds[1]);
  std::string printed;
  char buffer[256];
  for (ssize_t got; (got = read(fds[0], buffer, sizeof buffer)) != 0;) {
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) break;
    printed.append(buffer, static_cast<std::size_t>(got));
  }
  close(fds[0]);
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return -1.0;
  }
  const long kib = std::atol(printed.c_str());
  return kib > 0 ? static_cast<double>(kib) / 1024.0 : -1.0;
}

// peak_memory_of_run for these arguments measured once per program run:
// Google Benchmark calls a benchmark several times, the figure is wanted once.
inline double peak_memory_once(const std::vector<std::string>& arguments) {
  static std::map<std::vector<std::string>, double> known;
  const auto found = known.find(arguments);
  if (found != known.end()) return found->second;
  return known[arguments] = peak_memory_of_run(arguments);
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

// Whether an argument is one of Google Benchmark's own flags, handed on to it.
inline bool is_harness_flag(const char* arg) { return std::strncmp(arg, "--benchmark_", 12) == 0; }

// Walks a benchmark's command line: Google Benchmark's own flags go to
// `harness_flags` after the program's name, words that do not begin with '-'
// to `inputs`, and every other argument to `option(&i)`, which takes it (with
// its value, moving i past that) or refuses it. False at the first argument
// refused.
template <class Option>
bool walk_command_line(int argc, char** argv, std::vector<char*>* harness_flags,
                       std::vector<std::string>* inputs, Option option) {
  harness_flags->push_back(argv[0]);
  for (int i = 1; i < argc; ++i) {
    if (is_harness_flag(argv[i])) {
      harness_flags->push_back(argv[i]);
    } else if (argv[i][0] != '-') {
      inputs->push_back(argv[i]);
    } else if (!option(&i)) {
      return false;
    }
  }
  return true;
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
