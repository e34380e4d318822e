// Decode benchmark: encodes a deterministic natural-looking grey picture,
// then times decompress_buffer on the file held in memory and prints the
// milliseconds per decode (reading, ten iterations, smoothing and copy-out),
// for 256 x 256 and 512 x 512 pictures.
//   bench_decode [MIN_SECONDS]   (default 2 seconds of decoding per size)
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench/bench_support.h"
#include "decoder/decompress_image.h"
#include "encoder/compress_image.h"

namespace {

bool bench_size(int side, double min_seconds) {
  const bench::Picture source(side, side, bench::natural_picture(side, side));
  char path[] = "/tmp/bench_decode_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return false;
  close(fd);
  bool encoded;
  {
    bench::QuietStdout quiet;
    encoded = qln::compress_image(source.view, path);
  }
  const std::vector<std::uint8_t> file = bench::read_file(path);
  std::remove(path);
  if (!encoded || file.empty()) {
    std::fprintf(stderr, "bench_decode: encoding the %d x %d picture failed\n", side, side);
    return false;
  }

  bench::Picture target(side, side, std::vector<std::uint8_t>(static_cast<std::size_t>(side) * side));
  using Clock = std::chrono::steady_clock;
  std::vector<double> times;
  bool decoded = true;
  {
    bench::QuietStdout quiet;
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

  const bench::TimingSummary summary = bench::summarise(times);
  std::printf("decode %4d x %-4d  file %6zu bytes  %4zu decodes  mean %8.3f ms  median %8.3f ms"
              "  best %8.3f ms  (mean abs error %.2f)\n",
              side, side, file.size(), times.size(), summary.mean, summary.median, summary.best, error);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const double min_seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  bool ok = true;
  for (int side : {256, 512}) ok = bench_size(side, min_seconds) && ok;
  return ok ? 0 : 1;
}
