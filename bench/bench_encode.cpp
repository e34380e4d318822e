// Encode benchmark: times compress_image on deterministic natural-looking
// grey pictures of 256 x 256 and 512 x 512 written to a temporary file, and
// prints per size the milliseconds per encode, the file's bytes and the
// compression ratio.
//   bench_encode [MIN_SECONDS]   (default 2 seconds of encoding per size,
//                                 and never fewer than 3 encodes)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "encoder/compress_image.h"
#include "stream/pixel_rows.h"

namespace {

// Shading over the whole frame, a shaded disc and a dark square with hard
// outlines, a slanted horizon over a textured ground, thin branches, a
// striped band and mild noise from a fixed generator: structure at every
// scale, the same bytes on every run.
std::vector<std::uint8_t> natural_picture(int width, int height) {
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height);
  std::uint32_t state = 0x2545F491u;
  const auto noise = [&state]() {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return static_cast<double>(state % 13) - 6.0;  // -6 .. 6 grey levels
  };
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const double u = (x + 0.5) / width;
      const double v = (y + 0.5) / height;
      // Sky-like gradient above a darker ground, split by a slanted horizon.
      double grey = v < 0.55 + 0.1 * u ? 170.0 - 60.0 * v + 20.0 * u : 70.0 + 40.0 * v;
      // Smooth light falloff from the upper left.
      grey += 25.0 * std::exp(-((u - 0.2) * (u - 0.2) + (v - 0.15) * (v - 0.15)) * 6.0);
      // A bright round object with a shaded side, and a dark square one.
      const double ru = u - 0.33, rv = v - 0.62;
      if (ru * ru + rv * rv < 0.018) grey = 200.0 - 300.0 * (ru + rv) * 0.5;
      if (std::fabs(u - 0.72) < 0.1 && std::fabs(v - 0.72) < 0.07) grey = 45.0 + 60.0 * (u - 0.62);
      // Ground texture, coarse and fine, like grass or gravel.
      if (v >= 0.55 + 0.1 * u) {
        grey += 14.0 * std::sin(x * 0.9 + 3.0 * std::sin(y * 0.21)) * std::sin(y * 0.7) +
                8.0 * std::sin(x * 0.23 + y * 0.31);
      }
      // Thin dark branches across the sky.
      if (std::fabs(v - 0.25 - 0.15 * std::sin(u * 9.0)) < 0.006) grey -= 70.0;
      if (std::fabs(u - 0.85 - 0.05 * std::sin(v * 14.0)) < 0.008 && v < 0.6) grey -= 60.0;
      // A band of soft stripes, like a fence or fabric.
      if (v > 0.85) grey += 18.0 * std::sin(u * 90.0);
      grey += noise();
      pixels[static_cast<std::size_t>(y) * width + x] =
          static_cast<std::uint8_t>(std::clamp(grey, 0.0, 255.0));
    }
  }
  return pixels;
}

// Sends standard output to /dev/null while it lives: every encode prints its
// progress and statistics lines.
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

 private:
  int saved_ = -1;
};

std::vector<std::uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

bool run_size(int side, double min_seconds, const std::string& path) {
  std::vector<std::uint8_t> pixels = natural_picture(side, side);
  std::vector<std::uint8_t*> rows;
  for (int y = 0; y < side; ++y) rows.push_back(pixels.data() + static_cast<std::size_t>(y) * side);
  const qln::PixelRows picture{side, side, rows.data()};

  std::vector<double> milliseconds;
  std::vector<std::uint8_t> first_file;
  double total_seconds = 0.0;
  while (milliseconds.size() < 3 || total_seconds < min_seconds) {
    bool ok = false;
    const auto start = std::chrono::steady_clock::now();
    {
      QuietStdout quiet;
      ok = qln::compress_image(picture, path.c_str());
    }
    const auto stop = std::chrono::steady_clock::now();
    if (!ok) {
      std::fprintf(stderr, "bench_encode: encoding %d x %d failed\n", side, side);
      return false;
    }
    const double seconds = std::chrono::duration<double>(stop - start).count();
    total_seconds += seconds;
    milliseconds.push_back(seconds * 1000.0);
    // Every encode of the picture must write the same file.
    std::vector<std::uint8_t> file = read_file(path);
    if (first_file.empty()) {
      first_file = std::move(file);
    } else if (file != first_file) {
      std::fprintf(stderr, "bench_encode: %d x %d encodes differ\n", side, side);
      return false;
    }
  }

  std::vector<double> sorted = milliseconds;
  std::sort(sorted.begin(), sorted.end());
  double sum = 0.0;
  for (const double ms : milliseconds) sum += ms;
  const std::size_t bytes = first_file.size();
  std::printf("encode %4d x %-4d  %3zu runs  mean %9.2f ms  median %9.2f ms  best %9.2f ms  "
              "%7zu bytes  ratio %8.3f\n",
              side, side, milliseconds.size(), sum / static_cast<double>(milliseconds.size()),
              sorted[sorted.size() / 2], sorted.front(), bytes,
              static_cast<double>(side) * side / static_cast<double>(bytes));
  std::fflush(stdout);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const double min_seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  const std::string path =
      (std::filesystem::temp_directory_path() / ("qln_bench_encode_" + std::to_string(getpid()) + ".qln"))
          .string();
  bool ok = true;
  for (const int side : {256, 512}) ok = run_size(side, min_seconds, path) && ok;
  std::remove(path.c_str());
  return ok ? 0 : 1;
}
