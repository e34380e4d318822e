// Decode benchmark: times the in-process decode (decompress_buffer on the
// file held in memory: reading, ten iterations, smoothing and copy-out) of
// each .qln file with the fast and the reference iterations, checks that
// both give the same pixels, and prints the times, their ratio, the peak
// memory of one decode and the time and size of writing the decoded picture
// as qln decode writes it (a new 8-bit grey PNG).
//
// Each decode allocates its two planes afresh. Timed with the C library's
// defaults, every one of their pages is new to the process, and the system's
// cost of handing them over (large on virtual machines) is timed with the
// decoder; timed with freed memory kept by the process, as a program that
// decodes many files would see it, only the decoder's own work is. Both are
// printed for the fast decode ("fresh" and "kept"); the reference decode is
// timed with memory kept.
//   bench_decode [options] FILE.qln...
//     --seconds S      keep timing each figure until S seconds have passed
//                      (default 1; every figure takes at least 5 runs)
//     --no-memory      skip the peak-memory runs (each is one more decode in
//                      a fresh process of this program)
//     --cpu            time the processor time of the decoding thread instead
//                      of the clock: steadier on a machine busy with other work
// Exit status 1 when a file cannot be read or decoded or the two decodes differ.
#include <malloc.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "io/png_image.h"
#include "bench/bench_support.h"
#include "decoder/decompress_image.h"
#include "stream/bit_reader.h"
#include "stream/stream_format.h"

namespace {

struct Options {
  double seconds = 1.0;
  bool memory = true;
  bench::Clock clock = bench::Clock::kWall;
  bool peak_run = false;  // internal: one fast decode, for its peak memory
  std::vector<std::string> files;
};

bool parse_options(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    std::string value;
    const std::string arg = argv[i];
    if (bench::option_value(argc, argv, &i, "--seconds", &value)) {
      options->seconds = std::atof(value.c_str());
    } else if (arg == "--no-memory") {
      options->memory = false;
    } else if (arg == "--cpu") {
      options->clock = bench::Clock::kThreadCpu;
    } else if (arg == "--peak-run") {
      options->peak_run = true;
    } else if (arg[0] == '-') {
      return false;
    } else {
      options->files.push_back(arg);
    }
  }
  return !options->files.empty();
}

// A .qln file in memory and a new grey picture of its size, as qln decode makes.
struct Decoding {
  std::vector<std::uint8_t> bytes;
  std::unique_ptr<qln::PngImage> picture;
};

bool prepare(const std::string& path, Decoding* decoding) {
  decoding->bytes = bench::read_file(path);
  qln::BitReader reader(decoding->bytes.data(), decoding->bytes.size());
  reader.start_reading();
  const qln::StreamHeader header = qln::read_stream_header(reader);
  if (decoding->bytes.empty() || reader.overran() || !qln::check_stream_header(header, nullptr)) {
    std::fprintf(stderr, "bench_decode: %s is not a readable .qln file\n", path.c_str());
    return false;
  }
  decoding->picture = qln::PngImage::create_gray(header.width, header.height);
  return decoding->picture != nullptr;
}

bool decode(const Decoding& decoding, qln::DecodeMethod method) {
  const bench::QuietStdout quiet;
  qln::DecodeControls controls;
  controls.method = method;
  return qln::decompress_buffer(bench::codec_rows(decoding.picture->pixels()), decoding.bytes.data(),
                                decoding.bytes.size(), controls);
}

std::vector<std::uint8_t> pixels_of(const qln::PngImage& picture) {
  const qln::ImageRows rows = picture.pixels();
  std::vector<std::uint8_t> pixels;
  for (int y = 0; y < rows.height; ++y) pixels.insert(pixels.end(), rows.rows[y], rows.rows[y] + rows.width);
  return pixels;
}

// With `keep`, freed memory stays with the process for the next decode;
// without, every plane is mapped afresh and returned when freed.
void keep_freed_memory(bool keep) {
  constexpr int kDefaultThreshold = 128 * 1024;
  mallopt(M_MMAP_THRESHOLD, keep ? 32 * 1024 * 1024 : kDefaultThreshold);
  mallopt(M_TRIM_THRESHOLD, keep ? 1 << 30 : kDefaultThreshold);
  if (!keep) malloc_trim(0);
}

bool run_file(const std::string& path, const Options& options) {
  Decoding decoding;
  if (!prepare(path, &decoding)) return false;
  const qln::ImageRows rows = decoding.picture->pixels();

  bench::TimingSummary reference{};
  bench::TimingSummary fast{};
  bench::TimingSummary fast_fresh{};
  const auto fast_decode = [&] { return decode(decoding, qln::DecodeMethod::kFast); };
  keep_freed_memory(false);
  if (!bench::time_runs(5, options.seconds, fast_decode, &fast_fresh, options.clock)) {
    std::fprintf(stderr, "bench_decode: the fast decode refused %s\n", path.c_str());
    return false;
  }
  keep_freed_memory(true);
  if (!bench::time_runs(5, options.seconds,
                        [&] { return decode(decoding, qln::DecodeMethod::kReference); }, &reference,
                        options.clock)) {
    std::fprintf(stderr, "bench_decode: the reference decode refused %s\n", path.c_str());
    return false;
  }
  const std::vector<std::uint8_t> reference_pixels = pixels_of(*decoding.picture);
  if (!bench::time_runs(5, options.seconds, fast_decode, &fast, options.clock)) return false;
  const bool same = pixels_of(*decoding.picture) == reference_pixels;

  // The decoded picture written as qln decode writes it.
  const std::string png_path = path + ".bench.png";
  bench::TimingSummary png{};
  const bool saved =
      bench::time_runs(5, options.seconds, [&] { return decoding.picture->save(png_path.c_str()); },
                       &png, options.clock);
  const std::size_t png_bytes = bench::read_file(png_path).size();
  std::remove(png_path.c_str());

  const double peak =
      options.memory ? bench::peak_memory_of_run({"--peak-run", path}) : 0.0;
  std::printf("%-16s %4d x %-4d %8zu %10.3f %10.3f %10.3f %8.1fx", bench::base_name(path).c_str(),
              rows.width, rows.height, decoding.bytes.size(), fast_fresh.median, fast.median,
              reference.median, reference.median / fast.median);
  if (options.memory) {
    std::printf(" %9.1f", peak);
  } else {
    std::printf(" %9s", "-");
  }
  if (saved) {
    std::printf(" %9zu %9.3f", png_bytes, png.median);
  } else {
    std::printf(" %9s %9s", "failed", "-");
  }
  std::printf("  %d/%d/%d/%d\n", fast_fresh.runs, fast.runs, reference.runs, png.runs);
  if (!same) std::printf("  MISMATCH: the fast decode's pixels differ from the reference's\n");
  std::fflush(stdout);
  return same && saved;
}

int peak_run(const Options& options) {
  Decoding decoding;
  if (options.files.size() != 1 || !prepare(options.files[0], &decoding)) return 1;
  return decode(decoding, qln::DecodeMethod::kFast) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse_options(argc, argv, &options)) {
    std::fputs("usage: bench_decode [--seconds S] [--no-memory] [--cpu] FILE.qln...\n", stderr);
    return 2;
  }
  if (options.peak_run) return peak_run(options);
  std::printf("\nIn-process decode, median milliseconds of %s; fast with fresh and with kept "
              "memory, reference with kept memory;\nPNG: the decoded picture saved as qln decode "
              "saves it\n",
              options.clock == bench::Clock::kWall ? "the clock" : "processor time");
  std::printf("%-16s %-11s %8s %10s %10s %10s %9s %9s %9s %9s  %s\n", "file", "size", "bytes",
              "fast fresh", "fast kept", "reference", "ref/kept", "peak MiB", "PNG bytes",
              "PNG ms", "runs");
  bool ok = true;
  for (const std::string& path : options.files) ok = run_file(path, options) && ok;
  return ok ? 0 : 1;
}
