// Encode benchmark: times the in-process encode (encode_stream, the whole
// stream into memory) of each photograph at each setting of the speed
// targets, with the fast search on one thread and on every core and with
// the reference search, checks that all three write the same bytes, and
// prints the times, their ratios and the peak memory of one encode.
//   bench_encode [options] PICTURE.png...
//     --settings LIST    settings to run (default: all of them, see below)
//     --reference LIST   settings at which the reference search is timed
//                        too: names, "all" (default) or "none"
//     --seconds S        keep timing each figure until S seconds have passed
//                        (default 1; every figure takes at least one run)
//     --threads N        threads of the many-thread run (default 0: every core)
//     --no-memory        skip the peak-memory runs (each is one more fast
//                        encode in a fresh process of this program)
//     --keep DIR         write each file as DIR/PICTURE.SETTING.qln (for
//                        bench_decode)
// Exit status 1 when a picture cannot be read or encoded or two methods
// write different bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "encoder/encode_stream.h"
#include "encoder/encoder_settings.h"

namespace {

struct NamedSettings {
  const char* name;
  const char* description;
  qln::EncoderSettings settings;
};

std::vector<NamedSettings> target_settings() {
  std::vector<NamedSettings> list;
  const qln::EncoderSettings document;
  list.push_back({"document", "the document's settings", document});
  qln::EncoderSettings dense = document;
  dense.max_depth = 7;
  dense.domain_step = 4;
  dense.step_type = 0;
  dense.subclass_search = 1;
  dense.fullclass_search = 1;
  list.push_back({"dense", "max depth 7, domain step 4, step type 0, subclass and full class",
                  dense});
  qln::EncoderSettings one = document;
  one.subclass_search = 1;
  list.push_back({"subclass", "subclass search alone", one});
  one = document;
  one.fullclass_search = 1;
  list.push_back({"fullclass", "full class search alone", one});
  for (const int step : {2, 4}) {
    one = document;
    one.domain_step = step;
    list.push_back({step == 2 ? "step2" : "step4",
                    step == 2 ? "domain step 2 alone" : "domain step 4 alone", one});
  }
  const char* type_names[] = {"type1", "type2", "type3"};
  const char* type_descriptions[] = {"domain type 1 alone", "domain type 2 alone",
                                     "domain type 3 alone"};
  for (int type = 1; type <= 3; ++type) {
    one = document;
    one.domain_type = type;
    list.push_back({type_names[type - 1], type_descriptions[type - 1], one});
  }
  return list;
}

struct Options {
  std::vector<std::string> settings;   // empty: all
  std::vector<std::string> reference;  // settings with a reference run
  bool reference_all = true;
  double seconds = 1.0;
  int threads = 0;
  bool memory = true;
  std::string keep_dir;  // where the files are written, when not empty
  std::string peak_run;  // internal: one fast encode at this setting, for its peak memory
  std::vector<std::string> pictures;
};

void usage() {
  std::fputs("usage: bench_encode [--settings LIST] [--reference LIST|all|none] [--seconds S]\n"
             "                    [--threads N] [--no-memory] [--keep DIR] PICTURE.png...\n"
             "settings:",
             stderr);
  for (const NamedSettings& s : target_settings()) std::fprintf(stderr, " %s", s.name);
  std::fputc('\n', stderr);
}

bool parse_options(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    std::string value;
    if (bench::option_value(argc, argv, &i, "--settings", &value)) {
      options->settings = bench::split_list(value);
      for (const std::string& name : options->settings) {
        bool known = false;
        for (const NamedSettings& s : target_settings()) known = known || name == s.name;
        if (!known) {
          std::fprintf(stderr, "bench_encode: unknown setting '%s'\n", name.c_str());
          return false;
        }
      }
    } else if (bench::option_value(argc, argv, &i, "--reference", &value)) {
      options->reference_all = value == "all";
      options->reference = value == "none" || value == "all" ? std::vector<std::string>{}
                                                             : bench::split_list(value);
    } else if (bench::option_value(argc, argv, &i, "--seconds", &value)) {
      options->seconds = std::atof(value.c_str());
    } else if (bench::option_value(argc, argv, &i, "--threads", &value)) {
      options->threads = std::atoi(value.c_str());
    } else if (bench::option_value(argc, argv, &i, "--peak-run", &value)) {
      options->peak_run = value;
    } else if (bench::option_value(argc, argv, &i, "--keep", &value)) {
      options->keep_dir = value;
    } else if (std::string(argv[i]) == "--no-memory") {
      options->memory = false;
    } else if (argv[i][0] == '-') {
      return false;
    } else {
      options->pictures.push_back(argv[i]);
    }
  }
  return !options->pictures.empty();
}

bool encode(const qln::PixelRows& picture, const qln::EncoderSettings& settings,
            qln::SearchMethod method, std::vector<std::uint8_t>* bytes) {
  const bench::QuietStdout quiet;
  return qln::encode_stream(picture, settings, *bytes, method);
}

// Times one method at one setting; `bytes` receives the file.
bool time_encode(const qln::PixelRows& picture, const qln::EncoderSettings& settings,
                 qln::SearchMethod method, double seconds, std::vector<std::uint8_t>* bytes,
                 bench::TimingSummary* summary) {
  return bench::time_runs(1, seconds, [&] { return encode(picture, settings, method, bytes); },
                          summary);
}

void print_time(const bench::TimingSummary& summary) {
  std::printf(" %11.2f", summary.median);
}

bool run_picture(const bench::Photo& photo, const Options& options, int many_threads) {
  std::printf("\n%s, %d x %d: in-process encode, median milliseconds of the runs; fast search "
              "on 1 and on %d threads, reference search on 1\n",
              photo.name.c_str(), photo.view.width, photo.view.height, many_threads);
  std::printf("%-10s %8s %7s %11s %11s %11s %9s %9s %9s  %s\n", "setting", "bytes", "ratio",
              "fast 1T", "fast NT", "reference", "ref/1T", "ref/NT", "peak MiB", "runs 1T/NT/ref");
  std::fflush(stdout);
  bool ok = true;
  for (const NamedSettings& named : target_settings()) {
    if (!options.settings.empty() && !bench::contains(options.settings, named.name)) continue;
    qln::EncoderSettings one_thread = named.settings;
    one_thread.threads = 1;
    qln::EncoderSettings many = named.settings;
    many.threads = options.threads;

    std::vector<std::uint8_t> fast_bytes;
    std::vector<std::uint8_t> many_bytes;
    bench::TimingSummary fast{};
    bench::TimingSummary fast_many{};
    if (!time_encode(photo.view, one_thread, qln::SearchMethod::kFast, options.seconds,
                     &fast_bytes, &fast) ||
        !time_encode(photo.view, many, qln::SearchMethod::kFast, options.seconds, &many_bytes,
                     &fast_many)) {
      std::printf("%-10s encoding failed\n", named.name);
      ok = false;
      continue;
    }
    const bool with_reference =
        options.reference_all || bench::contains(options.reference, named.name);
    std::vector<std::uint8_t> reference_bytes;
    bench::TimingSummary reference{};
    if (with_reference && !time_encode(photo.view, one_thread, qln::SearchMethod::kReference,
                                       options.seconds, &reference_bytes, &reference)) {
      std::printf("%-10s reference encoding failed\n", named.name);
      ok = false;
      continue;
    }
    const double peak =
        options.memory ? bench::peak_memory_of_run({"--peak-run", named.name, "--threads",
                                                    std::to_string(options.threads), photo.path})
                       : 0.0;

    const double pixels = static_cast<double>(photo.view.width) * photo.view.height;
    std::printf("%-10s %8zu %7.2f", named.name, fast_bytes.size(),
                pixels / static_cast<double>(fast_bytes.size()));
    print_time(fast);
    print_time(fast_many);
    if (with_reference) {
      print_time(reference);
      std::printf(" %8.1fx %8.1fx", reference.median / fast.median,
                  reference.median / fast_many.median);
    } else {
      std::printf(" %11s %9s %9s", "-", "-", "-");
    }
    if (options.memory) {
      std::printf(" %9.1f", peak);
    } else {
      std::printf(" %9s", "-");
    }
    std::printf("  %d/%d/%d\n", fast.runs, fast_many.runs, with_reference ? reference.runs : 0);
    if (many_bytes != fast_bytes) {
      std::printf("  MISMATCH: %d threads wrote other bytes than 1 thread\n", many_threads);
      ok = false;
    }
    if (with_reference && reference_bytes != fast_bytes) {
      std::printf("  MISMATCH: the reference search wrote other bytes than the fast search\n");
      ok = false;
    }
    if (!options.keep_dir.empty()) {
      const std::string path = options.keep_dir + "/" + photo.name + "." + named.name + ".qln";
      if (!bench::write_file(path, fast_bytes)) {
        std::printf("  cannot write %s\n", path.c_str());
        ok = false;
      }
    }
    std::fflush(stdout);
  }
  return ok;
}

// The child of a peak-memory measurement: load, encode once, exit.
int peak_run(const Options& options) {
  bench::Photo photo;
  if (options.pictures.size() != 1 || !bench::load_photo(options.pictures[0], &photo)) return 1;
  for (const NamedSettings& named : target_settings()) {
    if (options.peak_run != named.name) continue;
    qln::EncoderSettings settings = named.settings;
    settings.threads = options.threads;
    std::vector<std::uint8_t> bytes;
    return encode(photo.view, settings, qln::SearchMethod::kFast, &bytes) ? 0 : 1;
  }
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse_options(argc, argv, &options)) {
    usage();
    return 2;
  }
  if (!options.peak_run.empty()) return peak_run(options);
  int many_threads = options.threads;
  if (many_threads <= 0) many_threads = static_cast<int>(std::thread::hardware_concurrency());
  if (many_threads <= 0) many_threads = 1;
  std::printf("Settings:\n");
  for (const NamedSettings& s : target_settings()) {
    if (options.settings.empty() || bench::contains(options.settings, s.name)) {
      std::printf("  %-10s %s\n", s.name, s.description);
    }
  }
  bool ok = true;
  for (const std::string& path : options.pictures) {
    bench::Photo photo;
    if (!bench::load_photo(path, &photo)) {
      ok = false;
      continue;
    }
    ok = run_picture(photo, options, many_threads) && ok;
  }
  return ok ? 0 : 1;
}
