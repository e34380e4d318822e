// Decode benchmark: the in-process decode of each .qln file held in memory
// (reading, ten iterations, smoothing and copy-out), on Google Benchmark. The
// fast iterations are timed through the public API (quilloran::decode_into),
// the reference iterations, an internal strategy, through the core's
// decompress_buffer; then the time and size of writing the decoded picture
// as qln decode writes it (a new 8-bit grey PNG). Counters: the file's
// bytes, ref_x (the reference's time over this one's), the peak memory of
// one decode in a fresh process, and the PNG's bytes. After the runs the
// two decodes' pixels are compared.
//
// Each decode allocates its two planes afresh. Timed with the C library's
// defaults, every one of their pages is new to the process, and the system's
// cost of handing them over (large on virtual machines) is timed with the
// decoder; timed with freed memory kept by the process, as a program that
// decodes many files would see it, only the decoder's own work is. Both are
// timed for the fast decode (fast_fresh and fast_kept); the reference decode
// is timed with memory kept.
//   bench_decode [options] [--benchmark_...] FILE.qln...
//     --seconds S      minimum time of each benchmark (default 1)
//     --no-memory      skip the peak-memory runs (each is one more decode in
//                      a fresh process of this program)
//     --cpu            time the processor time of the decoding thread instead
//                      of the clock: steadier on a machine busy with other work
//   and Google Benchmark's own flags (--benchmark_filter, --benchmark_repetitions, ...).
// Exit status 1 when a file cannot be read or decoded or the two decodes differ.
#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/harness.h"
#include "bench/synthetic_picture.h"
#include "decoder/decompress_image.h"
#include "io/png_image.h"
#include "quilloran/quilloran.h"

namespace {

struct Options {
  double seconds = 1.0;
  bool memory = true;
  bool cpu = false;
  bool peak_run = false;  // internal: one fast decode, for its peak memory
  std::vector<std::string> files;
  std::vector<char*> harness_flags;  // --benchmark_..., with the program's name first
};

bool parse_options(int argc, char** argv, Options* options) {
  const bool taken = bench::walk_command_line(
      argc, argv, &options->harness_flags, &options->files, [&](int* i) {
        std::string value;
        const std::string arg = argv[*i];
        if (bench::option_value(argc, argv, i, "--seconds", &value)) {
          options->seconds = std::atof(value.c_str());
        } else if (arg == "--no-memory") {
          options->memory = false;
        } else if (arg == "--cpu") {
          options->cpu = true;
        } else if (arg == "--peak-run") {
          options->peak_run = true;
        } else {
          return false;
        }
        return true;
      });
  return taken && !options->files.empty();
}

// A .qln file in memory, the pictures each decode writes, and what the runs
// found.
struct Decoding {
  std::string path;
  std::string name;
  std::vector<std::uint8_t> bytes;
  std::unique_ptr<bench::Picture> fast;
  std::unique_ptr<bench::Picture> reference;
  bool fast_decoded = false;
  bool reference_decoded = false;
  bool failed = false;
};

bool prepare(const std::string& path, Decoding* decoding) {
  decoding->path = path;
  decoding->name = bench::base_name(path);
  decoding->bytes = bench::read_file(path);
  const quilloran::HeaderResult header =
      quilloran::read_header(decoding->bytes.data(), decoding->bytes.size());
  if (decoding->bytes.empty() || !header.ok()) {
    std::fprintf(stderr, "bench_decode: %s is not a readable .qln file\n", path.c_str());
    return false;
  }
  const int width = header.header.width;
  const int height = header.header.height;
  const std::size_t pixels = static_cast<std::size_t>(width) * height;
  decoding->fast =
      std::make_unique<bench::Picture>(width, height, std::vector<std::uint8_t>(pixels));
  decoding->reference =
      std::make_unique<bench::Picture>(width, height, std::vector<std::uint8_t>(pixels));
  return true;
}

bool fast_decode(Decoding* decoding) {
  bench::Picture& out = *decoding->fast;
  const quilloran::GreyTarget target{out.pixels.data(), out.view.width, out.view.height,
                                     out.view.width};
  return quilloran::decode_into(decoding->bytes.data(), decoding->bytes.size(), target).status ==
         quilloran::Status::kOk;
}

bool reference_decode(Decoding* decoding) {
  const bench::QuietStdout quiet;
  qln::DecodeControls controls;
  controls.method = qln::DecodeMethod::kReference;
  return qln::decompress_buffer(decoding->reference->view, decoding->bytes.data(),
                                decoding->bytes.size(), controls);
}

// With `keep`, freed memory stays with the process for the next decode;
// without, every plane is mapped afresh and returned when freed.
void keep_freed_memory(bool keep) {
  constexpr int kDefaultThreshold = 128 * 1024;
  mallopt(M_MMAP_THRESHOLD, keep ? 32 * 1024 * 1024 : kDefaultThreshold);
  mallopt(M_TRIM_THRESHOLD, keep ? 1 << 30 : kDefaultThreshold);
  if (!keep) malloc_trim(0);
}

// Sets the timing of a registered benchmark.
void configure(benchmark::internal::Benchmark* timed, const Options& options) {
  timed->Unit(benchmark::kMillisecond)->MinTime(options.seconds);
  if (!options.cpu) timed->UseRealTime();
}

void time_reference(benchmark::State& state, Decoding* decoding) {
  keep_freed_memory(true);
  for (auto _ : state) {
    if (!reference_decode(decoding)) {
      decoding->failed = true;
      state.SkipWithError("the reference decode failed");
      break;
    }
  }
  decoding->reference_decoded = !decoding->failed;
  state.counters["bytes"] = static_cast<double>(decoding->bytes.size());
}

void time_fast(benchmark::State& state, Decoding* decoding, bool fresh, bool memory) {
  keep_freed_memory(!fresh);
  for (auto _ : state) {
    if (!fast_decode(decoding)) {
      decoding->failed = true;
      state.SkipWithError("the fast decode failed");
      break;
    }
  }
  keep_freed_memory(true);
  decoding->fast_decoded = !decoding->failed;
  state.counters["bytes"] = static_cast<double>(decoding->bytes.size());
  if (fresh && memory) {
    state.counters["peak_MiB"] = bench::peak_memory_once({"--peak-run", decoding->path});
  }
}

// The fast decode's picture written as qln decode writes it.
void time_png_write(benchmark::State& state, const Decoding* decoding) {
  const bench::Picture& decoded = *decoding->fast;
  const std::unique_ptr<qln::PngImage> png =
      qln::PngImage::create_grey(decoded.view.width, decoded.view.height);
  if (!png) {
    state.SkipWithError("no memory for the PNG picture");
    return;
  }
  const qln::PixelRows rows = png->pixels();
  for (int y = 0; y < rows.height; ++y) {
    std::copy(decoded.rows[y], decoded.rows[y] + rows.width, rows.rows[y]);
  }
  const std::string png_path = decoding->path + ".bench.png";
  for (auto _ : state) {
    if (!png->save(png_path.c_str())) {
      state.SkipWithError("the PNG could not be written");
      break;
    }
  }
  state.counters["PNG_bytes"] = static_cast<double>(bench::read_file(png_path).size());
  std::remove(png_path.c_str());
}

void register_file(Decoding* decoding, const Options& options, bench::RatioReporter* reporter) {
  const std::string prefix = "decode/" + decoding->name;
  configure(benchmark::RegisterBenchmark((prefix + "/reference").c_str(), time_reference, decoding),
            options);
  for (const bool fresh : {false, true}) {
    const std::string name = prefix + (fresh ? "/fast_fresh" : "/fast_kept");
    configure(
        benchmark::RegisterBenchmark(name.c_str(), time_fast, decoding, fresh, options.memory),
        options);
    reporter->compare(name, prefix + "/reference", "ref_x");
  }
  configure(benchmark::RegisterBenchmark(("png_write/" + decoding->name).c_str(), time_png_write,
                                         static_cast<const Decoding*>(decoding)),
            options);
}

// The check after the runs: the fast and reference decodes gave the same pixels.
bool check_pixels(const std::deque<Decoding>& decodings) {
  bool ok = true;
  for (const Decoding& decoding : decodings) {
    if (decoding.failed) {
      std::printf("%s: a decode failed\n", decoding.name.c_str());
      ok = false;
    } else if (decoding.fast_decoded && decoding.reference_decoded &&
               decoding.fast->pixels != decoding.reference->pixels) {
      std::printf("%s: MISMATCH: the fast decode's pixels differ from the reference's\n",
                  decoding.name.c_str());
      ok = false;
    }
  }
  return ok;
}

int peak_run(const Options& options) {
  Decoding decoding;
  if (options.files.size() != 1 || !prepare(options.files[0], &decoding)) return 1;
  return fast_decode(&decoding) && bench::print_own_peak_memory() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse_options(argc, argv, &options)) {
    std::fputs(
        "usage: bench_decode [--seconds S] [--no-memory] [--cpu] [--benchmark_...] "
        "FILE.qln...\n",
        stderr);
    return 2;
  }
  if (options.peak_run) return peak_run(options);
  std::printf(
      "In-process decode, %s: the reference iterations with kept memory, the fast ones "
      "with kept and with fresh memory;\npng_write: the decoded picture saved as qln "
      "decode saves it\n",
      options.cpu ? "processor time of the decoding thread" : "the clock");
  std::fflush(stdout);
  std::deque<Decoding> decodings;
  bench::RatioReporter reporter(options.cpu);
  bool ok = true;
  for (const std::string& path : options.files) {
    decodings.emplace_back();
    if (!prepare(path, &decodings.back())) {
      decodings.pop_back();
      ok = false;
      continue;
    }
    register_file(&decodings.back(), options, &reporter);
  }
  if (!bench::run_benchmarks(options.harness_flags, &reporter)) return 1;
  return check_pixels(decodings) && ok ? 0 : 1;
}
