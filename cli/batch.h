// Batches: several inputs through one command, each written into one folder
// under its own name, several at once.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "io/output_file.h"

namespace qln::cli {

struct Batch {
  std::vector<std::string> inputs;  // in the order given
  std::string directory;            // -o: an existing folder
  int jobs = 0;                     // files worked on at once; 0: one per core
};

// One file's outcome: on failure, what failed ("cannot encode"), of which
// file, and why, printed as qln prints every failure; on success, the line
// that says what was written (nothing when empty) and lines for standard
// error (warnings), whole lines each.
struct BatchOutcome {
  bool ok = false;
  std::string what;
  std::string path;
  std::string reason;
  std::string line;
  std::string notes;
};

// Opens a batch file's output; false with the outcome saying why.
bool open_batch_output(OutputFile& output, const std::string& name,
                       const std::vector<FileIdentity>& inputs, BatchOutcome* outcome);

// Where input `name` is written in `directory`: its last part with the
// extension it has, if any, replaced by `extension` (".qln").
std::string batch_output(const std::string& directory, const std::string& name,
                         const std::string& extension);

// The checks made before any file is touched: no standard input, a folder
// that exists, no two inputs written to one output. Prints the refusal and
// returns false when one fails.
bool batch_acceptable(const Batch& batch, const std::string& extension);

// The number of files worked on at once: --jobs, or one per core, never
// more than there are files.
int batch_jobs(const Batch& batch);

// Runs `one` for every input (its index), `batch_jobs` at a time, printing
// each outcome as it comes; the exit status: 0 when every file succeeded,
// the failure status otherwise. `label` names the work on the progress bar;
// `failure` ("cannot encode") begins the message of a file whose work throws.
int run_batch(const Batch& batch, const char* label, const char* failure,
              const std::function<BatchOutcome(std::size_t index)>& one);

}  // namespace qln::cli
