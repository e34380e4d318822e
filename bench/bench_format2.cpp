// Format-2 benchmark, on Google Benchmark: per photograph and bit rate, the
// encoder at a target size through the public API (quilloran::encode_quality,
// format 2) at the default effort (full) and at each effort asked for, then
// through the core with each technique turned off or changed in turn (the
// median change over the photographs tells what it contributes); and the
// time to decode the full file through the public API against a format-1
// file of the same picture at the program's settings. Counters: bytes, PSNR,
// dB (against full) and, on the format-2 decode, f1_x (the format-1 decode's
// time over its own). The medians over the photographs close the output.
//   bench_format2 [--bpp 0.5,0.27] [--efforts 3,5,7] [--threads N] [--seconds S]
//                 [--no-ablation] [--benchmark_...] PICTURE.png...
// --seconds S times each encode for at least S seconds (default 0: once).
// Exit status 1 when an encode or decode fails.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/harness.h"
#include "encoder/format2/encode_stream2.h"
#include "quilloran/quilloran.h"

namespace {

// Each picture and bit rate becomes a Trial, and main registers its timed runs with a pointer to
// it before anything runs. The full encode leaves its PSNR and its stream in the trial; the effort
// and technique runs subtract that PSNR from their own, and the format-2 decode reads that stream,
// so the full encode has to run before them. After the runs, summarise gathers the changes from
// the trials and looks up the times in the reporter by rebuilding the benchmark names, so the
// names must be spelled alike in both places.
struct Variant {
  // Names must differ from one another: the name is the key in Trial::changes, where a second
  // entry of the same name would replace the first, and with underscores it ends the benchmark's
  // name.
  const char* name;
  void (*change)(qln::Stream2Settings*);
};

// The lambdas capture nothing, so they convert to plain function pointers. Each row starts from
// fresh default settings, so rows don't build on one another.
const Variant kVariants[] = {
    {"squares only", [](qln::Stream2Settings* s) { s->rectangles = false; }},
    {"blocks from 4", [](qln::Stream2Settings* s) { s->min_log2 = 2; }},
    {"bits counted 1 a decision", [](qln::Stream2Settings* s) { s->model_costs = false; }},
    {"no edge filter", [](qln::Stream2Settings* s) { s->choose_filter = false; }},
    {"narrow edge filter only", [](qln::Stream2Settings* s) { s->wide_filter = false; }},
    {"one mean step for all sizes", [](qln::Stream2Settings* s) { s->mean_steps_by_size = false; }},
    {"no gradients", [](qln::Stream2Settings* s) { s->gradients = false; }},
    {"both flags off",
     [](qln::Stream2Settings* s) {
       // Two settings change together here, while "narrow edge filter only" and "one mean step for
       // all sizes" change them singly. Comparing the three rows shows whether the effects add up.
       s->wide_filter = false;
       s->mean_steps_by_size = false;
     }},
    {"no residual", [](qln::Stream2Settings* s) { s->residual = false; }},
    {"residual ratio 1 only", [](qln::Stream2Settings* s) { s->residual_ratio = 1.0; }},
    {"no refit to decoded domains", [](qln::Stream2Settings* s) { s->refine_rounds = 0; }},
    {"refit by searching again", [](qln::Stream2Settings* s) { s->refine_search = true; }},
    {"scale codes of 1/16", [](qln::Stream2Settings* s) { s->scale_bits = 4; }},
    {"scale codes of 1/32", [](qln::Stream2Settings* s) { s->scale_bits = 5; }},
    {"largest blocks 32", [](qln::Stream2Settings* s) { s->top_log2 = 5; }},
    {"full search (as at effort 7)", [](qln::Stream2Settings* s) { s->quick_search = false; }},
    {"full window for the smallest blocks",
     [](qln::Stream2Settings* s) { s->narrow_small_search = false; }},
    {"every orientation for small blocks",
     [](qln::Stream2Settings* s) { s->few_small_turns = false; }},
    {"step 1 for large blocks", [](qln::Stream2Settings* s) { s->coarse_large_step = false; }},
    {"no probe of a mean step's jump", [](qln::Stream2Settings* s) { s->probe_jumps = false; }},
    {"multipliers compared at the narrow band",
     [](qln::Stream2Settings* s) { s->coarse_ratio_searches = false; }},
    {"refinement from its own lambda and steps",
     [](qln::Stream2Settings* s) { s->hold_refined_steps = false; }},
    {"last refinement round at the narrow band",
     [](qln::Stream2Settings* s) { s->wide_last_round = false; }},
    {"smallest multiplier after a small gain",
     [](qln::Stream2Settings* s) { s->gaining_ratios = false; }},
};

struct Options {
  // The first rate has a second role: the decodes are registered, and their times gathered, for
  // that rate only.
  std::vector<double> rates = {0.5, 0.27};
  std::vector<int> efforts = {3, 5, 7};
  int threads = 0;
  double seconds = 0.0;
  bool ablation = true;
  std::vector<std::string> paths;
  std::vector<char*> harness_flags;  // --benchmark_..., with the program's name first
};

bool parse_options(int argc, char** argv, Options* options) {
  const bool taken = bench::walk_command_line(
      argc, argv, &options->harness_flags, &options->paths, [&](int* i) {
        std::string value;
        if (bench::option_value(argc, argv, i, "--bpp", &value)) {
          // A list on the command line replaces the defaults instead of adding to them: "--bpp 1"
          // leaves one rate, 1.0. The efforts below work the same way.
          options->rates.clear();
          for (const std::string& r : bench::split_list(value)) {
            options->rates.push_back(std::atof(r.c_str()));
          }
        } else if (bench::option_value(argc, argv, i, "--efforts", &value)) {
          options->efforts.clear();
          for (const std::string& e : bench::split_list(value)) {
            options->efforts.push_back(std::atoi(e.c_str()));
          }
        } else if (bench::option_value(argc, argv, i, "--threads", &value)) {
          options->threads = std::atoi(value.c_str());
        } else if (bench::option_value(argc, argv, i, "--seconds", &value)) {
          options->seconds = std::atof(value.c_str());
        } else if (std::string(argv[*i]) == "--no-ablation") {
          options->ablation = false;
        } else {
          // The lambda answers whether it knew the argument; the last branch is reached only when
          // no option above matched.
          return false;
        }
        return true;
      });
  // At least one picture is required, so options alone lead to the usage text and exit status 2.
  return taken && !options->paths.empty();
}

// One photograph at one bit rate: the full encode's result, and the PSNR
// change of every other encode, by its kind ("effort 3", a technique).
struct Trial {
  // Points into the deque of photos in main, which must outlive the runs.
  const bench::Photo* photo = nullptr;
  double rate = 0.0;
  std::int64_t budget = 0;
  // NaN until the full encode has finished, so a difference taken without it is NaN too and not a
  // plausible number.
  double full_psnr = NAN;
  // Empty when the decode is registered, since only the address is handed over then; the full
  // encode fills it during the runs.
  std::vector<std::uint8_t> full_stream;
  std::map<std::string, double> changes;
  // Set on failure and not cleared again, so one failed run is enough for exit status 1.
  bool failed = false;
};

// Takes a copy because it sorts. An even count gives the mean of the middle two: {0.1, 0.3, 0.8}
// gives 0.3 and {0.1, 0.3} gives 0.2. No values give NaN, which summarise prints as it is.
double median(std::vector<double> v) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

void configure_encode(benchmark::internal::Benchmark* timed, const Options& options) {
  // An encode may use several threads, so wall-clock time is the time reported, and the processor
  // time is measured over the whole process instead of the calling thread alone.
  timed->Unit(benchmark::kSecond)->UseRealTime()->MeasureProcessCPUTime();
  if (options.seconds > 0) {
    timed->MinTime(options.seconds);
  } else {
    timed->Iterations(1);
  }
}

std::string rate_text(double rate) {
  char text[32];
  std::snprintf(text, sizeof text, "bpp%.2f", rate);
  return text;
}

// The encode at the budget through the public API; `kind` empty for the
// full one, else the name its PSNR change is kept under.
void time_public_encode(benchmark::State& state, Trial* trial, quilloran::QualitySettings settings,
                        std::string kind) {
  // Declared outside the loop so that the last iteration's result is still there for the counters
  // and the trial.
  quilloran::QualityResult result;
  for (auto _ : state) {
    result = quilloran::encode_quality(trial->photo->grey, settings);
    if (!result.ok()) {
      trial->failed = true;
      state.SkipWithError(result.error.message.c_str());
      return;
    }
  }
  // The size has to be read before the full encode's data is moved into the trial below.
  state.counters["bytes"] = static_cast<double>(result.data.size());
  state.counters["PSNR"] = result.psnr;
  if (kind.empty()) {
    trial->full_psnr = result.psnr;
    trial->full_stream = std::move(result.data);
  } else {
    // Assigned, not appended: if the library calls this function again to settle the iteration
    // count, the later result replaces the earlier one and the picture still counts once in the
    // median.
    trial->changes[kind] = result.psnr - trial->full_psnr;
    state.counters["dB"] = result.psnr - trial->full_psnr;
  }
}

// The encode at the budget through the core, with one technique changed.
void time_variant(benchmark::State& state, Trial* trial, qln::Stream2Settings settings,
                  std::string kind) {
  qln::Stream2Result result;
  for (auto _ : state) {
    if (!qln::encode_stream2(trial->photo->view, settings, &result)) {
      trial->failed = true;
      const std::string failure = "the format-2 encoder failed, status " +
                                  std::to_string(static_cast<int>(result.status.code));
      state.SkipWithError(failure.c_str());
      return;
    }
  }
  // A negative change means the picture got worse without the technique: 32.35 dB against 32.50 dB
  // for the full encode gives -0.15, so the technique is worth 0.15 dB here.
  trial->changes[kind] = result.psnr - trial->full_psnr;
  state.counters["bytes"] = static_cast<double>(result.bytes.size());
  state.counters["PSNR"] = result.psnr;
  state.counters["dB"] = result.psnr - trial->full_psnr;
}

void time_decode(benchmark::State& state, Trial* trial, const std::vector<std::uint8_t>* stream) {
  // The stream is looked at only when the benchmark runs. It is empty if the full encode was
  // filtered out or failed; this skip does not itself mark the trial as failed.
  if (stream->empty()) {
    state.SkipWithError("no file: its encode did not run");
    return;
  }
  for (auto _ : state) {
    const quilloran::DecodeResult decoded = quilloran::decode(stream->data(), stream->size());
    if (!decoded.ok()) {
      trial->failed = true;
      state.SkipWithError(decoded.error.message.c_str());
      return;
    }
  }
  state.counters["bytes"] = static_cast<double>(stream->size());
}

// The library keeps copies of the settings and the kind but only the pointer to the trial, so the
// trial must stay at its address until the runs are over.
void register_public_encode(Trial* trial, const std::string& name, int effort,
                            const std::string& kind, const Options& options) {
  quilloran::QualitySettings settings;
  settings.format = quilloran::kFormat2;
  settings.effort = effort;
  settings.threads = options.threads;
  settings.target_size = trial->budget;
  configure_encode(
      benchmark::RegisterBenchmark(name.c_str(), time_public_encode, trial, settings, kind),
      options);
}

void register_variant(Trial* trial, const std::string& name, const Variant& variant,
                      const Options& options) {
  qln::Stream2Settings settings;
  settings.threads = options.threads;
  settings.target_bytes = trial->budget;
  // Applied last, over the core's defaults; no row of kVariants touches the threads or the budget
  // set above, so each variant aims at the same size as the full encode.
  variant.change(&settings);
  configure_encode(benchmark::RegisterBenchmark(name.c_str(), time_variant, trial, settings,
                                                std::string(variant.name)),
                   options);
}

// Decodes of the trial's full format-2 file and of a format-1 file of the
// picture at the program's settings, through the public API.
void register_decodes(Trial* trial, const std::vector<std::uint8_t>* format1,
                      bench::RatioReporter* reporter) {
  // The name carries no bit rate, so this may be called only once for a picture; a second call
  // would register the same names again.
  const std::string prefix = "decode/" + trial->photo->name;
  // Neither an iteration count nor a minimum time is set, so --seconds has no effect on decodes
  // and the library chooses how often to repeat them.
  benchmark::RegisterBenchmark((prefix + "/format1").c_str(), time_decode, trial, format1)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark((prefix + "/format2").c_str(), time_decode, trial,
                               static_cast<const std::vector<std::uint8_t>*>(&trial->full_stream))
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  reporter->compare(prefix + "/format2", prefix + "/format1", "f1_x");
}

void summarise(const std::deque<Trial>& trials, const Options& options,
               const bench::RatioReporter& reporter) {
  std::map<std::string, std::vector<double>> changes;  // by "kind @ rate"
  // Keyed by effort alone, so the median runs over bit rates as well as pictures.
  std::map<int, std::vector<double>> effort_seconds;
  std::vector<double> decode_ratio;
  for (const Trial& trial : trials) {
    const std::string prefix = "format2/" + trial.photo->name + "/" + rate_text(trial.rate);
    for (const auto& [kind, change] : trial.changes) {
      char key[96];
      // The padding lines up the printed table, and the map's order lists the rates of one kind
      // next to each other. The same text is the grouping key that brings the pictures together.
      std::snprintf(key, sizeof key, "%-28s @ %.2f", kind.c_str(), trial.rate);
      changes[key].push_back(change);
    }
    // Area in units of 512 x 512 pixels, to make pictures of different sizes comparable: 1024 x
    // 768 gives 3.0, so an encode of 6 s counts as 2 s.
    const double quarters = trial.photo->view.width * trial.photo->view.height / (512.0 * 512.0);
    for (const int e : options.efforts) {
      const double seconds = reporter.time_of(prefix + "/effort:" + std::to_string(e));
      if (seconds > 0) effort_seconds[e].push_back(seconds / quarters);
    }
    // The rates are copied from this same list, so exact comparison of doubles holds. A trial
    // exists only if there is a rate, so front() has an element.
    if (trial.rate == options.rates.front()) {
      const std::string decode = "decode/" + trial.photo->name;
      const double format1 = reporter.time_of(decode + "/format1");
      const double format2 = reporter.time_of(decode + "/format2");
      // Format 2 over format 1, so a value above 1 means format 2 decodes more slowly: 30 ms
      // against 20 ms gives 1.50. A pair lacking either time is left out.
      if (format1 > 0 && format2 > 0) decode_ratio.push_back(format2 / format1);
    }
  }
  std::printf("\nMedians over the pictures (PSNR against the default effort and techniques)\n");
  for (const auto& [key, values] : changes) {
    std::printf("  %s: %+.2f dB\n", key.c_str(), median(values));
  }
  for (const int e : options.efforts) {
    // An effort without any time gets an empty list from operator[] here, and its line prints NaN.
    std::printf("  effort %d: %.2f s per 512 x 512\n", e, median(effort_seconds[e]));
  }
  std::printf("  decode time, format 2 / format 1: %.2f\n", median(decode_ratio));
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse_options(argc, argv, &options)) {
    std::fprintf(stderr,
                 "usage: bench_format2 [--bpp LIST] [--efforts LIST] [--threads N] [--seconds S] "
                 "[--no-ablation] [--benchmark_...] PICTURE.png...\n");
    return 2;
  }
  // Deques, not vectors: the trials and the registered benchmarks hold pointers to elements, and
  // emplace_back on a deque leaves existing elements where they are, while a growing vector would
  // move them.
  std::deque<bench::Photo> photos;
  std::deque<std::vector<std::uint8_t>> format1_files;
  std::deque<Trial> trials;
  bench::RatioReporter reporter;
  for (const std::string& path : options.paths) {
    photos.emplace_back();
    bench::Photo& photo = photos.back();
    if (!bench::load_photo(path, &photo)) return 1;
    // Made once for each picture, before the runs and untimed; only its decode is measured.
    quilloran::EncodeResult format1 = quilloran::encode(photo.grey);
    if (!format1.ok()) {
      std::fprintf(stderr, "bench_format2: %s: %s\n", path.c_str(), format1.error.message.c_str());
      return 1;
    }
    format1_files.push_back(std::move(format1.data));
    for (const double rate : options.rates) {
      trials.emplace_back();
      Trial* trial = &trials.back();
      trial->photo = &photo;
      trial->rate = rate;
      // Bits a pixel turned into whole bytes, rounded down: at 512 x 512, rate 0.5 gives 16384
      // bytes and 0.27 gives 8847 (from 8847.36).
      trial->budget = static_cast<std::int64_t>(rate * photo.view.width * photo.view.height / 8.0);
      const std::string prefix = "format2/" + photo.name + "/" + rate_text(rate);
      // Registered ahead of the trial's other runs because they need its PSNR and stream. The
      // empty kind is what marks it as the reference.
      register_public_encode(trial, prefix + "/full", qln::kDefaultEffort2, "", options);
      for (const int e : options.efforts) {
        register_public_encode(trial, prefix + "/effort:" + std::to_string(e), e,
                               "effort " + std::to_string(e), options);
      }
      if (options.ablation) {
        for (const Variant& v : kVariants) {
          std::string name = v.name;
          // Only the benchmark's name loses its spaces, as in "no_edge_filter"; register_variant
          // takes the kind from the variant itself, so the summary keeps the readable form.
          for (char& c : name) c = c == ' ' ? '_' : c;
          register_variant(trial, prefix + "/technique:" + name, v, options);
        }
      }
      if (rate == options.rates.front()) register_decodes(trial, &format1_files.back(), &reporter);
    }
  }
  if (!bench::run_benchmarks(options.harness_flags, &reporter)) return 1;
  summarise(trials, options, reporter);
  bool ok = true;
  // Failed runs do not stop the others or the summary; they show only here, in the exit status.
  for (const Trial& trial : trials) ok = ok && !trial.failed;
  return ok ? 0 : 1;
}
