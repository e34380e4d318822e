// Encode benchmark: the in-process encode of each photograph at each setting
// of the speed targets, on Google Benchmark. The fast search is timed through
// the public API (quilloran::encode, the whole stream into memory) on one
// thread and on every core; the reference search, an internal strategy,
// through the core's encode_stream on one thread. Counters: the file's
// bytes, ref_x (the reference's time over this one's) and, on the many-thread
// run, the peak memory of one encode in a fresh process. After the runs the
// bytes of the three are compared.
//   bench_encode [options] [--benchmark_...] PICTURE.png...
//     --settings LIST    settings to run (default: all of them, see below)
//     --reference LIST   settings at which the reference search is timed
//                        too: names, "all" (default) or "none"
//     --seconds S        minimum time of each benchmark (default 1; every
//                        benchmark runs at least once)
//     --reference-limit S  run each reference encode in a child process and
//                        end it after S seconds: its time is then S and its
//                        counter over_limit 1 (default 0: no limit)
//     --threads N        threads of the many-thread run (default 0: every core)
//     --no-memory        skip the peak-memory runs (each is one more fast
//                        encode in a fresh process of this program)
//     --keep DIR         write each file as DIR/PICTURE.SETTING.qln (for
//                        bench_decode)
//   and Google Benchmark's own flags (--benchmark_filter, --benchmark_repetitions, ...).
// Exit status 1 when a picture cannot be read or encoded or two methods
// write different bytes.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "bench/harness.h"
#include "encoder/encode_stream.h"
#include "encoder/encoder_settings.h"
#include "library/settings_conversion.h"
#include "quilloran/quilloran.h"

namespace {

struct NamedSettings {
  const char* name;
  const char* description;
  quilloran::EncoderSettings settings;
};

std::vector<NamedSettings> target_settings() {
  std::vector<NamedSettings> list;
  const quilloran::EncoderSettings defaults;
  list.push_back({"default", "the default settings", defaults});
  quilloran::EncoderSettings dense = defaults;
  dense.max_depth = 7;
  dense.domain_step = 4;
  dense.step_type = 0;
  dense.subclass_search = true;
  dense.fullclass_search = true;
  list.push_back(
      {"dense", "max depth 7, domain step 4, step type 0, subclass and full class", dense});
  quilloran::EncoderSettings one = defaults;
  one.subclass_search = true;
  list.push_back({"subclass", "subclass search alone", one});
  one = defaults;
  one.fullclass_search = true;
  list.push_back({"fullclass", "full class search alone", one});
  for (const int step : {2, 4}) {
    one = defaults;
    one.domain_step = step;
    list.push_back({step == 2 ? "step2" : "step4",
                    step == 2 ? "domain step 2 alone" : "domain step 4 alone", one});
  }
  const char* type_names[] = {"type1", "type2", "type3"};
  const char* type_descriptions[] = {"domain type 1 alone", "domain type 2 alone",
                                     "domain type 3 alone"};
  for (int type = 1; type <= 3; ++type) {
    one = defaults;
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
  double reference_limit = 0.0;  // seconds; 0: none
  int threads = 0;
  bool memory = true;
  std::string keep_dir;  // where the files are written, when not empty
  std::string peak_run;  // internal: one fast encode at this setting, for its peak memory
  std::vector<std::string> pictures;
  std::vector<char*> harness_flags;  // --benchmark_..., with the program's name first
};

void usage() {
  std::fputs(
      "usage: bench_encode [--settings LIST] [--reference LIST|all|none] [--seconds S]\n"
      "                    [--reference-limit S] [--threads N] [--no-memory] [--keep DIR]\n"
      "                    [--benchmark_...] PICTURE.png...\n"
      "settings:",
      stderr);
  for (const NamedSettings& s : target_settings()) std::fprintf(stderr, " %s", s.name);
  std::fputc('\n', stderr);
}

bool parse_options(int argc, char** argv, Options* options) {
  const bool taken = bench::walk_command_line(
      argc, argv, &options->harness_flags, &options->pictures, [&](int* i) {
        std::string value;
        if (bench::option_value(argc, argv, i, "--settings", &value)) {
          options->settings = bench::split_list(value);
          for (const std::string& name : options->settings) {
            bool known = false;
            for (const NamedSettings& s : target_settings()) known = known || name == s.name;
            if (!known) {
              std::fprintf(stderr, "bench_encode: unknown setting '%s'\n", name.c_str());
              return false;
            }
          }
        } else if (bench::option_value(argc, argv, i, "--reference", &value)) {
          options->reference_all = value == "all";
          options->reference = value == "none" || value == "all" ? std::vector<std::string>{}
                                                                 : bench::split_list(value);
        } else if (bench::option_value(argc, argv, i, "--seconds", &value)) {
          options->seconds = std::atof(value.c_str());
        } else if (bench::option_value(argc, argv, i, "--reference-limit", &value)) {
          options->reference_limit = std::atof(value.c_str());
        } else if (bench::option_value(argc, argv, i, "--threads", &value)) {
          options->threads = std::atoi(value.c_str());
        } else if (bench::option_value(argc, argv, i, "--peak-run", &value)) {
          options->peak_run = value;
        } else if (bench::option_value(argc, argv, i, "--keep", &value)) {
          options->keep_dir = value;
        } else if (std::string(argv[*i]) == "--no-memory") {
          options->memory = false;
        } else {
          return false;
        }
        return true;
      });
  return taken && !options->pictures.empty();
}

// The files one picture and setting gave by each method, for the checks
// after the runs; a method that did not run leaves its bytes empty.
struct Files {
  std::vector<std::uint8_t> one_thread;
  std::vector<std::uint8_t> many_threads;
  std::vector<std::uint8_t> reference;
  bool reference_over_limit = false;
  bool failed = false;
};

bool reference_encode(const qln::PixelRows& picture, const qln::EncoderSettings& settings,
                      std::vector<std::uint8_t>* bytes) {
  const bench::QuietStdout quiet;
  return qln::encode_stream(picture, settings, *bytes, qln::SearchMethod::kReference);
}

// Loops because write may take only part of the data, as a pipe can when the file is larger than
// its buffer. With size 0 it succeeds without writing.
bool write_all(int fd, const void* data, std::size_t size) {
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t written = write(fd, bytes, size);
    if (written <= 0) return false;
    bytes += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

using Clock = std::chrono::steady_clock;

// Reads everything the child writes until it closes the pipe, or gives up
// at `deadline`.
bool read_until(int fd, Clock::time_point deadline, std::vector<char>* message) {
  char buffer[65536];
  for (;;) {
    const double left = std::chrono::duration<double>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd poll_fd{fd, POLLIN, 0};
    const int ready = poll(&poll_fd, 1, static_cast<int>(left * 1000.0) + 1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got == 0) return true;
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    message->insert(message->end(), buffer, buffer + got);
  }
}

enum class Outcome { kDone, kFailed, kOverLimit };

// One reference encode in a child process, ended once `limit` seconds have
// passed; the child sends back its encode time and its file.
Outcome reference_in_child(const qln::PixelRows& picture, const qln::EncoderSettings& settings,
                           double limit, double* seconds, std::vector<std::uint8_t>* bytes) {
  int fds[2];
  if (pipe(fds) != 0) return Outcome::kFailed;
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t child = fork();
  if (child < 0) {
    close(fds[0]);
    close(fds[1]);
    return Outcome::kFailed;
  }
  if (child == 0) {
    close(fds[0]);
    std::vector<std::uint8_t> file;
    const Clock::time_point start = Clock::now();
    const bool ok = reference_encode(picture, settings, &file);
    const double time = std::chrono::duration<double>(Clock::now() - start).count();
    const std::uint64_t size = ok ? file.size() : 0;
    const bool sent = ok && write_all(fds[1], &time, sizeof time) &&
                      write_all(fds[1], &size, sizeof size) &&
                      write_all(fds[1], file.data(), file.size());
    _exit(sent ? 0 : 1);
  }
  close(fds[1]);
  std::vector<char> message;
  const bool finished = read_until(fds[0],
                                   Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                      std::chrono::duration<double>(limit)),
                                   &message);
  close(fds[0]);
  if (!finished) kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  if (!finished) return Outcome::kOverLimit;
  constexpr std::size_t kHead = sizeof(double) + sizeof(std::uint64_t);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || message.size() < kHead) {
    return Outcome::kFailed;
  }
  std::uint64_t size = 0;
  std::memcpy(seconds, message.data(), sizeof *seconds);
  std::memcpy(&size, message.data() + sizeof *seconds, sizeof size);
  if (message.size() != kHead + size) return Outcome::kFailed;
  bytes->assign(message.begin() + kHead, message.end());
  return Outcome::kDone;
}

// The reference search, in this process or, with a limit, in a child per run.
void time_reference(benchmark::State& state, const bench::Photo* photo,
                    qln::EncoderSettings settings, double limit, Files* out) {
  for (auto _ : state) {
    if (limit <= 0) {
      if (!reference_encode(photo->view, settings, &out->reference)) {
        out->failed = true;
        state.SkipWithError("the reference search failed");
        break;
      }
      continue;
    }
    double seconds = 0.0;
    const Outcome outcome =
        reference_in_child(photo->view, settings, limit, &seconds, &out->reference);
    if (outcome == Outcome::kFailed) {
      out->failed = true;
      state.SkipWithError("the reference search failed");
      break;
    }
    out->reference_over_limit = outcome == Outcome::kOverLimit;
    if (out->reference_over_limit) out->reference.clear();
    state.SetIterationTime(out->reference_over_limit ? limit : seconds);
  }
  state.counters["bytes"] = static_cast<double>(out->reference.size());
  if (limit > 0) state.counters["over_limit"] = out->reference_over_limit ? 1 : 0;
}

// The fast search through the public API; with `peak_run` (this program's
// arguments for one such encode) not empty, its peak memory too.
void time_fast(benchmark::State& state, const bench::Photo* photo,
               quilloran::EncoderSettings settings, std::vector<std::uint8_t>* bytes, Files* out,
               std::vector<std::string> peak_run) {
  for (auto _ : state) {
    quilloran::EncodeResult result = quilloran::encode(photo->grey, settings);
    if (!result.ok()) {
      out->failed = true;
      state.SkipWithError(result.error.message.c_str());
      break;
    }
    *bytes = std::move(result.data);
  }
  state.counters["bytes"] = static_cast<double>(bytes->size());
  if (!peak_run.empty()) state.counters["peak_MiB"] = bench::peak_memory_once(peak_run);
}

void register_picture(const bench::Photo& photo, const Options& options, std::deque<Files>* files,
                      std::map<std::string, Files*>* by_name, bench::RatioReporter* reporter) {
  for (const NamedSettings& named : target_settings()) {
    if (!options.settings.empty() && !bench::contains(options.settings, named.name)) continue;
    files->emplace_back();
    Files* out = &files->back();
    const std::string prefix = "encode/" + photo.name + "/" + named.name;
    (*by_name)[prefix] = out;
    quilloran::EncoderSettings one_thread = named.settings;
    one_thread.threads = 1;
    quilloran::EncoderSettings many = named.settings;
    many.threads = options.threads;

    if (options.reference_all || bench::contains(options.reference, named.name)) {
      benchmark::internal::Benchmark* timed = benchmark::RegisterBenchmark(
          (prefix + "/reference").c_str(), time_reference, &photo,
          qln::encoder_settings_of(one_thread), options.reference_limit, out);
      if (options.reference_limit > 0) {
        timed->UseManualTime();
      } else {
        timed->UseRealTime();
      }
      timed->Unit(benchmark::kMillisecond)->MinTime(options.seconds);
    }
    const std::vector<std::string> peak_run =
        options.memory ? std::vector<std::string>{"--peak-run", named.name, "--threads",
                                                  std::to_string(options.threads), photo.path}
                       : std::vector<std::string>{};
    benchmark::RegisterBenchmark((prefix + "/fast_1T").c_str(), time_fast, &photo, one_thread,
                                 &out->one_thread, out, std::vector<std::string>{})
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->MinTime(options.seconds);
    benchmark::RegisterBenchmark((prefix + "/fast_NT").c_str(), time_fast, &photo, many,
                                 &out->many_threads, out, peak_run)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->MinTime(options.seconds);
    reporter->compare(prefix + "/fast_1T", prefix + "/reference", "ref_x");
    reporter->compare(prefix + "/fast_NT", prefix + "/reference", "ref_x");
  }
}

// The checks after the runs: every method that ran wrote the same bytes.
bool check_files(const std::map<std::string, Files*>& by_name, int many_threads) {
  bool ok = true;
  for (const auto& [name, files] : by_name) {
    if (files->failed) {
      std::printf("%s: an encode failed\n", name.c_str());
      ok = false;
      continue;
    }
    const std::vector<std::uint8_t>& fast =
        files->one_thread.empty() ? files->many_threads : files->one_thread;
    if (!files->many_threads.empty() && files->many_threads != fast) {
      std::printf("%s: MISMATCH: %d threads wrote other bytes than 1 thread\n", name.c_str(),
                  many_threads);
      ok = false;
    }
    if (!files->reference.empty() && !fast.empty() && files->reference != fast) {
      std::printf("%s: MISMATCH: the reference search wrote other bytes than the fast search\n",
                  name.c_str());
      ok = false;
    }
    if (files->reference_over_limit) {
      std::printf(
          "%s: the reference search passed its time limit: its bytes are not compared "
          "and its ref_x figures are lower bounds\n",
          name.c_str());
    }
  }
  return ok;
}

// The child of a peak-memory measurement: load, encode once, exit.
int peak_run(const Options& options) {
  bench::Photo photo;
  if (options.pictures.size() != 1 || !bench::load_photo(options.pictures[0], &photo)) return 1;
  for (const NamedSettings& named : target_settings()) {
    if (options.peak_run != named.name) continue;
    quilloran::EncoderSettings settings = named.settings;
    settings.threads = options.threads;
    return quilloran::encode(photo.grey, settings).ok() && bench::print_own_peak_memory() ? 0 : 1;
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
  std::printf(
      "Settings (fast_1T: fast search on 1 thread, fast_NT: on %d, reference: the "
      "reference search on 1):\n",
      many_threads);
  for (const NamedSettings& s : target_settings()) {
    if (options.settings.empty() || bench::contains(options.settings, s.name)) {
      std::printf("  %-10s %s\n", s.name, s.description);
    }
  }
  std::fflush(stdout);
  bool ok = true;
  std::deque<bench::Photo> photos;
  std::deque<Files> files;
  std::map<std::string, Files*> by_name;
  bench::RatioReporter reporter;
  for (const std::string& path : options.pictures) {
    photos.emplace_back();
    if (!bench::load_photo(path, &photos.back())) {
      photos.pop_back();
      ok = false;
      continue;
    }
    register_picture(photos.back(), options, &files, &by_name, &reporter);
  }
  if (!bench::run_benchmarks(options.harness_flags, &reporter)) return 1;
  ok = check_files(by_name, many_threads) && ok;
  if (!options.keep_dir.empty()) {
    for (const bench::Photo& photo : photos) {
      for (const NamedSettings& named : target_settings()) {
        const auto found = by_name.find("encode/" + photo.name + "/" + named.name);
        if (found == by_name.end()) continue;
        const Files& made = *found->second;
        const std::vector<std::uint8_t>& bytes =
            made.one_thread.empty() ? made.many_threads : made.one_thread;
        if (bytes.empty()) continue;
        const std::string path = options.keep_dir + "/" + photo.name + "." + named.name + ".qln";
        if (!bench::write_file(path, bytes)) {
          std::printf("cannot write %s\n", path.c_str());
          ok = false;
        }
      }
    }
  }
  return ok ? 0 : 1;
}
