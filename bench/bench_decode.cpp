// Decode benchmark: encodes a deterministic natural-looking grey picture,
// then times decompress_buffer on the file held in memory and prints the
// milliseconds per decode (reading, ten iterations, smoothing and copy-out),
// for 256 x 256 and 512 x 512 pictures.
//   bench_decode [MIN_SECONDS]   (default 2 seconds of decoding per size)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "decoder/decompress_image.h"
#include "encoder/compress_image.h"
#include "stream/pixel_rows.h"

namespace {

// A picture with smooth shading, hard edges and fine texture, as a
// photograph has: overlapping waves, two discs, a bar pattern, a fine ripple
// and noise from a fixed linear congruential generator.
std::vector<std::uint8_t> natural_picture(int width, int height) {
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height);
  std::uint32_t noise = 12345;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const double u = static_cast<double>(x) / width;
      const double v = static_cast<double>(y) / height;
      double grey = 110 + 50 * std::sin(7.0 * u + 3.0 * v) * std::cos(5.0 * v - 2.0 * u) +
                    30 * std::sin(23.0 * u * v);
      if ((u - 0.3) * (u - 0.3) + (v - 0.35) * (v - 0.35) < 0.04) grey += 60;
      if ((u - 0.7) * (u - 0.7) + (v - 0.7) * (v - 0.7) < 0.02) grey -= 70;
      if (v > 0.8 && static_cast<int>(u * 40) % 2 == 0) grey += 35;
      // Fine texture, strongest on the right, as foliage or fabric would be.
      grey += 25 * u * std::sin(0.9 * x + 0.4 * std::sin(0.05 * y)) * std::sin(0.7 * y);
      noise = noise * 1664525u + 1013904223u;
      grey += static_cast<int>(noise >> 27) - 16;
      pixels[static_cast<std::size_t>(y) * width + x] =
          static_cast<std::uint8_t>(std::clamp(grey, 0.0, 255.0));
    }
  }
  return pixels;
}

struct Picture {
  std::vector<std::uint8_t> pixels;
  std::vector<std::uint8_t*> rows;
  qln::PixelRows view;

  Picture(int width, int height, std::vector<std::uint8_t> data) : pixels(std::move(data)) {
    for (int y = 0; y < height; ++y) rows.push_back(pixels.data() + static_cast<std::size_t>(y) * width);
    view = qln::PixelRows{width, height, rows.data()};
  }
};

// Sends standard output to /dev/null while alive: the codec prints its
// progress lines on every call.
class SilencedStdout {
 public:
  SilencedStdout() {
    std::fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    const int null_fd = open("/dev/null", O_WRONLY);
    if (saved_ < 0 || null_fd < 0) std::abort();
    dup2(null_fd, STDOUT_FILENO);
    close(null_fd);
  }
  ~SilencedStdout() {
    std::fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
  }

 private:
  int saved_ = -1;
};

bool bench_size(int side, double min_seconds) {
  Picture source(side, side, natural_picture(side, side));
  char path[] = "/tmp/bench_decode_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return false;
  close(fd);
  bool encoded;
  {
    SilencedStdout quiet;
    encoded = qln::compress_image(source.view, path);
  }
  std::ifstream in(path, std::ios::binary);
  const std::vector<std::uint8_t> file((std::istreambuf_iterator<char>(in)),
                                       std::istreambuf_iterator<char>());
  std::remove(path);
  if (!encoded || file.empty()) {
    std::fprintf(stderr, "bench_decode: encoding the %d x %d picture failed\n", side, side);
    return false;
  }

  Picture target(side, side, std::vector<std::uint8_t>(static_cast<std::size_t>(side) * side));
  using Clock = std::chrono::steady_clock;
  std::vector<double> times;
  bool decoded = true;
  {
    SilencedStdout quiet;
    decoded = qln::decompress_buffer(target.view, file.data(), file.size());  // warm-up
    const Clock::time_point start = Clock::now();
    while (decoded && (times.size() < 5 ||
                       std::chrono::duration<double>(Clock::now() - start).count() < min_seconds)) {
      const Clock::time_point before = Clock::now();
      decoded = qln::decompress_buffer(target.view, file.data(), file.size());
      times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - before).count());
    }
  }
  if (!decoded) {
    std::fprintf(stderr, "bench_decode: decoding the %d x %d file failed\n", side, side);
    return false;
  }
  // The decode must reproduce the picture roughly, or the timing means nothing.
  double error = 0;
  for (std::size_t i = 0; i < source.pixels.size(); ++i) {
    error += std::abs(static_cast<int>(source.pixels[i]) - static_cast<int>(target.pixels[i]));
  }
  error /= static_cast<double>(source.pixels.size());

  std::sort(times.begin(), times.end());
  double total = 0;
  for (double t : times) total += t;
  std::printf("decode %4d x %-4d  file %6zu bytes  %4zu decodes  mean %8.3f ms  median %8.3f ms"
              "  best %8.3f ms  (mean abs error %.2f)\n",
              side, side, file.size(), times.size(), total / static_cast<double>(times.size()),
              times[times.size() / 2], times.front(), error);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const double min_seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  bool ok = true;
  for (int side : {256, 512}) ok = bench_size(side, min_seconds) && ok;
  return ok ? 0 : 1;
}
