// Quality benchmark: per picture, the default encoder's size and PSNR, the
// quality mode's PSNR at that size and size at that PSNR, JPEG's PSNR at that
// size (cjpeg, grey, -optimize, the best quality that fits), and the time of
// each quality encode; then the medians against the targets.
//   bench_quality [--threads N] [--ablation] [--no-jpeg] [--own] [--save-own DIR] [--header MIN,MAX,STEP,STEP_TYPE,DOMAIN_TYPE]...
//                 [PICTURE.pgm ...]
// Without pictures, or with --own, four pictures of its own are used; SciPy's photographs
// are passed as PGM files (scripts/photos.sh writes them).
// --save-own writes the pictures of its own as PGM files into DIR and stops.
// --header adds, at the default's size, the PSNR under that fixed header;
// --ablation adds, at the default's size, the PSNR with each technique of
// the quality mode turned off in turn.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/synthetic_picture.h"
#include "decoder/decompress_image.h"
#include "encoder/encode_stream.h"
#include "encoder/quality/quality_search.h"
#include "library/reasons.h"

namespace {

struct NamedPicture {
  std::string name;
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;  // row by row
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
  return static_cast<bool>(in);
}

bool write_pgm(const std::string& path, const NamedPicture& picture) {
  std::ofstream out(path, std::ios::binary);
  out << "P5\n" << picture.width << " " << picture.height << "\n255\n";
  out.write(reinterpret_cast<const char*>(picture.pixels.data()),
            static_cast<std::streamsize>(picture.pixels.size()));
  return static_cast<bool>(out);
}

double psnr(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  double total = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const double d = static_cast<double>(a[i]) - b[i];
    total += d * d;
  }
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
        const double cx = 0.2 + 0.15 * k, cy = 0.3 + 0.1 * ((k * 3) % 5);
        const double r2 = (u - cx) * (u - cx) + (v - cy) * (v - cy);
        if (r2 < 0.01 + 0.004 * k) grey = 40.0 + 30.0 * k + 200.0 * r2;
      }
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
  std::uint32_t state = 0x9E3779B9u;
  for (int cell = side / 2, octave = 0; cell >= 2; cell /= 2, ++octave) {
    const int lattice = side / cell + 2;
    std::vector<double> values(static_cast<std::size_t>(lattice) * lattice);
    for (double& v : values) {
      state ^= state << 13;
      state ^= state >> 17;
      state ^= state << 5;
      v = static_cast<double>(state % 1000) / 1000.0 - 0.5;
    }
    const double amplitude = 110.0 / (1 << octave) * (octave < 2 ? 0.6 : 1.0);
    for (int y = 0; y < side; ++y) {
      for (int x = 0; x < side; ++x) {
        const int i = x / cell, j = y / cell;
        double u = static_cast<double>(x % cell) / cell, v = static_cast<double>(y % cell) / cell;
        u = u * u * (3.0 - 2.0 * u);
        v = v * v * (3.0 - 2.0 * v);
        const auto at = [&](int a, int b) { return values[static_cast<std::size_t>(b) * lattice + a]; };
        const double top = at(i, j) * (1.0 - u) + at(i + 1, j) * u;
        const double bottom = at(i, j + 1) * (1.0 - u) + at(i + 1, j + 1) * u;
        grey[static_cast<std::size_t>(y) * side + x] += amplitude * (top * (1.0 - v) + bottom * v);
      }
    }
  }
  for (std::size_t i = 0; i < grey.size(); ++i) {
    picture.pixels[i] = static_cast<std::uint8_t>(std::clamp(grey[i], 0.0, 255.0));
  }
  return picture;
}

struct Decoded {
  std::vector<std::uint8_t> pixels;
  double psnr = 0.0;
};

bool decode_bytes(const NamedPicture& picture, const std::vector<std::uint8_t>& bytes,
                  Decoded& decoded) {
  bench::Picture out(picture.width, picture.height,
                     std::vector<std::uint8_t>(picture.pixels.size(), 0));
  bool ok = false;
  {
    bench::QuietStdout quiet;
    ok = qln::decompress_buffer(out.view, bytes.data(), bytes.size());
  }
  decoded.pixels = out.pixels;
  decoded.psnr = psnr(picture.pixels, out.pixels);
  return ok;
}

// JPEG's PSNR at the largest quality whose file fits in `bytes`.
bool jpeg_at_size(const NamedPicture& picture, std::int64_t bytes, int& quality, double& result,
                  std::int64_t& size) {
  const std::string dir = "/tmp/bench_quality_" + std::to_string(getpid());
  const std::string pgm = dir + ".pgm", jpg = dir + ".jpg", back = dir + "_back.pgm";
  if (!write_pgm(pgm, picture)) return false;
  int low = 0, high = 101;  // quality low fits (0: none yet), high does not
  std::int64_t fitted_size = 0;
  while (high - low > 1) {
    const int middle = (low + high) / 2;
    const std::string command = "cjpeg -quality " + std::to_string(middle) + " -optimize -grayscale " +
                                pgm + " > " + jpg + " 2>/dev/null";
    if (std::system(command.c_str()) != 0) return false;
    const std::int64_t jpeg_size = static_cast<std::int64_t>(bench::read_file(jpg).size());
    if (jpeg_size <= bytes) {
      low = middle;
      fitted_size = jpeg_size;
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
  size = fitted_size;
  result = psnr(picture.pixels, decoded.pixels);
  std::remove(pgm.c_str());
  std::remove(jpg.c_str());
  std::remove(back.c_str());
  return true;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
}

struct Timed {
  qln::QualityResult result;
  double seconds = 0.0;      // wall clock
  double cpu_seconds = 0.0;  // of every thread of the process; on a shared machine the
                             // wall clock also counts the time others took
  bool ok = false;
  std::string failure;
};

Timed run_quality(const NamedPicture& picture, const qln::QualitySettings& settings) {
  bench::Picture view(picture.width, picture.height, picture.pixels);
  Timed timed;
  const auto start = std::chrono::steady_clock::now();
  const std::clock_t cpu_start = std::clock();
  timed.ok = qln::encode_quality(view.view, settings, timed.result);
  timed.cpu_seconds = static_cast<double>(std::clock() - cpu_start) / CLOCKS_PER_SEC;
  timed.seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!timed.ok) timed.failure = qln::quality_failure(timed.result.status, timed.result.header);
  return timed;
}

// Depths, domain step, step type and domain type of a header.
std::string header_text(const qln::StreamHeader& h) {
  char text[80];
  std::snprintf(text, sizeof text, "d%d-%d s%d t%d g%d", h.min_depth, h.max_depth, h.domain_step,
                h.step_type, h.domain_type);
  return text;
}

// The same for a result, with its codes: rounded (r) or fitted (f).
std::string header_text(const qln::QualityResult& result) {
  return header_text(result.header) + (result.fitted_codes ? " f" : " r");
}

// Checks that the real decoder gives the pixels the quality mode reported.
bool agrees(const NamedPicture& picture, const qln::QualityResult& result) {
  Decoded decoded;
  if (!decode_bytes(picture, result.bytes, decoded)) return false;
  for (int y = 0; y < picture.height; ++y) {
    for (int x = 0; x < picture.width; ++x) {
      if (decoded.pixels[static_cast<std::size_t>(y) * picture.width + x] != result.decoded.at(x, y)) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int threads = 2;
  bool ablation = false;
  bool jpeg = true;
  bool own = false;
  std::string save_directory;
  std::vector<qln::StreamHeader> headers;
  std::vector<NamedPicture> pictures;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--threads" && i + 1 < argc) {
      threads = std::atoi(argv[++i]);
    } else if (arg == "--ablation") {
      ablation = true;
    } else if (arg == "--header" && i + 1 < argc) {
      qln::StreamHeader h;
      if (std::sscanf(argv[++i], "%d,%d,%d,%d,%d", &h.min_depth, &h.max_depth, &h.domain_step,
                      &h.step_type, &h.domain_type) != 5) {
        std::fprintf(stderr, "bench_quality: --header MIN,MAX,STEP,STEP_TYPE,DOMAIN_TYPE\n");
        return 2;
      }
      headers.push_back(h);
    } else if (arg == "--save-own" && i + 1 < argc) {
      save_directory = argv[++i];
      own = true;
    } else if (arg == "--own") {
      own = true;
    } else if (arg == "--no-jpeg") {
      jpeg = false;
    } else {
      NamedPicture picture;
      if (!read_pgm(arg, picture)) {
        std::fprintf(stderr, "bench_quality: cannot read %s as an 8-bit PGM picture\n", arg.c_str());
        return 2;
      }
      pictures.push_back(std::move(picture));
    }
  }
  if (pictures.empty() || own) {
    pictures.push_back(NamedPicture{"natural", 512, 512, bench::natural_picture(512, 512)});
    pictures.push_back(drawing_picture(512));
    pictures.push_back(clouds_picture(512));
    pictures.push_back(NamedPicture{"natural-384", 384, 384, bench::natural_picture(384, 384)});
  }
  if (!save_directory.empty()) {
    for (const NamedPicture& picture : pictures) {
      if (!write_pgm(save_directory + "/" + picture.name + ".pgm", picture)) {
        std::fprintf(stderr, "bench_quality: cannot write %s/%s.pgm\n", save_directory.c_str(),
                     picture.name.c_str());
        return 2;
      }
    }
    return 0;
  }

  std::printf("%-12s %9s | %7s %7s | %7s %7s %11s | %7s %6s %11s | %7s %4s | %s\n", "picture",
              "size", "bytes", "PSNR", "PSNR@sz", "gain", "wall/cpu s", "bytes@P", "ratio",
              "wall/cpu s", "JPEG@sz", "q", "settings (size target; PSNR target)");
  std::vector<double> gains, ratios, seconds_per_megapixel_quarter, cpu_per_megapixel_quarter,
      jpeg_gaps;
  bool all_agree = true;
  for (const NamedPicture& picture : pictures) {
    bench::Picture view(picture.width, picture.height, picture.pixels);
    qln::EncoderSettings defaults;
    defaults.threads = threads;
    std::vector<std::uint8_t> default_bytes;
    bool encoded = false;
    {
      bench::QuietStdout quiet;
      encoded = qln::encode_stream(view.view, defaults, default_bytes);
    }
    Decoded default_decoded;
    if (!encoded || !decode_bytes(picture, default_bytes, default_decoded)) {
      std::fprintf(stderr, "bench_quality: the default encoding of %s failed\n", picture.name.c_str());
      return 1;
    }
    const std::int64_t default_size = static_cast<std::int64_t>(default_bytes.size());

    qln::QualitySettings at_size;
    at_size.threads = threads;
    at_size.target_bytes = default_size;
    const Timed sized = run_quality(picture, at_size);
    qln::QualitySettings at_psnr;
    at_psnr.threads = threads;
    at_psnr.target_psnr = default_decoded.psnr;
    const Timed reaching = run_quality(picture, at_psnr);
    if (!sized.ok || !reaching.ok) {
      std::fprintf(stderr, "bench_quality: %s: %s\n", picture.name.c_str(),
                   (!sized.ok ? sized.failure : reaching.failure).c_str());
      return 1;
    }
    all_agree = all_agree && agrees(picture, sized.result) && agrees(picture, reaching.result);

    int quality = 0;
    double jpeg_psnr = NAN;
    std::int64_t jpeg_size = 0;
    if (jpeg && !jpeg_at_size(picture, default_size, quality, jpeg_psnr, jpeg_size)) jpeg_psnr = NAN;

    const double gain = sized.result.psnr - default_decoded.psnr;
    const double ratio = static_cast<double>(reaching.result.bytes.size()) / default_size;
    gains.push_back(gain);
    ratios.push_back(ratio);
    if (!std::isnan(jpeg_psnr)) jpeg_gaps.push_back(sized.result.psnr - jpeg_psnr);
    const double quarter_megapixels = picture.width * picture.height / (512.0 * 512.0);
    seconds_per_megapixel_quarter.push_back(std::max(sized.seconds, reaching.seconds) / quarter_megapixels);
    cpu_per_megapixel_quarter.push_back(std::max(sized.cpu_seconds, reaching.cpu_seconds) /
                                        quarter_megapixels);

    char size_text[32];
    std::snprintf(size_text, sizeof size_text, "%dx%d", picture.width, picture.height);
    std::printf("%-12s %9s | %7lld %7.2f | %7.2f %+7.2f %5.1f/%5.1f | %7zu %5.1f%% %5.1f/%5.1f | %7.2f %4d | %s L%.4g; %s L%.4g\n",
                picture.name.c_str(), size_text, static_cast<long long>(default_size),
                default_decoded.psnr, sized.result.psnr, gain, sized.seconds, sized.cpu_seconds,
                reaching.result.bytes.size(), 100.0 * ratio, reaching.seconds,
                reaching.cpu_seconds, jpeg_psnr, quality,
                header_text(sized.result).c_str(), sized.result.lambda,
                header_text(reaching.result).c_str(), reaching.result.lambda);
    std::fflush(stdout);

    for (const qln::StreamHeader& h : headers) {
      qln::QualitySettings settings = at_size;
      settings.choose_header = false;
      settings.fixed_header = h;
      const Timed t = run_quality(picture, settings);
      std::printf("    %-18s %7.2f dB %6zu bytes %5.1fs %s\n", header_text(h).c_str(),
                  t.ok ? t.result.psnr : NAN, t.result.bytes.size(), t.seconds,
                  t.ok ? "" : t.failure.c_str());
      std::fflush(stdout);
    }
    if (ablation) {
      struct Switch {
        const char* name;
        void (*apply)(qln::QualitySettings&);
      };
      const Switch switches[] = {
          {"tolerance splits", [](qln::QualitySettings& s) { s.lagrangian_splits = false; }},
          {"rounded codes", [](qln::QualitySettings& s) { s.codes = qln::QualitySettings::Codes::kRounded; }},
          {"fitted codes", [](qln::QualitySettings& s) { s.codes = qln::QualitySettings::Codes::kFitted; }},
          {"scales <= 0.875", [](qln::QualitySettings& s) { s.largest_scale = 0.875; }},
          {"default header", [](qln::QualitySettings& s) { s.choose_header = false; }},
          {"no refinement", [](qln::QualitySettings& s) { s.refine_rounds = 0; }},
          {"refit only", [](qln::QualitySettings& s) { s.refine_search = false; }},
          {"one round", [](qln::QualitySettings& s) { s.refine_rounds = 1; }},
          {"+ decoded search", [](qln::QualitySettings& s) { s.decoded_searches = 1; }},
          {"+ dense domains", [](qln::QualitySettings& s) { s.dense_domains = true; }},
      };
      for (const Switch& off : switches) {
        qln::QualitySettings settings = at_size;
        off.apply(settings);
        const Timed t = run_quality(picture, settings);
        if (!t.ok) {
          std::printf("    %-18s failed: %s\n", off.name, t.failure.c_str());
          continue;
        }
        std::printf("    %-18s %7.2f dB (%+.2f against the mode as set) %6zu bytes %5.1f/%5.1fs %s\n",
                    off.name, t.result.psnr, t.result.psnr - sized.result.psnr, t.result.bytes.size(),
                    t.seconds, t.cpu_seconds, header_text(t.result).c_str());
        std::fflush(stdout);
      }
    }
  }
  std::printf("\nmedian gain at the default's size: %+.2f dB (target >= +2.50)\n", median(gains));
  std::printf("median size at the default's PSNR: %.1f %% of the default's (target <= 55 %%)\n",
              100.0 * median(ratios));
  std::printf("slowest encode per 512 x 512 pixels: %.1f s wall clock (target <= 10 s), %.1f s of "
              "processor time over %d threads\n",
              *std::max_element(seconds_per_megapixel_quarter.begin(), seconds_per_megapixel_quarter.end()),
              *std::max_element(cpu_per_megapixel_quarter.begin(), cpu_per_megapixel_quarter.end()),
              threads);
  if (!jpeg_gaps.empty()) {
    std::printf("against JPEG at the same size: median %+.2f dB, worst %+.2f dB\n", median(jpeg_gaps),
                *std::min_element(jpeg_gaps.begin(), jpeg_gaps.end()));
  }
  std::printf("every file decodes to the reported pixels: %s\n", all_agree ? "yes" : "NO");
  return all_agree ? 0 : 1;
}
