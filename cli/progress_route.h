// ProgressRoute: keeps the codec's progress and statistics lines off data written to standard output.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "io/output_file.h"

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

  // Opens the data's output: standard output as it was when it was set
  // aside for the data, else the file at `path` (see OutputFile::open).
  bool open_output(OutputFile& output, const std::string& path,
                   const std::vector<FileIdentity>& inputs, std::string* reason) const;

  // Where lines a person asked for (encode --report) go: standard output as
  // it was, even with `quiet`, or standard error when the data is there.
  std::FILE* results_stream() const;

 private:
  std::FILE* data_ = nullptr;
  std::FILE* results_ = nullptr;  // standard output kept aside from `quiet`
};

}  // namespace qln::cli
