// qln encode IN.png OUT.qln [settings] [--report]: compresses a PNG picture,
// printing the encoder's progress and statistics lines, and on request the
// figures of the file written.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "app/png_image.h"
#include "cli/commands.h"
#include "cli/messages.h"
#include "cli/metrics_text.h"
#include "cli/picture_input.h"
#include "cli/progress_bar.h"
#include "cli/progress_route.h"
#include "decoder/decompress_image.h"
#include "encoder/compress_image.h"
#include "encoder/settings_check.h"
#include "metrics/picture_metrics.h"
#include "stream/output_file.h"

namespace qln::cli {
namespace {

// "max_depth" is set with --max-depth.
std::string option_of(const std::string& setting) {
  std::string option = "--" + setting;
  for (char& c : option) {
    if (c == '_') c = '-';
  }
  return option;
}

// Why these settings cannot encode this picture, naming the option to change.
std::string settings_problem(const SettingsCheck& check, int width, int height) {
  const std::string size = std::to_string(width) + " x " + std::to_string(height);
  switch (check.fault) {
    case SettingsFault::kNone:
      return std::string();
    case SettingsFault::kSetting:
      return option_of(check.setting) + " may be " + check.allowed;
    case SettingsFault::kPictureTooLarge:
      return "the picture is " + size + " pixels; each side may be at most 4095";
    case SettingsFault::kPictureTooSmall:
      break;
  }
  std::string text = "the picture is " + size + " pixels; with these settings its smaller side " +
                     "must be at least " + std::to_string(check.smallest_side);
  if (!check.setting.empty()) {
    text += " (or " + option_of(check.setting) + " may be " + check.allowed + " for this picture)";
  }
  return text;
}

// The file just written, decoded as the program decodes it and measured
// against the picture encoded: "Report: <size>, ratio, bits per pixel, PSNR, SSIM".
// False with the reason when it cannot be done.
bool report_line(const GrayPicture& picture, const std::vector<std::uint8_t>& bytes,
                 ProgressBar& bar, std::string* line, std::string* reason) {
  GrayPicture decoded;
  if (!decoded.reset(picture.width(), picture.height())) {
    *reason = "no memory for the decoded picture";
    return false;
  }
  bar.relabel("checking");
  {
    const SilencedOutput silenced;
    const WarningLog warnings;
    DecodeControls controls;
    controls.progress = bar.hook(0.0, 0.5);
    if (!decompress_buffer(decoded.pixels(), bytes.data(), bytes.size(), controls)) {
      *reason = warnings.last_reason("the decoder failed");
      return false;
    }
  }
  PictureMetrics metrics;
  const GrayView original{picture.data(), picture.width(), picture.height(), picture.width()};
  const GrayView result{decoded.data(), decoded.width(), decoded.height(), decoded.width()};
  const MetricsResult measured = compare_pictures(original, result, &metrics, bar.hook(0.5, 1.0));
  bar.finish();
  if (measured != MetricsResult::kDone) {
    *reason = metrics_refusal(measured, picture.width(), picture.height(), decoded.width(),
                              decoded.height());
    return false;
  }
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
  GrayPicture picture;
  // A picture these settings cannot encode is refused from its header,
  // before its pixels are read.
  PngLimits limits;
  limits.refuse_size = [&options](int width, int height) {
    return settings_problem(check_encoder_settings(options.settings, height, width), width,
                            height);
  };
  PngFault fault = PngFault::kNone;
  if (!read_gray_input(options.input, options.reading, limits, &picture, &inputs, &reason,
                       &fault)) {
    return fail(fault == PngFault::kTooLarge ? "cannot encode" : "cannot read", input_name,
                reason);
  }

  // The output is made sure of before the long search starts.
  OutputFile output;
  if (to_standard_output) {
    output.use_stream(route.data_stream());
  } else if (!output.open(options.output.c_str(), &reason, inputs)) {
    return fail("cannot write", output_name, reason);
  }

  const WarningLog warnings;
  std::string write_reason;
  std::vector<std::uint8_t> written;
  EncodeObserver observer;
  observer.progress = bar.hook();
  if (options.report) observer.written = &written;
  const bool encoded = compress_image(picture.pixels(), output, output_name.c_str(),
                                      options.settings, &write_reason, observer);
  bar.finish();
  if (!encoded) {
    if (!write_reason.empty()) return fail("cannot write", output_name, write_reason);
    return fail("cannot encode", input_name, warnings.last_reason("the encoder failed"));
  }
  std::fflush(stdout);
  // Shown before the report's decode, which starts a log of its own.
  if (!options.quiet) warnings.print_as_warnings(input_name);
  if (options.report) {
    std::string report;
    if (!report_line(picture, written, bar, &report, &reason)) {
      return fail("cannot check", output_name, reason);
    }
    std::fputs(report.c_str(), route.results_stream());
    std::fflush(route.results_stream());
  }
  return 0;
}

}  // namespace qln::cli
