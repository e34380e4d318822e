// qln decode IN.qln OUT.png [--into BASE.png] [--iterations N] [--scale K]:
// decodes a compressed picture into a new grey picture of the file's size, or
// into BASE.png as the program's Decompress command does, and saves it as a PNG.
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "app/png_image.h"
#include "cli/commands.h"
#include "cli/messages.h"
#include "cli/progress_bar.h"
#include "cli/progress_route.h"
#include "cli/qln_input.h"
#include "decoder/decompress_image.h"
#include "stream/file_handle.h"
#include "stream/input_file.h"
#include "stream/output_file.h"

namespace qln::cli {
namespace {

// BASE.png loaded as the program loads it; its file's identity joins `inputs`.
std::unique_ptr<PngImage> read_base(const std::string& path, std::vector<FileIdentity>* inputs,
                                    std::string* reason) {
  FileHandle opened;
  std::FILE* file = stdin;
  if (path != kStandardStream) {
    opened = open_input_file(path.c_str(), reason);
    if (!opened) return nullptr;
    file = opened.get();
  }
  FileIdentity identity;
  if (identify_open_file(file, &identity)) inputs->push_back(identity);
  return PngImage::read_from(file, reason);
}

// Why --scale cannot be had, or empty for the file's own size. Only that
// size is decoded so far; the larger grids are refused here, before anything
// is read or written.
std::string scale_refusal(int scale) {
  if (scale != 1 && scale != 2 && scale != 4 && scale != 8) return "--scale may be 1, 2, 4 or 8";
  if (scale != 1) {
    return "--scale " + std::to_string(scale) +
           " is not available yet: only --scale 1, the file's own size, is decoded";
  }
  return std::string();
}

}  // namespace

int run_decode(const DecodeOptions& options) {
  const std::string input_name = shown_input(options.input);
  const std::string output_name = shown_output(options.output);
  const bool to_standard_output = options.output == kStandardStream;
  if (options.iterations < kFewestIterations || options.iterations > kMostIterations) {
    return fail("cannot decode", input_name,
                "--iterations may be " + std::to_string(kFewestIterations) + " to " +
                    std::to_string(kMostIterations));
  }
  const std::string scale_problem = scale_refusal(options.scale);
  if (!scale_problem.empty()) return fail("cannot decode", input_name, scale_problem);

  ProgressRoute route;
  std::string reason;
  if (!route.set_up(to_standard_output, options.quiet, &reason)) {
    return fail("cannot write", output_name, reason);
  }
  // A line for every iteration already shows how far a decode has come
  // when the lines reach the terminal.
  ProgressBar bar("decoding", isatty(STDOUT_FILENO) == 0);

  QlnInput input;
  switch (read_qln_input(options.input, &input, &reason)) {
    case QlnRead::kCannotRead:
      return fail("cannot read", input_name, reason);
    case QlnRead::kNotQln:
      return fail("cannot decode", input_name, reason);
    case QlnRead::kRead:
      break;
  }
  std::vector<FileIdentity> inputs;
  if (input.identified) inputs.push_back(input.identity);

  std::unique_ptr<PngImage> picture;
  if (options.base.empty()) {
    picture = PngImage::create_gray(input.header.width, input.header.height);
    if (!picture) return fail("cannot decode", input_name, "not enough memory for the picture");
  } else {
    picture = read_base(options.base, &inputs, &reason);
    if (!picture) return fail("cannot read", shown_input(options.base), reason);
  }

  // The output is made sure of before decoding, so that the decoder's lines
  // never announce a picture that then cannot be written.
  OutputFile output;
  if (to_standard_output) {
    output.use_stream(route.data_stream());
  } else if (!output.open(options.output.c_str(), &reason, inputs)) {
    return fail("cannot write", output_name, reason);
  }

  {
    const WarningLog warnings;
    DecodeControls controls;
    controls.iterations = options.iterations;
    controls.progress = bar.hook();
    const bool decoded =
        decompress_buffer(picture->pixels(), input.bytes.data(), input.bytes.size(), controls);
    bar.finish();
    if (!decoded) {
      const std::string foreign = foreign_format(input.bytes);
      return fail("cannot decode", input_name,
                  foreign.empty() ? warnings.last_reason("the decoder failed") : foreign);
    }
  }
  std::fflush(stdout);
  if (!picture->write_to(output, &reason)) return fail("cannot write", output_name, reason);
  return 0;
}

}  // namespace qln::cli
