// Encode benchmark: times compress_image on deterministic natural-looking
// grey pictures of 256 x 256 and 512 x 512 written to a temporary file, and
// prints per size the milliseconds per encode, the file's bytes and the
// compression ratio.
//   bench_encode [MIN_SECONDS]   (default 2 seconds of encoding per size,
//                                 and never fewer than 3 encodes)
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "encoder/compress_image.h"

namespace {

bool run_size(int side, double min_seconds, const std::string& path) {
  const bench::Picture picture(side, side, bench::natural_picture(side, side));

  std::vector<double> milliseconds;
  std::vector<std::uint8_t> first_file;
  double total_seconds = 0.0;
  while (milliseconds.size() < 3 || total_seconds < min_seconds) {
    bool ok = false;
    const auto start = std::chrono::steady_clock::now();
    {
      bench::QuietStdout quiet;
      ok = qln::compress_image(picture.view, path.c_str());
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
    std::vector<std::uint8_t> file = bench::read_file(path);
    if (first_file.empty()) {
      first_file = std::move(file);
    } else if (file != first_file) {
      std::fprintf(stderr, "bench_encode: %d x %d encodes differ\n", side, side);
      return false;
    }
  }

  const bench::TimingSummary summary = bench::summarise(milliseconds);
  const std::size_t bytes = first_file.size();
  std::printf("encode %4d x %-4d  %3zu runs  mean %9.2f ms  median %9.2f ms  best %9.2f ms  "
              "%7zu bytes  ratio %8.3f\n",
              side, side, milliseconds.size(), summary.mean, summary.median, summary.best, bytes,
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
