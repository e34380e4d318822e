// qln encode IN.png OUT.qln [settings]: compresses a PNG picture, printing the
// encoder's progress and statistics lines.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "app/png_image.h"
#include "cli/commands.h"
#include "cli/messages.h"
#include "cli/progress_route.h"
#include "encoder/compress_image.h"
#include "encoder/settings_check.h"
#include "stream/file_handle.h"
#include "stream/input_file.h"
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

// The picture from a PNG file or standard input, and the identity of its file.
// A picture these settings cannot encode is refused from its header, before
// its pixels are read: *refused tells that from a file that cannot be read.
std::unique_ptr<PngImage> read_picture(const std::string& path, const EncoderSettings& settings,
                                       std::vector<FileIdentity>* inputs, std::string* reason,
                                       bool* refused) {
  FileHandle opened;
  std::FILE* file = stdin;
  if (path != kStandardStream) {
    opened = open_input_file(path.c_str(), reason);
    if (!opened) return nullptr;
    file = opened.get();
  }
  FileIdentity identity;
  if (identify_open_file(file, &identity)) inputs->push_back(identity);
  PngLimits limits;
  limits.refuse_size = [&settings](int width, int height) {
    return settings_problem(check_encoder_settings(settings, height, width), width, height);
  };
  PngFault fault = PngFault::kNone;
  std::unique_ptr<PngImage> image = PngImage::read_from(file, limits, reason, &fault);
  *refused = fault == PngFault::kTooLarge;
  return image;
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

  std::vector<FileIdentity> inputs;
  bool refused = false;
  const std::unique_ptr<PngImage> image =
      read_picture(options.input, options.settings, &inputs, &reason, &refused);
  if (!image) return fail(refused ? "cannot encode" : "cannot read", input_name, reason);

  // The output is made sure of before the long search starts.
  OutputFile output;
  if (to_standard_output) {
    output.use_stream(route.data_stream());
  } else if (!output.open(options.output.c_str(), &reason, inputs)) {
    return fail("cannot write", output_name, reason);
  }

  const WarningLog warnings;
  std::string write_reason;
  if (!compress_image(image->pixels(), output, output_name.c_str(), options.settings,
                      &write_reason)) {
    if (!write_reason.empty()) return fail("cannot write", output_name, write_reason);
    return fail("cannot encode", input_name, warnings.last_reason("the encoder failed"));
  }
  std::fflush(stdout);
  if (!options.quiet) warnings.print_as_warnings(input_name);
  return 0;
}

}  // namespace qln::cli
