// Format-2 benchmark: per photograph and bit rate, the PSNR of the encoder
// at a target size with every technique, then with each technique turned
// off or changed in turn (the median change over the photographs tells what
// it contributes), the encode time at each effort, and the time to decode
// the file against a format-1 file of the same picture.
//   bench_format2 [--bpp 0.5,0.27] [--efforts 3,5,7] [--threads N] [--no-ablation] PICTURE.png...
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "decoder/decode_stream2.h"
#include "decoder/decompress_image.h"
#include "encoder/encode_stream.h"
#include "encoder/format2/encode_stream2.h"

namespace {

struct Variant {
  const char* name;
  void (*change)(qln::Stream2Settings*);
};

const Variant kVariants[] = {
    {"squares only", [](qln::Stream2Settings* s) { s->rectangles = false; }},
    {"blocks from 4", [](qln::Stream2Settings* s) { s->min_log2 = 2; }},
    {"bits counted 1 a decision", [](qln::Stream2Settings* s) { s->model_costs = false; }},
    {"no edge filter", [](qln::Stream2Settings* s) { s->choose_filter = false; }},
    {"no refit to decoded domains", [](qln::Stream2Settings* s) { s->refine_rounds = 0; }},
    {"refit by searching again", [](qln::Stream2Settings* s) { s->refine_search = true; }},
    {"scale codes of 1/16", [](qln::Stream2Settings* s) { s->scale_bits = 4; }},
    {"scale codes of 1/32", [](qln::Stream2Settings* s) { s->scale_bits = 5; }},
    {"largest blocks 32", [](qln::Stream2Settings* s) { s->top_log2 = 5; }},
};

struct Run {
  double psnr = 0.0;
  std::size_t bytes = 0;
  double seconds = 0.0;
  std::vector<std::uint8_t> stream;
};

Run encode(const qln::PixelRows& rows, qln::Stream2Settings settings) {
  Run run;
  qln::Stream2Result result;
  const double start = bench::now_seconds(bench::Clock::kWall);
  qln::encode_stream2(rows, settings, &result);
  run.seconds = bench::now_seconds(bench::Clock::kWall) - start;
  run.bytes = result.bytes.size();
  run.psnr = result.psnr;
  run.stream = std::move(result.bytes);
  return run;
}

double median(std::vector<double> v) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// The median time of decoding a format-2 stream, and of a format-1 stream of
// the same picture at the program's settings, 10 iterations each.
void decode_times(const qln::PixelRows& rows, const std::vector<std::uint8_t>& stream2,
                  double* seconds2, double* seconds1) {
  qln::Stream2Contents contents;
  std::string reason;
  std::vector<double> t2, t1;
  std::vector<std::uint8_t> stream1;
  bench::QuietStdout quiet;
  qln::encode_stream(rows, qln::EncoderSettings{}, stream1);
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(rows.width) * rows.height);
  std::vector<std::uint8_t*> out(rows.height);
  for (int y = 0; y < rows.height; ++y) out[y] = pixels.data() + static_cast<std::size_t>(y) * rows.width;
  const qln::PixelRows target{rows.width, rows.height, out.data()};

  for (int i = 0; i < 5; ++i) {
    double start = bench::now_seconds(bench::Clock::kWall);
    qln::parse_stream2(stream2.data(), stream2.size(), &contents, &reason);
    qln::render_stream2(contents, 1, 10);
    t2.push_back(bench::now_seconds(bench::Clock::kWall) - start);
    start = bench::now_seconds(bench::Clock::kWall);
    qln::decompress_buffer(target, stream1.data(), stream1.size());
    t1.push_back(bench::now_seconds(bench::Clock::kWall) - start);
  }
  *seconds2 = median(t2);
  *seconds1 = median(t1);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<double> rates = {0.5, 0.27};
  std::vector<int> efforts = {3, 5, 7};
  int threads = 0;
  bool ablation = true;
  std::vector<std::string> paths;
  for (int i = 1; i < argc; ++i) {
    std::string value;
    if (bench::option_value(argc, argv, &i, "--bpp", &value)) {
      rates.clear();
      for (const std::string& r : bench::split_list(value)) rates.push_back(std::atof(r.c_str()));
    } else if (bench::option_value(argc, argv, &i, "--efforts", &value)) {
      efforts.clear();
      for (const std::string& e : bench::split_list(value)) efforts.push_back(std::atoi(e.c_str()));
    } else if (bench::option_value(argc, argv, &i, "--threads", &value)) {
      threads = std::atoi(value.c_str());
    } else if (std::string(argv[i]) == "--no-ablation") {
      ablation = false;
    } else {
      paths.push_back(argv[i]);
    }
  }
  if (paths.empty()) {
    std::fprintf(stderr, "usage: bench_format2 [--bpp LIST] [--efforts LIST] [--threads N] [--no-ablation] PICTURE.png...\n");
    return 2;
  }
  std::map<std::string, std::vector<double>> changes;  // by "variant @ rate"
  std::map<int, std::vector<double>> effort_psnr, effort_seconds;
  std::vector<double> decode_ratio;
  std::printf("%-12s %5s %8s %7s %7s", "picture", "bpp", "bytes", "PSNR", "enc s");
  for (int e : efforts) std::printf("   e%d PSNR/s   ", e);
  std::printf("\n");
  for (const std::string& path : paths) {
    bench::Photo photo;
    if (!bench::load_photo(path, &photo)) return 1;
    const qln::PixelRows& rows = photo.view;
    for (const double rate : rates) {
      qln::Stream2Settings settings;
      settings.threads = threads;
      settings.target_bytes = static_cast<std::int64_t>(rate * rows.width * rows.height / 8.0);
      const Run full = encode(rows, settings);
      std::printf("%-12s %5.2f %8zu %7.2f %7.2f", photo.name.c_str(), rate, full.bytes, full.psnr,
                  full.seconds);
      for (int e : efforts) {
        qln::Stream2Settings at = settings;
        at.effort = e;
        const Run run = encode(rows, at);
        effort_psnr[e].push_back(run.psnr - full.psnr);
        effort_seconds[e].push_back(run.seconds * 512.0 * 512.0 / (rows.width * rows.height));
        std::printf("  %6.2f/%5.2f", run.psnr, run.seconds);
      }
      std::printf("\n");
      if (ablation) {
        for (const Variant& v : kVariants) {
          qln::Stream2Settings changed = settings;
          v.change(&changed);
          const Run run = encode(rows, changed);
          char key[96];
          std::snprintf(key, sizeof key, "%-28s @ %.2f", v.name, rate);
          changes[key].push_back(run.psnr - full.psnr);
          std::printf("    %-28s %7.2f dB (%+.2f) %6.2f s\n", v.name, run.psnr, run.psnr - full.psnr,
                      run.seconds);
        }
      }
      if (rate == rates.front()) {
        double s2 = 0.0, s1 = 0.0;
        decode_times(rows, full.stream, &s2, &s1);
        decode_ratio.push_back(s2 / s1);
        std::printf("    decode: format 2 %.4f s, format 1 (program's settings) %.4f s, ratio %.2f\n", s2,
                    s1, s2 / s1);
      }
    }
    std::fflush(stdout);
  }
  std::printf("\nMedians over the pictures\n");
  for (const auto& [key, values] : changes) std::printf("  %s: %+.2f dB\n", key.c_str(), median(values));
  for (int e : efforts) {
    std::printf("  effort %d: %+.2f dB against the default, %.2f s per 512 x 512\n", e,
                median(effort_psnr[e]), median(effort_seconds[e]));
  }
  std::printf("  decode time, format 2 / format 1: %.2f\n", median(decode_ratio));
  return 0;
}
