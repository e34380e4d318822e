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
//     --reference-limit S  end a reference timing after S seconds and print
//                        "> S" (default 0: no limit)
//     --threads N        threads of the many-thread run (default 0: every core)
//     --no-memory        skip the peak-memory runs (each is one more fast
//                        encode in a fresh process of this program)
//     --keep DIR         write each file as DIR/PICTURE.SETTING.qln (for
//                        bench_decode)
// Exit status 1 when a picture cannot be read or encoded or two methods
// write different bytes.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "encoder/encode_stream.h"
#include "encoder/encoder_settings.h"

namespace {

// Walks a table of named settings for each picture: the fast search on one thread, then on many,
// then the reference search if asked for, comparing the bytes each leaves. A reference run with a
// limit is forked, because a child process can be killed in mid-search, and it reports back
// through a pipe. Peak memory comes from starting this program again with an internal option that
// makes it encode once and exit. Failures and mismatches let the remaining rows run and are
// gathered into the exit status.
struct NamedSettings {
  const char* name;
  const char* description;
  qln::EncoderSettings settings;
};

// Builds the table afresh on each call, in the order the rows are printed. The names are also what
// --settings, --reference and --peak-run are matched against and part of the kept files' names, so
// renaming an entry changes all of these.
std::vector<NamedSettings> target_settings() {
  std::vector<NamedSettings> list;
  const qln::EncoderSettings defaults;
  list.push_back({"default", "the default settings", defaults});
  qln::EncoderSettings dense = defaults;
  dense.max_depth = 7;
  dense.domain_step = 4;
  dense.step_type = 0;
  dense.subclass_search = 1;
  dense.fullclass_search = 1;
  list.push_back({"dense", "max depth 7, domain step 4, step type 0, subclass and full class",
                  dense});
  qln::EncoderSettings one = defaults;
  one.subclass_search = 1;
  list.push_back({"subclass", "subclass search alone", one});
  // `one` is reused, so it goes back to the defaults before each change; otherwise the subclass
  // search would stay on in the full class entry and neither would be measured alone.
  one = defaults;
  one.fullclass_search = 1;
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
    // Types count from 1 and the arrays from 0: type 2 takes index 1, "type2".
    list.push_back({type_names[type - 1], type_descriptions[type - 1], one});
  }
  return list;
}

struct Options {
  std::vector<std::string> settings;   // empty: all
  std::vector<std::string> reference;  // settings with a reference run
  // When true, the list above is not consulted; when false with an empty list, no setting gets a
  // reference run.
  bool reference_all = true;
  double seconds = 1.0;
  double reference_limit = 0.0;  // seconds; 0: none
  // Handed to the encoder as given, 0 included; main works out a separate count for the printed
  // text.
  int threads = 0;
  bool memory = true;
  std::string keep_dir;  // where the files are written, when not empty
  // Not being empty is what sends main to peak_run instead of the table.
  std::string peak_run;  // internal: one fast encode at this setting, for its peak memory
  std::vector<std::string> pictures;
};

void usage() {
  std::fputs("usage: bench_encode [--settings LIST] [--reference LIST|all|none] [--seconds S]\n"
             "                    [--reference-limit S] [--threads N] [--no-memory] [--keep DIR]\n"
             "                    PICTURE.png...\n"
             "settings:",
             stderr);
  for (const NamedSettings& s : target_settings()) std::fprintf(stderr, " %s", s.name);
  std::fputc('\n', stderr);
}

// Fails on an unknown setting in --settings, on an unknown option and when no picture is named;
// main then prints the usage and exits with 2.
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
      // "all" gives true and an empty list, "none" gives false and an empty list, and anything
      // else gives false and the names listed.
      options->reference_all = value == "all";
      options->reference = value == "none" || value == "all" ? std::vector<std::string>{}
                                                             : bench::split_list(value);
    } else if (bench::option_value(argc, argv, &i, "--seconds", &value)) {
      options->seconds = std::atof(value.c_str());
    } else if (bench::option_value(argc, argv, &i, "--reference-limit", &value)) {
      options->reference_limit = std::atof(value.c_str());
    } else if (bench::option_value(argc, argv, &i, "--threads", &value)) {
      options->threads = std::atoi(value.c_str());
    } else if (bench::option_value(argc, argv, &i, "--peak-run", &value)) {
      options->peak_run = value;
    } else if (bench::option_value(argc, argv, &i, "--keep", &value)) {
      options->keep_dir = value;
    } else if (std::string(argv[i]) == "--no-memory") {
      options->memory = false;
    } else if (argv[i][0] == '-') {
      // Comes after the known options, so whatever still starts with a dash is refused. A picture
      // whose name starts with one has to be given with a directory, as ./-a.png.
      return false;
    } else {
      options->pictures.push_back(argv[i]);
    }
  }
  return !options->pictures.empty();
}

bool encode(const qln::PixelRows& picture, const qln::EncoderSettings& settings,
            qln::SearchMethod method, std::vector<std::uint8_t>* bytes) {
  // The guard lives until the return, so it spans the whole encode and is gone before the caller
  // prints its row.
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

// A timeout is kept apart from a failure because it is an expected result: the row is still
// printed, with the limit in place of the time, and the exit status is not affected.
enum class Outcome { kDone, kFailed, kTimedOut };

// What the child of a bounded timing sends back before the file's bytes.
struct ChildReport {
  // Sent as raw memory, which works because the reader is the same program on the same machine.
  // The fields must stay plain values: a pointer or a string would mean nothing in the parent.
  int ok;
  int runs;
  double median;
  double best;
  // Length of the file that follows, by which the parent tells a whole message from one cut short.
  std::uint64_t size;
};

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

// Reads everything the child writes until it closes the pipe, or gives up
// at `deadline` (steady-clock seconds).
bool read_until(int fd, double deadline, std::vector<char>* message) {
  char buffer[65536];
  for (;;) {
    // Worked out again on each pass, so data arriving in small pieces cannot stretch the total
    // beyond the deadline.
    const double left = deadline - bench::now_seconds(bench::Clock::kWall);
    if (left <= 0) return false;
    pollfd poll_fd{fd, POLLIN, 0};
    // The added millisecond makes up for the cut to whole ones: with 0.4 ms left the wait is 1 ms,
    // not 0, which would make the poll return at once.
    const int ready = poll(&poll_fd, 1, static_cast<int>(left * 1000.0) + 1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const ssize_t got = read(fd, buffer, sizeof buffer);
    // End of file comes only when every copy of the write end is closed, the caller's own
    // included.
    if (got == 0) return true;
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    message->insert(message->end(), buffer, buffer + got);
  }
}

// Times the reference search in a child process, ended once `limit`
// seconds have passed; the child sends back its timings and its file.
Outcome time_reference_bounded(const qln::PixelRows& picture, const qln::EncoderSettings& settings,
                               double seconds, double limit, std::vector<std::uint8_t>* bytes,
                               bench::TimingSummary* summary);

// The parent reads the pipe to its end before it waits for the child. The other order could hang:
// a child whose file does not fit in the pipe blocks in write and never exits.
Outcome time_reference_bounded(const qln::PixelRows& picture, const qln::EncoderSettings& settings,
                               double seconds, double limit, std::vector<std::uint8_t>* bytes,
                               bench::TimingSummary* summary) {
  int fds[2];
  if (pipe(fds) != 0) return Outcome::kFailed;
  // Fork copies text still waiting in the stdio buffers, so it is written out first, lest the
  // child print it a second time.
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t child = fork();
  if (child < 0) {
    close(fds[0]);
    close(fds[1]);
    return Outcome::kFailed;
  }
  if (child == 0) {
    // With its own read end closed, the child's writes fail once the parent has stopped reading,
    // instead of blocking on a full pipe.
    close(fds[0]);
    std::vector<std::uint8_t> file;
    bench::TimingSummary timing{};
    const bool ok =
        time_encode(picture, settings, qln::SearchMethod::kReference, seconds, &file, &timing);
    // Sent even when the encode failed, with ok at 0, so the parent gets an answer either way.
    const ChildReport report{ok ? 1 : 0, timing.runs, timing.median, timing.best, file.size()};
    const bool sent = write_all(fds[1], &report, sizeof report) &&
                      write_all(fds[1], file.data(), file.size());
    // _exit leaves out the exit handlers and the stdio flush, which belong to the parent's copy of
    // the program.
    _exit(sent ? 0 : 1);
  }
  // Must come before the reading: while the parent holds a write end, the read never sees the end
  // of the file.
  close(fds[1]);
  std::vector<char> message;
  // The limit covers the child's whole life, all its runs and the sending of the file, not a
  // single run.
  const bool finished =
      read_until(fds[0], bench::now_seconds(bench::Clock::kWall) + limit, &message);
  close(fds[0]);
  // Killed before the wait, which would otherwise last as long as the search does. The wait itself
  // is needed on both paths, to clear the ended child from the process table.
  if (!finished) kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  if (!finished) return Outcome::kTimedOut;
  ChildReport report{};
  if (message.size() < sizeof report) return Outcome::kFailed;
  std::memcpy(&report, message.data(), sizeof report);
  // The lengths must agree exactly: with a report of 32 bytes and a file of 40000, the message has
  // to be 40032 bytes long.
  if (report.ok == 0 || message.size() != sizeof report + report.size) return Outcome::kFailed;
  bytes->assign(message.begin() + sizeof report, message.end());
  *summary = bench::TimingSummary{report.runs, report.median, report.best};
  return Outcome::kDone;
}

void print_time(const bench::TimingSummary& summary) {
  std::printf(" %11.2f", summary.median);
}

// Prints one row for each chosen setting. A failed encode ends only its own row, and the result is
// false if any row failed, differed or could not be kept.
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
    // This copy also serves the reference search, so the ref/1T column compares two searches on
    // the same number of threads.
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
    // Starts as done so that a setting without a reference run passes the failure check below.
    Outcome reference_outcome = Outcome::kDone;
    if (with_reference) {
      if (options.reference_limit > 0) {
        reference_outcome = time_reference_bounded(photo.view, one_thread, options.seconds,
                                                    options.reference_limit, &reference_bytes,
                                                    &reference);
      } else if (!time_encode(photo.view, one_thread, qln::SearchMethod::kReference,
                              options.seconds, &reference_bytes, &reference)) {
        reference_outcome = Outcome::kFailed;
      }
    }
    if (reference_outcome == Outcome::kFailed) {
      std::printf("%-10s reference encoding failed\n", named.name);
      ok = false;
      continue;
    }
    const bool timed_out = reference_outcome == Outcome::kTimedOut;
    // The arguments are read back by parse_options in the new process, so the option names here
    // and there must agree. The thread option goes along unchanged, so the child encodes as the
    // many-thread run did.
    const double peak =
        options.memory ? bench::peak_memory_of_run({"--peak-run", named.name, "--threads",
                                                    std::to_string(options.threads), photo.path})
                       : 0.0;

    // Counts a pixel as one byte, so the ratio is that of 8-bit grey: 512 x 512 pixels in 32768
    // bytes give 8.00.
    const double pixels = static_cast<double>(photo.view.width) * photo.view.height;
    std::printf("%-10s %8zu %7.2f", named.name, fast_bytes.size(),
                pixels / static_cast<double>(fast_bytes.size()));
    print_time(fast);
    print_time(fast_many);
    if (with_reference && timed_out) {
      // The medians are in milliseconds and the limit in seconds. With a limit of 30 and a fast
      // median of 200 ms, the cells read ">30000" and ">150.0x".
      const double limit_ms = options.reference_limit * 1000.0;
      char time[32];
      char ratio[32];
      char ratio_many[32];
      std::snprintf(time, sizeof time, ">%.0f", limit_ms);
      std::snprintf(ratio, sizeof ratio, ">%.1fx", limit_ms / fast.median);
      std::snprintf(ratio_many, sizeof ratio_many, ">%.1fx", limit_ms / fast_many.median);
      std::printf(" %11s %9s %9s", time, ratio, ratio_many);
    } else if (with_reference) {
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
    // A child that was killed sent no run count, so 0 is printed for it.
    std::printf("  %d/%d/%d\n", fast.runs, fast_many.runs,
                with_reference && !timed_out ? reference.runs : 0);
    // The times compare like with like only if the searches did the same job, so differing bytes
    // count as a failure even though the row is already printed.
    if (many_bytes != fast_bytes) {
      std::printf("  MISMATCH: %d threads wrote other bytes than 1 thread\n", many_threads);
      ok = false;
    }
    // After a timeout the reference bytes are empty and would look like a mismatch, hence the
    // extra condition.
    if (with_reference && !timed_out && reference_bytes != fast_bytes) {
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
    // Shows each row as soon as it is ready, even when the output goes to a file or a pipe and is
    // buffered in large blocks.
    std::fflush(stdout);
  }
  return ok;
}

// The child of a peak-memory measurement: load, encode once, exit.
int peak_run(const Options& options) {
  bench::Photo photo;
  // Exactly one picture, since the memory figure is for a single encode.
  if (options.pictures.size() != 1 || !bench::load_photo(options.pictures[0], &photo)) return 1;
  for (const NamedSettings& named : target_settings()) {
    if (options.peak_run != named.name) continue;
    qln::EncoderSettings settings = named.settings;
    settings.threads = options.threads;
    std::vector<std::uint8_t> bytes;
    return encode(photo.view, settings, qln::SearchMethod::kFast, &bytes) ? 0 : 1;
  }
  // Reached when no setting has the name given; the caller sees a failed exit.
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
  // Used for the heading and the mismatch message. hardware_concurrency may return 0 when the
  // count is not known, and 1 is then printed.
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
    // run_picture stands on the left so that it runs even after an earlier failure; with `ok`
    // first, the && would skip the remaining pictures.
    ok = run_picture(photo, options, many_threads) && ok;
  }
  return ok ? 0 : 1;
}
