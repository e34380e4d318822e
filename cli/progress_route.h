// ProgressRoute: keeps the codec's progress and statistics lines off data written to standard output.
#pragma once

#include <cstdio>
#include <string>

namespace qln::cli {

// The codec prints its progress and statistics lines on standard output.
// When the data itself goes there ("-" as the output), standard output is
// set aside for the data and the lines go to standard error instead; with
// `quiet` they go nowhere.
class ProgressRoute {
 public:
  ProgressRoute() = default;
  ~ProgressRoute();
  ProgressRoute(const ProgressRoute&) = delete;
  ProgressRoute& operator=(const ProgressRoute&) = delete;

  // Call before anything is printed. False with the system's reason when
  // the streams cannot be rearranged.
  bool set_up(bool data_on_standard_output, bool quiet, std::string* reason);

  // Standard output as it was, for the data; null unless set aside.
  std::FILE* data_stream() const { return data_; }

  // Where lines a person asked for (encode --report) go: standard output as
  // it was, even with `quiet`, or standard error when the data is there.
  std::FILE* results_stream() const;

 private:
  std::FILE* data_ = nullptr;
  std::FILE* results_ = nullptr;  // standard output kept aside from `quiet`
};

// While it lives, what the codec prints on standard output goes nowhere
// (a decode the user did not ask to see); standard output is back afterwards.
class SilencedOutput {
 public:
  SilencedOutput();
  ~SilencedOutput();
  SilencedOutput(const SilencedOutput&) = delete;
  SilencedOutput& operator=(const SilencedOutput&) = delete;

 private:
  int kept_ = -1;  // standard output as it was; -1 when it could not be set aside
};

}  // namespace qln::cli
