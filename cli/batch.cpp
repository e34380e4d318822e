// Batches: the checks made before any work, and the files shared out among threads.
#include "batch.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <new>
#include <thread>

#include "commands.h"
#include "messages.h"
#include "progress_bar.h"

namespace qln::cli {

// Only the last part of the name counts: with directory "out" and extension ".qln",
// "a/photo.v2.png" gives "out/photo.v2.qln" and ".hidden" gives "out/.hidden.qln".
std::string batch_output(const std::string& directory, const std::string& name,
                         const std::string& extension) {
  const std::size_t slash = name.find_last_of('/');
  std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
  // A leading dot begins a hidden file's name, not an extension.
  const std::size_t dot = base.find_last_of('.');
  if (dot != std::string::npos && dot > 0) base.erase(dot);
  const bool separated = !directory.empty() && directory.back() == '/';
  return directory + (separated ? "" : "/") + base + extension;
}

bool batch_acceptable(const Batch& batch, const std::string& extension) {
  for (const std::string& input : batch.inputs) {
    if (input == kStandardStream) {
      fail_usage("standard input (-) cannot be one of the files written with -o");
      return false;
    }
  }
  struct stat status;
  if (stat(batch.directory.c_str(), &status) != 0) {
    fail("cannot write into", batch.directory, std::strerror(errno));
    return false;
  }
  if (!S_ISDIR(status.st_mode)) {
    fail("cannot write into", batch.directory, std::strerror(ENOTDIR));
    return false;
  }
  std::map<std::string, std::string> written;  // output -> the input it comes from
  for (const std::string& input : batch.inputs) {
    const std::string output = batch_output(batch.directory, input, extension);
    // emplace leaves an existing entry alone, so on a clash earlier still names the first input.
    // With ".qln", a/x.png and b/x.png both map to x.qln and are refused; so is one input given
    // twice.
    const auto [earlier, added] = written.emplace(output, input);
    if (!added) {
      fail_usage(earlier->second + " and " + input + " would both be written to " + output);
      return false;
    }
  }
  return true;
}

int batch_jobs(const Batch& batch) {
  int jobs = batch.jobs;
  // hardware_concurrency may return 0 when the core count is unknown, hence the floor of 1.
  if (jobs <= 0) jobs = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  // With 8 jobs and 3 files this gives 3; the outer max keeps the result at 1 even when there are
  // no inputs.
  return std::max(1, std::min(jobs, static_cast<int>(batch.inputs.size())));
}

// The calling thread and its helpers run the same loop, so `one` must bear being called from
// several threads at once. Outcomes are printed in the order files finish, not the order given.
int run_batch(const Batch& batch, const char* label, const char* failure,
              const std::function<BatchOutcome(std::size_t index)>& one) {
  const std::size_t count = batch.inputs.size();
  std::atomic<std::size_t> next{0};
  std::mutex printing;  // one outcome printed, and the bar moved, at a time
  std::size_t done = 0;
  bool failed = false;
  ProgressBar bar(label, true);

  auto work = [&] {
    // The atomic increment hands every index to exactly one thread; a thread stops at the first
    // number it draws past the end.
    for (std::size_t index = next++; index < count; index = next++) {
      BatchOutcome outcome;
      // An exception that escaped a helper thread would end the whole program, so it becomes this
      // file's failure and the other files go on.
      try {
        outcome = one(index);
      } catch (const std::bad_alloc&) {
        outcome = BatchOutcome();
        outcome.reason = "not enough memory";
      } catch (const std::exception& error) {
        outcome = BatchOutcome();
        outcome.reason = error.what();
      }
      // A thrown failure carries only a reason; the message's beginning and the input's name are
      // filled in here.
      if (!outcome.ok && outcome.what.empty()) {
        outcome.what = failure;
        outcome.path = batch.inputs[index];
      }
      // The lock is taken only after the file's work, so the work overlaps while done, failed, the
      // bar and the printed lines stay with one thread at a time.
      const std::lock_guard<std::mutex> lock(printing);
      bar.finish();
      if (!outcome.ok) {
        fail(outcome.what, outcome.path, outcome.reason);
        failed = true;
      } else if (!outcome.line.empty()) {
        std::fputs(outcome.line.c_str(), stdout);
        std::fflush(stdout);
      }
      std::fputs(outcome.notes.c_str(), stderr);
      ++done;
      bar.update(static_cast<double>(done) / static_cast<double>(count));
    }
  };

  const int jobs = batch_jobs(batch);
  std::vector<std::thread> helpers;
  // Counting starts at 1 because the calling thread is itself one of the jobs.
  for (int i = 1; i < jobs; ++i) helpers.emplace_back(work);
  work();
  // Once the helpers are joined, failed can be read without the lock, and nothing still uses the
  // locals that work captured by reference.
  for (std::thread& helper : helpers) helper.join();
  bar.finish();
  return failed ? kExitFailure : 0;
}

bool open_batch_output(OutputFile& output, const std::string& name,
                       const std::vector<FileIdentity>& inputs, BatchOutcome* outcome) {
  // The reason is written straight into the outcome; what and path change only on failure, when
  // path turns from the input to the output.
  if (output.open(name.c_str(), &outcome->reason, inputs)) return true;
  outcome->what = "cannot write";
  outcome->path = name;
  return false;
}

}  // namespace qln::cli
