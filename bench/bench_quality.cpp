// Quality benchmark, on Google Benchmark: per picture, the default encoder's
// size and PSNR (untimed), then the quality mode through the public API
// (quilloran::encode_quality) at that size (at_size) and at that PSNR
// (at_psnr), timed, with the counters bytes, PSNR, gain_dB (at the size,
// against the default), size_pct (at the PSNR, of the default's size) and
// JPEG_dB (at the size, against cjpeg's grey -optimize file of the best
// quality that fits); then the medians against the targets. Every file the
// quality mode writes is decoded by the public decoder, which must give the
// PSNR it reported. For pictures read from files, peak_MiB (and peak_B_px,
// bytes a pixel) is the peak memory of a fresh process making the same
// encode once (bench_quality --peak-run size|psnr TARGET PICTURE.pgm, which
// prints it).
//   bench_quality [--threads N] [--seconds S] [--ablation] [--no-jpeg] [--own] [--save-own DIR]
//                 [--header MIN,MAX,STEP,STEP_TYPE,DOMAIN_TYPE]... [--benchmark_...]
//                 [PICTURE.pgm ...]
// Without pictures, or with --own, four pictures of its own are used; the
// photographs are passed as PGM files (scripts/photos.sh writes them).
// --save-own writes the pictures of its own as PGM files into DIR and stops.
// --header adds, at the default's size, the PSNR under that fixed header;
// --ablation adds, at the default's size, the PSNR with each technique of
// the quality mode turned off in turn (both through the core,
// quality_techniques.h). --seconds S times each encode for at least S
// seconds (default 0: once). Exit status 1 when an encode fails or a file
// decodes to another PSNR than the one reported.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/harness.h"
#include "bench/quality_techniques.h"
#include "bench/synthetic_picture.h"
#include "quilloran/quilloran.h"

namespace {

struct NamedPicture {
  std::string name;
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;  // row by row
  std::string path;                  // empty for the pictures of its own
};

bool read_pgm(const std::string& path, NamedPicture& picture) {
  std::ifstream in(path, std::ios::binary);
  std::string magic;
  int maxval = 0;
  in >> magic >> picture.width >> picture.height >> maxval;
  if (!in || magic != "P5" || maxval != 255 || picture.width <= 0 || picture.height <= 0) {
    return false;
  }
  in.get();
  picture.pixels.resize(static_cast<std::size_t>(picture.width) * picture.height);
  in.read(reinterpret_cast<char*>(picture.pixels.data()),
          static_cast<std::streamsize>(picture.pixels.size()));
  const std::string base = path.substr(path.find_last_of('/') + 1);
  picture.name = base.substr(0, base.find_last_of('.'));
  picture.path = path;
  return static_cast<bool>(in);
}

// The header ends in exactly one newline, the byte that read_pgm skips before the pixels.
bool write_pgm(const std::string& path, const NamedPicture& picture) {
  std::ofstream out(path, std::ios::binary);
  out << "P5\n" << picture.width << " " << picture.height << "\n255\n";
  out.write(reinterpret_cast<const char*>(picture.pixels.data()),
            static_cast<std::streamsize>(picture.pixels.size()));
  return static_cast<bool>(out);
}

// PSNR in dB for 8-bit samples: 255 squared over the mean squared error, on a log scale. b must
// hold at least as many pixels as a. If every pixel is off by 1, total equals the pixel count and
// the result is about 48.13 dB.
double psnr(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  double total = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const double d = static_cast<double>(a[i]) - b[i];
    total += d * d;
  }
  // Identical pictures have no error to divide by, so they give infinity.
  if (total == 0.0) return INFINITY;
  return 10.0 * std::log10(255.0 * 255.0 * static_cast<double>(a.size()) / total);
}

// A picture of soft shapes and strokes of its own, like a drawing.
NamedPicture drawing_picture(int side) {
  NamedPicture picture{"drawing", side, side, std::vector<std::uint8_t>(static_cast<std::size_t>(side) * side)};
  for (int y = 0; y < side; ++y) {
    for (int x = 0; x < side; ++x) {
      const double u = x / static_cast<double>(side), v = y / static_cast<double>(side);
      double grey = 200.0 - 90.0 * v;
      for (int k = 0; k < 5; ++k) {
        // (k * 3) % 5 runs through 0, 3, 1, 4, 2, so the centres step evenly to the right while
        // their heights jump: 0.3, 0.6, 0.4, 0.7, 0.5.
        const double cx = 0.2 + 0.15 * k, cy = 0.3 + 0.1 * ((k * 3) % 5);
        const double r2 = (u - cx) * (u - cx) + (v - cy) * (v - cy);
        // r2 is a squared distance, so the first disc has radius 0.1 and the last about 0.16.
        // Assignment replaces the background, and where discs overlap the later one wins.
        if (r2 < 0.01 + 0.004 * k) grey = 40.0 + 30.0 * k + 200.0 * r2;
      }
      // Added after the discs so that the ripples, up to 25 levels either way, run across shapes
      // and background alike. The inner sine bends them.
      grey += 25.0 * std::sin(14.0 * u + 6.0 * std::sin(5.0 * v));
      picture.pixels[static_cast<std::size_t>(y) * side + x] =
          static_cast<std::uint8_t>(std::clamp(grey, 0.0, 255.0));
    }
  }
  return picture;
}

// Clouds of its own: octaves of smoothly interpolated lattice noise from a
// fixed generator, texture at every scale as in foliage or rock.
NamedPicture clouds_picture(int side) {
  NamedPicture picture{"clouds", side, side, std::vector<std::uint8_t>(static_cast<std::size_t>(side) * side)};
  std::vector<double> grey(picture.pixels.size(), 128.0);
  // State of a xorshift generator. It must not be zero, or it would stay zero. It runs on from
  // octave to octave, so each lattice gets fresh values, and the fixed start repeats the picture
  // on every run.
  std::uint32_t state = 0x9E3779B9u;
  // For a side of 512 the cells measure 256, 128 and so on down to 2, which makes eight octaves.
  for (int cell = side / 2, octave = 0; cell >= 2; cell /= 2, ++octave) {
    // The interpolation reads one lattice point beyond the cell of the last pixel. That index is
    // at most side / cell + 1, hence the 2.
    const int lattice = side / cell + 2;
    std::vector<double> values(static_cast<std::size_t>(lattice) * lattice);
    for (double& v : values) {
      state ^= state << 13;
      state ^= state >> 17;
      state ^= state << 5;
      v = static_cast<double>(state % 1000) / 1000.0 - 0.5;
    }
    // The amplitude halves with each octave, and the first two are cut to 60 percent, which holds
    // back the broadest shapes: 66, 33, 27.5, 13.75 and so on.
    const double amplitude = 110.0 / (1 << octave) * (octave < 2 ? 0.6 : 1.0);
    for (int y = 0; y < side; ++y) {
      for (int x = 0; x < side; ++x) {
        const int i = x / cell, j = y / cell;
        double u = static_cast<double>(x % cell) / cell, v = static_cast<double>(y % cell) / cell;
        // Smoothstep has zero slope at both ends of a cell, so neighbouring cells meet without the
        // creases of plain linear weights.
        u = u * u * (3.0 - 2.0 * u);
        v = v * v * (3.0 - 2.0 * v);
        const auto at = [&](int a, int b) { return values[static_cast<std::size_t>(b) * lattice + a]; };
        const double top = at(i, j) * (1.0 - u) + at(i + 1, j) * u;
        const double bottom = at(i, j + 1) * (1.0 - u) + at(i + 1, j + 1) * u;
        grey[static_cast<std::size_t>(y) * side + x] += amplitude * (top * (1.0 - v) + bottom * v);
      }
    }
  }
  // An octave moves a pixel by at most half its amplitude. 33 + 16.5 + 13.75 and the shrinking
  // rest stay below 77, so grey lies between 51 and 205 and the clamp flattens nothing.
  for (std::size_t i = 0; i < grey.size(); ++i) {
    picture.pixels[i] = static_cast<std::uint8_t>(std::clamp(grey[i], 0.0, 255.0));
  }
  return picture;
}

quilloran::GreyView grey_of(const NamedPicture& picture) {
  return quilloran::GreyView{picture.pixels.data(), picture.width, picture.height, picture.width};
}

// The PSNR of a stream as the public decoder decodes it, against the
// picture; NaN when it does not decode.
double decoded_psnr(const NamedPicture& picture, const std::vector<std::uint8_t>& bytes) {
  const quilloran::DecodeResult decoded = quilloran::decode(bytes.data(), bytes.size());
  if (!decoded.ok()) return NAN;
  const quilloran::CompareResult compared =
      quilloran::compare(grey_of(picture), decoded.picture.view());
  return compared.ok() ? compared.comparison.psnr : NAN;
}

// JPEG's PSNR at the largest quality whose file fits in `bytes`.
bool jpeg_at_size(const NamedPicture& picture, std::int64_t bytes, int& quality, double& result) {
  const std::string dir = "/tmp/bench_quality_" + std::to_string(getpid());
  const std::string pgm = dir + ".pgm", jpg = dir + ".jpg", back = dir + "_back.pgm";
  if (!write_pgm(pgm, picture)) return false;
  int low = 0, high = 101;  // quality low fits (0: none yet), high does not
  while (high - low > 1) {
    const int middle = (low + high) / 2;
    const std::string command = "cjpeg -quality " + std::to_string(middle) +
                                " -optimize -grayscale " + pgm + " > " + jpg + " 2>/dev/null";
    if (std::system(command.c_str()) != 0) return false;
    const std::int64_t jpeg_size = static_cast<std::int64_t>(bench::read_file(jpg).size());
    if (jpeg_size <= bytes) {
      low = middle;
    } else {
      high = middle;
    }
  }
  if (low == 0) return false;
  const std::string command = "cjpeg -quality " + std::to_string(low) + " -optimize -grayscale " +
                              pgm + " > " + jpg + " 2>/dev/null && djpeg -pnm " + jpg + " > " + back;
  if (std::system(command.c_str()) != 0) return false;
  NamedPicture decoded;
  if (!read_pgm(back, decoded)) return false;
  quality = low;
  result = psnr(picture.pixels, decoded.pixels);
  std::remove(pgm.c_str());
  std::remove(jpg.c_str());
  std::remove(back.c_str());
  return true;
}

// Takes a copy to sort, so the caller's order stays. It needs at least one value. An even count
// averages the middle two: 1, 2, 3, 10 gives 2.5.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
}

// Depths, domain step, step type and domain type of a header.
std::string header_text(const quilloran::Header& h) {
  char text[80];
  std::snprintf(text, sizeof text, "d%d-%d s%d t%d g%d", h.min_depth, h.max_depth, h.domain_step,
                h.step_type, h.domain_type);
  return text;
}

// One picture: what the default settings give (found before the runs), the
// JPEG at its size, and what the quality mode's runs gave.
struct Trial {
  NamedPicture picture;
  std::unique_ptr<bench::Picture> core_view;  // for the techniques' runs through the core
  std::int64_t default_size = 0;
  double default_psnr = 0.0;
  double jpeg_psnr = NAN;
  int jpeg_quality = 0;
  double sized_psnr = NAN;         // the quality mode at the default's size
  std::size_t reaching_bytes = 0;  // and at its PSNR
  bool failed = false;
  bool disagrees = false;  // a file that decodes to another PSNR than reported
};

struct Options {
  int threads = 2;
  double seconds = 0.0;
  bool ablation = false;
  bool jpeg = true;
  bool own = false;
  std::string save_directory;
  std::vector<bench::FixedHeader> headers;
  std::vector<std::string> paths;
  std::vector<char*> harness_flags;  // --benchmark_..., with the program's name first
  // --peak-run: "size" or "psnr", and the target.
  std::string peak_kind;
  std::string peak_target;
};

// 0: parsed; else the exit status.
int parse_options(int argc, char** argv, Options* options) {
  const bool taken = bench::walk_command_line(
      argc, argv, &options->harness_flags, &options->paths, [&](int* i) {
        const std::string arg = argv[*i];
        const bool valued = *i + 1 < argc;
        if (arg == "--threads" && valued) {
          options->threads = std::atoi(argv[++*i]);
        } else if (arg == "--seconds" && valued) {
          options->seconds = std::atof(argv[++*i]);
        } else if (arg == "--ablation") {
          options->ablation = true;
        } else if (arg == "--header" && valued) {
          bench::FixedHeader h;
          if (!bench::parse_fixed_header(argv[++*i], &h)) {
            std::fprintf(stderr, "bench_quality: --header MIN,MAX,STEP,STEP_TYPE,DOMAIN_TYPE\n");
            return false;
          }
          options->headers.push_back(h);
        } else if (arg == "--save-own" && valued) {
          options->save_directory = argv[++*i];
          options->own = true;
        } else if (arg == "--own") {
          options->own = true;
        } else if (arg == "--no-jpeg") {
          options->jpeg = false;
        } else if (arg == "--peak-run" && *i + 2 < argc) {
          options->peak_kind = argv[++*i];
          options->peak_target = argv[++*i];
        } else {
          std::fprintf(stderr, "bench_quality: unknown option %s\n", arg.c_str());
          return false;
        }
        return true;
      });
  return taken ? 0 : 2;
}

// The default encoding of the trial's picture, its PSNR and the JPEG at its size.
bool prepare(Trial* trial, const Options& options) {
  const NamedPicture& picture = trial->picture;
  quilloran::EncoderSettings defaults;
  defaults.threads = options.threads;
  const quilloran::EncodeResult encoded = quilloran::encode(grey_of(picture), defaults);
  if (!encoded.ok()) {
    std::fprintf(stderr, "bench_quality: the default encoding of %s failed: %s\n",
                 picture.name.c_str(), encoded.error.message.c_str());
    return false;
  }
  trial->default_size = static_cast<std::int64_t>(encoded.data.size());
  trial->default_psnr = decoded_psnr(picture, encoded.data);
  if (std::isnan(trial->default_psnr)) {
    std::fprintf(stderr, "bench_quality: the default file of %s does not decode\n",
                 picture.name.c_str());
    return false;
  }
  if (options.jpeg &&
      !jpeg_at_size(picture, trial->default_size, trial->jpeg_quality, trial->jpeg_psnr)) {
    trial->jpeg_psnr = NAN;
  }
  trial->core_view =
      std::make_unique<bench::Picture>(picture.width, picture.height, picture.pixels);
  return true;
}

void configure(benchmark::internal::Benchmark* timed, double seconds) {
  timed->Unit(benchmark::kSecond)->UseRealTime()->MeasureProcessCPUTime();
  if (seconds > 0) {
    timed->MinTime(seconds);
  } else {
    timed->Iterations(1);
  }
}

// One encode of the quality mode through the public API, at the default's
// size or PSNR, and what it gave; the public decoder must reach the PSNR it
// reports.
void time_quality(benchmark::State& state, Trial* trial, quilloran::QualitySettings settings,
                  bool at_size, int threads) {
  quilloran::QualityResult result;
  for (auto _ : state) {
    result = quilloran::encode_quality(grey_of(trial->picture), settings);
    if (!result.ok()) {
      trial->failed = true;
      state.SkipWithError(result.error.message.c_str());
      return;
    }
  }
  const double decoded = decoded_psnr(trial->picture, result.data);
  if (!(std::fabs(decoded - result.psnr) <= 1e-9) &&
      !(std::isinf(decoded) && std::isinf(result.psnr))) {
    trial->disagrees = true;
  }
  const double bytes = static_cast<double>(result.data.size());
  state.counters["bytes"] = bytes;
  state.counters["PSNR"] = result.psnr;
  if (at_size) {
    trial->sized_psnr = result.psnr;
    state.counters["gain_dB"] = result.psnr - trial->default_psnr;
    if (!std::isnan(trial->jpeg_psnr)) state.counters["JPEG_dB"] = result.psnr - trial->jpeg_psnr;
  } else {
    trial->reaching_bytes = result.data.size();
    state.counters["size_pct"] = 100.0 * bytes / static_cast<double>(trial->default_size);
  }
  const NamedPicture& picture = trial->picture;
  if (!picture.path.empty()) {
    char target[40];
    std::snprintf(target, sizeof target, "%.17g",
                  at_size ? static_cast<double>(*settings.target_size) : *settings.target_psnr);
    const double peak = bench::peak_memory_once({"--threads", std::to_string(threads), "--peak-run",
                                                 at_size ? "size" : "psnr", target, picture.path});
    state.counters["peak_MiB"] = peak;
    state.counters["peak_B_px"] =
        peak * 1024.0 * 1024.0 / (static_cast<double>(picture.width) * picture.height);
  }
  state.SetLabel(header_text(result.header));
}

// The child of a peak-memory measurement: read the picture, encode it once
// in the quality mode, print the peak.
int peak_run(const Options& options) {
  NamedPicture picture;
  if (options.paths.size() != 1 || !read_pgm(options.paths[0], picture)) return 1;
  quilloran::QualitySettings settings;
  settings.threads = options.threads;
  if (options.peak_kind == "size") {
    settings.target_size = std::atoll(options.peak_target.c_str());
  } else if (options.peak_kind == "psnr") {
    settings.target_psnr = std::atof(options.peak_target.c_str());
  } else {
    return 1;
  }
  return quilloran::encode_quality(grey_of(picture), settings).ok() &&
                 bench::print_own_peak_memory()
             ? 0
             : 1;
}

void register_trial(Trial* trial, const Options& options) {
  const std::string prefix = "quality/" + trial->picture.name;
  for (const bool at_size : {true, false}) {
    quilloran::QualitySettings settings;
    settings.threads = options.threads;
    if (at_size) {
      settings.target_size = trial->default_size;
    } else {
      settings.target_psnr = trial->default_psnr;
    }
    configure(benchmark::RegisterBenchmark((prefix + (at_size ? "/at_size" : "/at_psnr")).c_str(),
                                           time_quality, trial, settings, at_size, options.threads),
              options.seconds);
  }
  bench::register_quality_techniques(trial->picture.name, &trial->core_view->view,
                                     trial->default_size, options.threads, options.headers,
                                     options.ablation, &trial->sized_psnr, options.seconds);
}

// The medians over the pictures against the targets, and the checks.
bool summarise(const std::deque<Trial>& trials, const bench::RatioReporter& reporter, int threads) {
  std::printf("\n%-12s %9s | %7s %7s | %7s %7s | %7s %6s | %7s %4s\n", "picture", "size", "bytes",
              "PSNR", "PSNR@sz", "gain", "bytes@P", "ratio", "JPEG@sz", "q");
  std::vector<double> gains, ratios, seconds_per_quarter, cpu_per_quarter, jpeg_gaps;
  bool ok = true;
  for (const Trial& trial : trials) {
    const NamedPicture& picture = trial.picture;
    if (trial.failed || trial.disagrees) ok = false;
    if (trial.failed || std::isnan(trial.sized_psnr) || trial.reaching_bytes == 0) continue;
    const double gain = trial.sized_psnr - trial.default_psnr;
    const double ratio = static_cast<double>(trial.reaching_bytes) / trial.default_size;
    gains.push_back(gain);
    ratios.push_back(ratio);
    if (!std::isnan(trial.jpeg_psnr)) jpeg_gaps.push_back(trial.sized_psnr - trial.jpeg_psnr);
    const std::string prefix = "quality/" + picture.name;
    const double quarters = picture.width * picture.height / (512.0 * 512.0);
    seconds_per_quarter.push_back(
        std::max(reporter.time_of(prefix + "/at_size"), reporter.time_of(prefix + "/at_psnr")) /
        quarters);
    cpu_per_quarter.push_back(std::max(reporter.cpu_time_of(prefix + "/at_size"),
                                       reporter.cpu_time_of(prefix + "/at_psnr")) /
                              quarters);
    char size_text[32];
    std::snprintf(size_text, sizeof size_text, "%dx%d", picture.width, picture.height);
    std::printf("%-12s %9s | %7lld %7.2f | %7.2f %+7.2f | %7zu %5.1f%% | %7.2f %4d\n",
                picture.name.c_str(), size_text, static_cast<long long>(trial.default_size),
                trial.default_psnr, trial.sized_psnr, gain, trial.reaching_bytes, 100.0 * ratio,
                trial.jpeg_psnr, trial.jpeg_quality);
  }
  if (!gains.empty()) {
    std::printf("\nmedian gain at the default's size: %+.2f dB (target >= +2.50)\n", median(gains));
    std::printf("median size at the default's PSNR: %.1f %% of the default's (target <= 55 %%)\n",
                100.0 * median(ratios));
    std::printf(
        "slowest encode per 512 x 512 pixels: %.1f s wall clock (target <= 10 s), %.1f s "
        "of processor time over %d threads\n",
        *std::max_element(seconds_per_quarter.begin(), seconds_per_quarter.end()),
        *std::max_element(cpu_per_quarter.begin(), cpu_per_quarter.end()), threads);
  }
  if (!jpeg_gaps.empty()) {
    std::printf("against JPEG at the same size: median %+.2f dB, worst %+.2f dB\n",
                median(jpeg_gaps), *std::min_element(jpeg_gaps.begin(), jpeg_gaps.end()));
  }
  bool agree = true;
  for (const Trial& trial : trials) agree = agree && !trial.disagrees;
  std::printf("every file decodes to the reported PSNR: %s\n", agree ? "yes" : "NO");
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (const int status = parse_options(argc, argv, &options)) return status;
  if (!options.peak_kind.empty()) return peak_run(options);
  std::vector<NamedPicture> pictures;
  for (const std::string& path : options.paths) {
    NamedPicture picture;
    if (!read_pgm(path, picture)) {
      std::fprintf(stderr, "bench_quality: cannot read %s as an 8-bit PGM picture\n", path.c_str());
      return 2;
    }
    pictures.push_back(std::move(picture));
  }
  if (pictures.empty() || options.own) {
    pictures.push_back(NamedPicture{"natural", 512, 512, bench::natural_picture(512, 512)});
    pictures.push_back(drawing_picture(512));
    pictures.push_back(clouds_picture(512));
    pictures.push_back(NamedPicture{"natural-384", 384, 384, bench::natural_picture(384, 384)});
  }
  if (!options.save_directory.empty()) {
    for (const NamedPicture& picture : pictures) {
      if (!write_pgm(options.save_directory + "/" + picture.name + ".pgm", picture)) {
        std::fprintf(stderr, "bench_quality: cannot write %s/%s.pgm\n",
                     options.save_directory.c_str(), picture.name.c_str());
        return 2;
      }
    }
    return 0;
  }
  std::deque<Trial> trials;
  for (NamedPicture& picture : pictures) {
    trials.emplace_back();
    trials.back().picture = std::move(picture);
    if (!prepare(&trials.back(), options)) return 1;
    register_trial(&trials.back(), options);
  }
  bench::RatioReporter reporter;
  if (!bench::run_benchmarks(options.harness_flags, &reporter)) return 1;
  return summarise(trials, reporter, options.threads) ? 0 : 1;
}
