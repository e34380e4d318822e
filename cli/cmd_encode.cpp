// qln encode IN.png OUT.qln [settings] [--report]: compresses a PNG picture
// through the public API, printing the encoder's progress and statistics
// lines, and on request the figures of the file written; and
// qln encode IN... -o DIR: several pictures into DIR, several at once.
#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "batch.h"
#include "commands.h"
#include "heap_warmup.h"
#include "io/output_file.h"
#include "io/png_image.h"
#include "messages.h"
#include "metrics_text.h"
#include "picture_input.h"
#include "picture_views.h"
#include "progress_bar.h"
#include "progress_route.h"
#include "quilloran/quilloran.h"

namespace qln::cli {
namespace {

// The file just written, decoded as the program decodes it and measured
// against the picture encoded: "Report: <size>, ratio, bits per pixel, PSNR, SSIM".
// False with the reason when it cannot be done.
bool report_line(const GreyImage& picture, const std::vector<std::uint8_t>& bytes, ProgressBar& bar,
                 std::string* line, std::string* reason) {
  bar.relabel("checking");
  quilloran::Observer decoding;
  decoding.progress = bar.hook(0.0, 0.5);
  const quilloran::DecodeResult decoded =
      quilloran::decode(bytes.data(), bytes.size(), quilloran::DecodeOptions{}, decoding);
  if (!decoded.ok()) {
    *reason = decoded.error.message;
    return false;
  }
  quilloran::Observer comparing;
  comparing.progress = bar.hook(0.5, 1.0);
  const quilloran::GreyView original{picture.data(), picture.width(), picture.height(),
                                     picture.width()};
  const quilloran::CompareResult compared =
      quilloran::compare(original, decoded.picture.view(), comparing);
  bar.finish();
  if (!compared.ok()) {
    *reason = compared.error.message;
    return false;
  }
  const quilloran::Comparison& metrics = compared.comparison;
  const double pixels = static_cast<double>(picture.width()) * picture.height();
  const double size = static_cast<double>(bytes.size());
  char text[160];
  std::snprintf(text, sizeof text,
                "Report: %zu bytes, ratio %.3f, %.4f bits per pixel, PSNR %s dB, SSIM %s\n",
                bytes.size(), pixels / size, 8.0 * size / pixels,
                psnr_text(metrics.psnr).c_str(), ssim_text(metrics).c_str());
  *line = text;
  return true;
}

// One target is enough to switch the mode on; encode_picture and limits_for both ask here, so the
// size check and the encoder used agree.
bool quality_mode(const EncodeOptions& options) {
  const quilloran::QualitySettings& quality = options.quality;
  return quality.target_size || quality.target_ratio || quality.target_psnr;
}

// A picture these settings cannot encode is refused from its header,
// before its pixels are read.
PngLimits limits_for(const EncodeOptions& options) {
  PngLimits limits;
  // An empty string accepts the size; anything else is the reason for refusing it. The lambda
  // holds options by reference, so the limits must not outlive them.
  limits.refuse_size = [&options](int width, int height) {
    // This refusal comes first and applies whatever the picture's size or mode.
    if (!options.format_refusal.empty()) return options.format_refusal;
    if (quality_mode(options)) {
      // The quality mode picks its own depths; only the format's sides bind it.
      if (width <= quilloran::kMaxPictureSide && height <= quilloran::kMaxPictureSide) {
        return std::string();
      }
      return "the picture is " + std::to_string(width) + " x " + std::to_string(height) +
             " pixels; each side may be at most " + std::to_string(quilloran::kMaxPictureSide);
    }
    const quilloran::SettingsCheckResult check =
        quilloran::check_encoder_settings(options.settings, width, height);
    // When the error names no setting, the suggested one is used, so that the message can still be
    // put in terms of a command-line option.
    const std::string& named =
        check.error.setting.empty() ? check.suggested_setting : check.error.setting;
    return with_option_name(check.error.message, named);
  };
  return limits;
}

// The heap made ready for a format-1 encoding of a width x height picture
// read from a file of file_bytes: about four bytes a pixel, what its planes,
// pool and tables fill past the picture at the default settings, a little
// less so that every page made ready is used (the peak memory of a 512 x 512
// or 1024 x 768 encode is what it was without them). Never more than 16
// bytes for each byte of the file, so that a file that claims a large
// picture and ends early costs no more than its size tells.
std::size_t encoder_heap_bytes(int width, int height, std::uint64_t file_bytes) {
  constexpr std::uint64_t kBytesPerPixel = 4;
  constexpr std::uint64_t kBytesPerFileByte = 16;
  const std::uint64_t pixels =
      static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
  return static_cast<std::size_t>(
      std::min(kBytesPerPixel * pixels, kBytesPerFileByte * file_bytes));
}

// The size of the named file; 0 for standard input or when the system cannot tell.
std::uint64_t file_bytes(const std::string& path) {
  struct stat status {};
  if (path == kStandardStream || stat(path.c_str(), &status) != 0 || status.st_size <= 0) return 0;
  return static_cast<std::uint64_t>(status.st_size);
}

// The picture encoded with the settings, or in the quality mode, on
// `threads` search threads (0: one per core).
quilloran::EncodeResult encode_picture(const GreyImage& picture, const EncodeOptions& options,
                                       int threads, const quilloran::Observer& observer) {
  const quilloran::GreyView view{picture.data(), picture.width(), picture.height(),
                                 picture.width()};
  quilloran::EncodeResult encoded;
  if (quality_mode(options)) {
    quilloran::QualitySettings quality = options.quality;
    quality.threads = threads;
    quality.format = options.settings.format;
    quality.effort = options.settings.effort;
    quilloran::QualityResult chosen = quilloran::encode_quality(view, quality, observer);
    encoded.data = std::move(chosen.data);
    encoded.error = std::move(chosen.error);
    const std::string& setting = encoded.error.setting;
    if (!setting.empty() && encoded.error.message.compare(0, setting.size(), setting) == 0) {
      encoded.error.message.replace(0, setting.size(), option_of(setting));
    }
  } else {
    quilloran::EncoderSettings settings = options.settings;
    settings.threads = threads;
    encoded = quilloran::encode(view, settings, observer);
  }
  return encoded;
}

// One picture of a batch: read, encoded and written whole, or a failure.
BatchOutcome encode_one(const EncodeOptions& options, const std::string& input,
                        const std::string& output_name, int threads) {
  BatchOutcome outcome;
  outcome.path = input;
  std::vector<FileIdentity> inputs;
  GreyImage picture;
  PngFault fault = PngFault::kNone;
  if (!read_grey_input(input, options.reading, limits_for(options), &picture, &inputs,
                       &outcome.reason, &fault)) {
    outcome.what = fault == PngFault::kTooLarge ? "cannot encode" : "cannot read";
    return outcome;
  }
  OutputFile output;
  if (!open_batch_output(output, output_name, inputs, &outcome)) return outcome;
  const quilloran::EncodeResult encoded =
      encode_picture(picture, options, threads, quilloran::Observer{});
  if (!encoded.ok()) {
    output.discard();
    outcome.what = "cannot encode";
    outcome.reason = encoded.error.message;
    return outcome;
  }
  output.write(encoded.data.data(), encoded.data.size());
  if (!output.commit(&outcome.reason)) {
    outcome.what = "cannot write";
    outcome.path = output_name;
    return outcome;
  }
  outcome.ok = true;
  if (!options.quiet) {
    outcome.line = input + " -> " + output_name + " (" + std::to_string(encoded.data.size()) +
                   " bytes)\n";
    for (const std::string& warning : encoded.warnings) {
      outcome.notes += "qln: warning for " + input + ": " + warning + "\n";
    }
  }
  if (options.report) {
    ProgressBar hidden("checking", false);
    std::string report;
    std::string reason;
    if (!report_line(picture, encoded.data, hidden, &report, &reason)) {
      outcome.ok = false;
      outcome.what = "cannot check";
      outcome.path = output_name;
      outcome.reason = reason;
      return outcome;
    }
    outcome.line += output_name + ": " + report;
  }
  return outcome;
}

}  // namespace

int run_encode(const EncodeOptions& options) {
  const std::string input_name = shown_input(options.input);
  const std::string output_name = shown_output(options.output);
  const bool to_standard_output = options.output == kStandardStream;
  ProgressRoute route;
  std::string reason;
  if (!route.set_up(to_standard_output, options.quiet, &reason)) {
    return fail("cannot write", output_name, reason);
  }
  ProgressBar bar("encoding", true);

  std::vector<FileIdentity> inputs;
  GreyImage picture;
  // While this thread reads the picture, another makes the encoder's pages
  // ready (heap_warmup.h); format 1's encoder only, whose needs are known.
  HeapWarmup warmup;
  PngLimits limits = limits_for(options);
  if (!quality_mode(options) && options.settings.format == 1) {
    limits.refuse_size = [&warmup, file = file_bytes(options.input),
                          judge = std::move(limits.refuse_size)](int width, int height) {
      std::string problem = judge(width, height);
      if (problem.empty()) warmup.start(encoder_heap_bytes(width, height, file));
      return problem;
    };
  }
  PngFault fault = PngFault::kNone;
  const bool read =
      read_grey_input(options.input, options.reading, limits, &picture, &inputs, &reason, &fault);
  warmup.finish();
  if (!read) {
    return fail(fault == PngFault::kTooLarge ? "cannot encode" : "cannot read", input_name,
                reason);
  }

  // The output is made sure of before the long search starts.
  OutputFile output;
  if (!route.open_output(output, options.output, inputs, &reason)) {
    return fail("cannot write", output_name, reason);
  }

  quilloran::Observer observer;
  observer.lines = print_line;
  observer.progress = bar.hook();
  const quilloran::EncodeResult encoded =
      encode_picture(picture, options, options.settings.threads, observer);
  bar.finish();
  if (!encoded.ok()) {
    output.discard();
    return fail("cannot encode", input_name, encoded.error.message);
  }
  output.write(encoded.data.data(), encoded.data.size());
  if (!output.commit(&reason)) return fail("cannot write", output_name, reason);
  const int byte_count = static_cast<int>(encoded.data.size());
  std::printf(kStatisticsFormat,
              static_cast<double>(picture.width()) * picture.height() / byte_count, byte_count,
              output_name.c_str());
  std::fflush(stdout);
  if (!options.quiet) {
    for (const std::string& warning : encoded.warnings) {
      std::fprintf(stderr, "qln: warning for %s: %s\n", input_name.c_str(), warning.c_str());
    }
  }
  if (options.report) {
    std::string report;
    if (!report_line(picture, encoded.data, bar, &report, &reason)) {
      return fail("cannot check", output_name, reason);
    }
    std::fputs(report.c_str(), route.results_stream());
    std::fflush(route.results_stream());
  }
  return 0;
}

// Settings are not judged up front: limits_for checks them against each picture's own size, so one
// file can be refused while the others are encoded. With a single file, or one job, the thread
// setting is kept as given.
int run_encode_batch(const EncodeOptions& options, const Batch& batch) {
  if (!batch_acceptable(batch, ".qln")) return kExitFailure;
  // Files encoded at once share the cores: each searches on one thread.
  const int threads = batch_jobs(batch) > 1 ? 1 : options.settings.threads;
  // Capturing by reference is enough, because run_batch joins its threads before it returns.
  return run_batch(batch, "encoding", "cannot encode", [&](std::size_t index) {
    const std::string& input = batch.inputs[index];
    return encode_one(options, input, batch_output(batch.directory, input, ".qln"), threads);
  });
}

}  // namespace qln::cli
