// qln decode IN.qln OUT.png [--into BASE.png] [--iterations N] [--scale K | --reduce F]:
// decodes a compressed picture through the public API into a new grey
// picture of K times the file's size (1/F of it, rounded up), or into BASE.png as the program's
// Decompress command does, and saves it as a PNG, or as a PGM when OUT ends in .pgm;
// and qln decode IN.qln... -o DIR: several files into DIR as PNG pictures, several at once.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "batch.h"
#include "commands.h"
#include "io/file_handle.h"
#include "io/input_file.h"
#include "io/output_file.h"
#include "io/picture_file.h"
#include "io/png_image.h"
#include "messages.h"
#include "picture_views.h"
#include "progress_bar.h"
#include "progress_route.h"
#include "qln_input.h"
#include "quilloran/quilloran.h"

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

// The extension of the last part of a name, in lower case, without its dot;
// empty when there is none.
std::string extension_of(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  const std::size_t dot = path.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash) ||
      dot + 1 == path.size()) {
    return std::string();
  }
  std::string extension = path.substr(dot + 1);
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return extension;
}

// Picture formats qln does not write: a name ending in one of these would
// get PNG bytes its reader does not expect. Other names get a PNG.
bool names_other_picture(const std::string& extension) {
  static const char* const kOthers[] = {
      "jpg", "jpeg", "jpe", "jfif", "jif", "tif", "tiff", "webp", "ppm", "pnm", "pbm", "pam",
      "pfm", "gif", "bmp", "dib", "ico", "jp2", "j2k", "jpx", "jxl", "avif", "heic", "heif",
      "tga", "exr", "hdr", "psd", "xcf", "svg"};
  for (const char* other : kOthers) {
    if (extension == other) return true;
  }
  return false;
}

quilloran::DecodeOptions decoding_of(const DecodeOptions& options) {
  quilloran::DecodeOptions decoding;
  decoding.scale = options.scale;
  decoding.iterations = options.iterations;
  decoding.reduce = options.reduce;
  return decoding;
}

// A side of the picture decoded: the file's times the scale, divided by the
// reduction and rounded up.
int decoded_side(int side, const DecodeOptions& options) {
  return (side * options.scale + options.reduce - 1) / options.reduce;
}

// Decodes the file read into `picture`, as large as the file's size times
// the scale, or the base picture. False with the reason on failure.
bool decode_picture(const QlnInput& input, const quilloran::DecodeOptions& decoding,
                    PngImage& picture, const quilloran::Observer& observer,
                    std::string* reason) {
  // A base picture large enough keeps its rows in several blocks; the
  // decoder then works on a copy in one block, copied back once decoded.
  const PixelRows rows = picture.pixels();
  std::vector<std::uint8_t> one_block;
  quilloran::GreyTarget target;
  if (!target_of(rows, &target)) {
    const std::size_t width = static_cast<std::size_t>(rows.width);
    try {
      one_block.resize(width * static_cast<std::size_t>(rows.height));
    } catch (const std::bad_alloc&) {
      *reason = "not enough memory for the picture";
      return false;
    }
    for (int y = 0; y < rows.height; ++y) {
      std::copy(rows.rows[y], rows.rows[y] + width, one_block.data() + y * width);
    }
    target = quilloran::GreyTarget{one_block.data(), rows.width, rows.height,
                                   static_cast<std::ptrdiff_t>(width)};
  }
  const quilloran::Error error = quilloran::decode_into(input.bytes.data(), input.bytes.size(),
                                                        target, decoding, observer);
  if (error.status != quilloran::Status::kOk) {
    *reason = error.message;
    return false;
  }
  for (int y = 0; !one_block.empty() && y < rows.height; ++y) {
    const std::uint8_t* row = one_block.data() + static_cast<std::size_t>(y) * rows.width;
    std::copy(row, row + rows.width, rows.rows[y]);
  }
  return true;
}

// The picture a decode writes into: a new grey one of the decoded size, or
// the base picture (--into), whose file joins `inputs`. Null with the reason,
// and *from_base when it was the base that could not be read.
std::unique_ptr<PngImage> decode_target(const DecodeOptions& options, const QlnInput& input,
                                        std::vector<FileIdentity>* inputs, bool* from_base,
                                        std::string* reason) {
  *from_base = !options.base.empty();
  if (*from_base) return read_base(options.base, inputs, reason);
  // In one block, so that the decoder writes straight into it.
  std::unique_ptr<PngImage> picture = PngImage::create_grey(
      decoded_side(input.header.width, options), decoded_side(input.header.height, options),
      PngImage::RowStorage::kOneBlock);
  if (!picture) *reason = "not enough memory for the picture";
  return picture;
}

// One file of a batch: read, decoded and written whole as a PNG, or a failure.
BatchOutcome decode_one(const DecodeOptions& options, const std::string& input_name,
                        const std::string& output_name) {
  const quilloran::DecodeOptions decoding = decoding_of(options);
  BatchOutcome outcome;
  outcome.path = input_name;
  QlnInput input;
  const QlnRead read = read_qln_input(input_name, &input, &outcome.reason);
  if (read != QlnRead::kRead) {
    outcome.what = read_failure(read);
    return outcome;
  }
  std::vector<FileIdentity> inputs;
  if (input.identified) inputs.push_back(input.identity);
  bool from_base = false;
  std::unique_ptr<PngImage> picture =
      decode_target(options, input, &inputs, &from_base, &outcome.reason);
  if (!picture) {
    outcome.what = from_base ? "cannot read" : "cannot decode";
    if (from_base) outcome.path = options.base;
    return outcome;
  }
  OutputFile output;
  if (!open_batch_output(output, output_name, inputs, &outcome)) return outcome;
  if (!decode_picture(input, decoding, *picture, quilloran::Observer{}, &outcome.reason)) {
    outcome.what = "cannot decode";
    return outcome;
  }
  if (!picture->write_to(output, &outcome.reason)) {
    outcome.what = "cannot write";
    outcome.path = output_name;
    return outcome;
  }
  outcome.ok = true;
  if (!options.quiet) outcome.line = input_name + " -> " + output_name + "\n";
  return outcome;
}

}  // namespace

int run_decode(const DecodeOptions& options) {
  const std::string input_name = shown_input(options.input);
  const std::string output_name = shown_output(options.output);
  const bool to_standard_output = options.output == kStandardStream;
  // Options are judged before the file is read, as the library judges them.
  const quilloran::DecodeOptions decoding = decoding_of(options);
  const quilloran::Error refused = quilloran::check_decode_options(decoding);
  if (refused.status != quilloran::Status::kOk) {
    return fail("cannot decode", input_name, with_option_name(refused.message, refused.setting));
  }
  // The output's format follows from its name; one qln cannot write is refused at once.
  const std::string extension = to_standard_output ? std::string() : extension_of(options.output);
  const bool as_pgm = extension == "pgm";
  if (names_other_picture(extension)) {
    return fail("cannot write", output_name,
                "qln writes PNG pictures (PGM for a name ending in .pgm), not ." + extension);
  }

  ProgressRoute route;
  std::string reason;
  if (!route.set_up(to_standard_output, options.quiet, &reason)) {
    return fail("cannot write", output_name, reason);
  }
  // A line for every iteration already shows how far a decode has come
  // when the lines reach the terminal.
  ProgressBar bar("decoding", isatty(STDOUT_FILENO) == 0);

  QlnInput input;
  const QlnRead read = read_qln_input(options.input, &input, &reason);
  if (read != QlnRead::kRead) return fail(read_failure(read), input_name, reason);
  std::vector<FileIdentity> inputs;
  if (input.identified) inputs.push_back(input.identity);

  bool from_base = false;
  std::unique_ptr<PngImage> picture = decode_target(options, input, &inputs, &from_base, &reason);
  if (!picture) {
    return from_base ? fail("cannot read", shown_input(options.base), reason)
                     : fail("cannot decode", input_name, reason);
  }

  // The output is made sure of before decoding, so that the decoder's lines
  // never announce a picture that then cannot be written.
  OutputFile output;
  if (!route.open_output(output, options.output, inputs, &reason)) {
    return fail("cannot write", output_name, reason);
  }

  quilloran::Observer observer;
  observer.lines = print_line;
  observer.progress = bar.hook();
  const bool decoded = decode_picture(input, decoding, *picture, observer, &reason);
  bar.finish();
  if (!decoded) return fail("cannot decode", input_name, reason);
  std::fflush(stdout);
  const bool written =
      as_pgm ? write_pgm(picture->pixels(), output, &reason) : picture->write_to(output, &reason);
  if (!written) return fail("cannot write", output_name, reason);
  return 0;
}

int run_decode_batch(const DecodeOptions& options, const Batch& batch) {
  const quilloran::Error refused =
      quilloran::check_decode_options(decoding_of(options));
  if (refused.status != quilloran::Status::kOk) {
    return fail_usage(with_option_name(refused.message, refused.setting));
  }
  // Every file is decoded into its own copy of the base, read from its file each time.
  if (options.base == kStandardStream) {
    return fail_usage("--into - (standard input) cannot be given with -o");
  }
  if (!batch_acceptable(batch, ".png")) return kExitFailure;
  return run_batch(batch, "decoding", "cannot decode", [&](std::size_t index) {
    const std::string& input = batch.inputs[index];
    return decode_one(options, input, batch_output(batch.directory, input, ".png"));
  });
}

}  // namespace qln::cli
