// The public API: encode, decode, header reading and comparison in memory, with the codec's texts taken off standard output.
#include "quilloran/quilloran.h"

#include <cmath>
#include <cstdio>
#include <functional>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "decoder/decompress_image.h"
#include "decoder/reduced_decode.h"
#include "encoder/encode_stream.h"
#include "encoder/format2/encode_stream2.h"
#include "encoder/quality/quality_search.h"
#include "library/chosen_text.h"
#include "encoder/settings_check.h"
#include "library/reasons.h"
#include "library/settings_conversion.h"
#include "metrics/picture_metrics.h"
#include "stream/host_output.h"
#include "stream/stream2_format.h"
#include "stream/stream_format.h"
#include "view/pixel_rows.h"

namespace quilloran {
namespace {

// Kept as a literal so that guarded() can pick it up inside a catch block without allocating
// anything.
constexpr const char* kNoMemoryReason = "not enough memory";

// The setting stays empty for errors that no setting caused; both strings are taken by value and
// moved into the Error.
Error error_of(Status status, std::string message, std::string setting = std::string()) {
  return Error{status, std::move(message), std::move(setting)};
}

// The public status of a core status code.
Status public_status(qln::StatusCode code) {
  // There is no default label, so a compiler that warns about unhandled enumerators can point here
  // when the core gains a code. A value outside the list ends as kFailed.
  switch (code) {
    case qln::StatusCode::kOk: return Status::kOk;
    case qln::StatusCode::kInvalidSetting: return Status::kInvalidSetting;
    // Too large, too small and two sizes that differ all become kPictureSize; only the message
    // still tells them apart.
    case qln::StatusCode::kPictureTooLarge:
    case qln::StatusCode::kPictureTooSmall:
    case qln::StatusCode::kSizesDiffer: return Status::kPictureSize;
    case qln::StatusCode::kNoPixels: return Status::kInvalidArgument;
    case qln::StatusCode::kInvalidStream: return Status::kInvalidStream;
    case qln::StatusCode::kTargetNotMet: return Status::kTargetNotMet;
    case qln::StatusCode::kNoMemory: return Status::kNoMemory;
    // Both codes leave the switch and share the return below it: a maximum depth past the picture
    // has no public status of its own.
    case qln::StatusCode::kFailed:
    case qln::StatusCode::kMaxDepthPastPicture: break;
  }
  return Status::kFailed;
}

// Settings are named here as the API names them.
std::string own_name(const std::string& setting) { return setting; }

// The limit is declared once for the API and once for the codec. format2_size_problem() tests and
// prints the public one, so the build stops if the two drift apart.
static_assert(kMaxPictureSide == qln::kMaxPictureSide, "the public limit is the format's");

// Why no picture has this size, or empty.
std::string size_problem(int width, int height) {
  if (width >= 1 && height >= 1) return std::string();
  return "the picture is " + std::to_string(width) + " x " + std::to_string(height) +
         " pixels; it needs at least one each way";
}

// Why a picture of this size and stride cannot be read, or empty.
std::string layout_problem(const void* pixels, int width, int height, std::ptrdiff_t stride) {
  // The pointer is tested first, then the size, then the stride: the stride test relies on a width
  // of at least 1.
  if (pixels == nullptr) return "the picture has no pixels";
  const std::string size = size_problem(width, height);
  if (!size.empty()) return size;
  // Rows must not overlap, so the stride is at least the width; equal means rows without padding.
  // As the width is 1 or more here, zero and negative strides are refused by the same test.
  if (stride < width) {
    return "the row stride " + std::to_string(stride) + " is below the width " +
           std::to_string(width);
  }
  return std::string();
}

// One pointer per row, as the codec reads pictures.
std::vector<std::uint8_t*> row_pointers(std::uint8_t* pixels, int height, std::ptrdiff_t stride) {
  // The height must already be known to be positive, since a negative one would turn into a huge
  // size_t. The vector owns just the pointers: it has to outlive the PixelRows built on its
  // data(), and the pixels have to outlive both.
  std::vector<std::uint8_t*> rows(static_cast<std::size_t>(height));
  // The stride is a ptrdiff_t, so y * stride is computed in that type and not in int. Row 3 at a
  // stride of 100 starts at byte 300.
  for (int y = 0; y < height; ++y) rows[static_cast<std::size_t>(y)] = pixels + y * stride;
  return rows;
}

// The codec's output while one call runs: progress lines to the caller's
// hook, if any, and warnings kept as statuses, worded as the call's.
class CallOutput {
 public:
  // The warning hook holds this object's address, so the object must stay where it was built for
  // as long as the codec may call the hook. The callers declare it as a local outside the block
  // that installs host().
  CallOutput(const Observer& observer, qln::CodecCall call) : call_(call) {
    host_.progress = observer.lines;
    host_.warning = [this](const qln::Status& status) { warnings_.push_back(status); };
  }

  const qln::HostOutput* host() const { return &host_; }

  // The reasons of the first `count` warnings.
  std::vector<std::string> reasons(std::size_t count) const {
    // Statuses are turned into words here and not when they arrive. A count above the number of
    // warnings is cut to what there is.
    std::vector<std::string> reasons;
    for (std::size_t i = 0; i < count && i < warnings_.size(); ++i) {
      reasons.push_back(qln::warning_reason(warnings_[i], call_));
    }
    return reasons;
  }
  // Lets encode_checked() ask for all reasons but the last, which it reports as the error.
  std::size_t count() const { return warnings_.size(); }

  // The error for a failed call: the last warning's reason, or `otherwise`.
  Error failure(Status status, const char* otherwise) const {
    // With no warning to quote, the caller's status and fixed text are all that is left to report.
    if (warnings_.empty()) return error_of(status, otherwise);
    // A last warning about memory overrides the status the caller passed: a decode that ran out of
    // memory reports kNoMemory, not kInvalidStream.
    const bool memory = warnings_.back().code == qln::StatusCode::kNoMemory;
    return error_of(memory ? Status::kNoMemory : status,
                    qln::warning_reason(warnings_.back(), call_));
  }

 private:
  // Handed to ScopedHostOutput by pointer through host(), so it must live at least as long as that
  // scope.
  qln::HostOutput host_;
  qln::CodecCall call_;
  // In order of arrival; failure() relies on the last one being the reason a failed call gave up.
  std::vector<qln::Status> warnings_;
};

// Thrown from a progress report when the caller's stop() says so; guarded()
// turns it into kStopped.
struct StoppedByCaller {};

// The progress hook the codec gets: the caller's, and the question whether
// to stop asked after each report.
qln::ProgressHook progress_of(const Observer& observer) {
  // Without stop() the caller's hook goes to the codec as it is, and may be empty. With stop() the
  // codec always gets a hook, even when the caller wants no progress.
  if (!observer.stop) return observer.progress;
  // The observer is captured by reference, so the hook must not be used after the public call that
  // received the observer has returned.
  return [&observer](double fraction) {
    if (observer.progress) observer.progress(fraction);
    // Asked after the report, so the caller sees the fraction at which it stops. The exception has
    // to travel up through the codec to guarded(), which is what ends the work.
    if (observer.stop()) throw StoppedByCaller{};
  };
}

// The error of an encode its observer's before_search ended.
Error stopped_before_search() {
  // The same kStopped as a stop() during the work, but with its own text, and returned as an
  // ordinary error instead of thrown.
  return error_of(Status::kStopped, "stopped by the caller before the search");
}

// Largest thread count taken, as for the ordinary encoder.
constexpr int kMostThreads = 1024;

// format_problem() takes an effort other than kDefaultEffort2 as one the caller set. If the public
// default differed, untouched settings would be refused for format 1.
static_assert(EncoderSettings{}.effort == qln::kDefaultEffort2, "one default effort");

// Why the format and the effort cannot be used, naming the setting at
// fault; kOk when they can.
Error format_problem(int format, int effort) {
  // The format is judged before the effort, because the last test below needs to know that it is
  // one of the two.
  if (format != kFormat1 && format != kFormat2) {
    return error_of(Status::kInvalidSetting, "format may be 1 or 2", "format");
  }
  // The range applies to both formats, so a wild effort with format 1 is reported as out of range
  // and not as belonging to format 2.
  if (effort < qln::kFewestEffort2 || effort > qln::kMostEffort2) {
    return error_of(Status::kInvalidSetting,
                    "effort may be " + std::to_string(qln::kFewestEffort2) + " to " +
                        std::to_string(qln::kMostEffort2),
                    "effort");
  }
  // An effort given at exactly the default cannot be told from one left alone, so it passes with
  // format 1.
  if (format == kFormat1 && effort != qln::kDefaultEffort2) {
    return error_of(Status::kInvalidSetting, "effort applies to format 2 only", "effort");
  }
  return Error{};
}

// Why a format-2 picture of this size cannot be encoded, or empty.
std::string format2_size_problem(int width, int height) {
  // Only the upper limit is tested; sides below 1 are refused earlier by size_problem() or
  // layout_problem().
  if (width <= kMaxPictureSide && height <= kMaxPictureSide) return std::string();
  return "the picture is " + std::to_string(width) + " x " + std::to_string(height) +
         " pixels; each side may be at most " + std::to_string(kMaxPictureSide);
}

// Format 2's check: no format-1 setting away from its default, the threads,
// and the picture's sides.
SettingsCheckResult format2_settings_checked(const EncoderSettings& settings, int width,
                                             int height) {
  SettingsCheckResult result;
  // Comparing with a fresh object keeps the defaults in one place, the public header; nothing is
  // repeated here.
  const EncoderSettings defaults;
  // A field counts as set when it differs from its default, so writing a default out explicitly
  // passes. A new format-1 setting needs a row here, or format 2 would accept it and silently
  // ignore it.
  const struct {
    const char* name;
    bool changed;
  } format1_only[] = {
      {"min_depth", settings.min_depth != defaults.min_depth},
      {"max_depth", settings.max_depth != defaults.max_depth},
      {"tolerance", !(settings.tolerance == defaults.tolerance)},
      {"domain_step", settings.domain_step != defaults.domain_step},
      {"step_type", settings.step_type != defaults.step_type},
      {"domain_type", settings.domain_type != defaults.domain_type},
      {"only_positive", settings.only_positive != defaults.only_positive},
      {"subclass_search", settings.subclass_search != defaults.subclass_search},
      {"fullclass_search", settings.fullclass_search != defaults.fullclass_search},
  };
  // The first changed field in table order is the one reported: with both max_depth and step_type
  // changed, the error names max_depth.
  for (const auto& field : format1_only) {
    if (field.changed) {
      result.error = error_of(Status::kInvalidSetting,
                              std::string(field.name) + " applies to format 1 only", field.name);
      return result;
    }
  }
  // 0 is a valid setting, so only negative counts and those above kMostThreads are refused.
  if (settings.threads < 0 || settings.threads > kMostThreads) {
    result.error = error_of(Status::kInvalidSetting,
                            "threads may be 0 to " + std::to_string(kMostThreads), "threads");
    return result;
  }
  const std::string size = format2_size_problem(width, height);
  if (!size.empty()) result.error = error_of(Status::kPictureSize, size);
  return result;
}

// The whole verdict on encoder settings, shared by the public check and by encode_checked(), so
// that both refuse the same things with the same words. It stops at the first problem: size, then
// format and effort, then the settings of the chosen format.
SettingsCheckResult settings_checked(const EncoderSettings& settings, int width, int height) {
  SettingsCheckResult result;
  const std::string size = size_problem(width, height);
  if (!size.empty()) {
    // A picture without pixels is a wrong argument, not a size the codec cannot handle, hence
    // kInvalidArgument here and kPictureSize further down.
    result.error = error_of(Status::kInvalidArgument, size);
    return result;
  }
  result.error = format_problem(settings.format, settings.effort);
  if (!result.ok()) return result;
  // Format 2 leaves here, before the core's check, which judges the format-1 settings.
  if (settings.format == kFormat2) return format2_settings_checked(settings, width, height);
  // The core takes the height before the width, while settings_problem() below takes the width
  // first. Both are int, so a swap would compile unnoticed.
  const qln::Status check =
      qln::check_encoder_settings(qln::encoder_settings_of(settings), height, width);
  if (check.ok()) return result;
  const std::string message = qln::settings_problem(check, width, height, own_name);
  // The core may leave the name null, and a std::string must not be built from a null pointer.
  const std::string setting = check.setting != nullptr ? check.setting : "";
  if (check.code == qln::StatusCode::kInvalidSetting) {
    result.error = error_of(Status::kInvalidSetting, message, setting);
  } else {
    result.error = error_of(Status::kPictureSize, message);
    // Only a picture that is too small gets a suggestion: the setting to change and the smallest
    // side the core reports. For other size errors the two fields keep their defaults.
    if (check.code == qln::StatusCode::kPictureTooSmall) {
      result.suggested_setting = setting;
      result.smallest_side = check.smallest_side;
    }
  }
  return result;
}

// The error of a failed format-2 encoding: the settings are checked here
// first, and a target not met is worded by its caller.
Error format2_failure(const qln::Stream2Result& encoded) {
  const Status status = public_status(encoded.status.code);
  // A refused setting is the one case worded from the core's status, with the setting's name
  // passed on so that the caller can find it.
  if (status == Status::kInvalidSetting) {
    return error_of(status, qln::setting_refusal(encoded.status, own_name), encoded.status.setting);
  }
  // Everything else but memory gets one general text. For a target not met, quality_format2()
  // keeps the status from here and replaces the message.
  return error_of(status, status == Status::kNoMemory ? kNoMemoryReason : "the encoder failed");
}

// A format-2 stream at the encoder's default multiplier.
EncodeResult encode_format2(const qln::PixelRows& image, const EncoderSettings& settings,
                            const Observer& observer) {
  // Expects settings that settings_checked() has passed. Unlike the format-1 path it installs no
  // host output: the two progress lines are sent from here, and errors come from the returned
  // status.
  EncodeResult result;
  qln::Stream2Settings internal;
  internal.effort = settings.effort;
  internal.threads = settings.threads;
  internal.progress = progress_of(observer);
  // Asked last, once everything that can be refused cheaply has been, and before the first line is
  // sent. A missing hook means go on.
  if (observer.before_search && !observer.before_search()) {
    result.error = stopped_before_search();
    return result;
  }
  if (observer.lines) observer.lines("\nEncoding Image.....");
  qln::Stream2Result encoded;
  // The result is filled on failure too: format2_failure() reads its status.
  if (!qln::encode_stream2(image, internal, &encoded)) {
    result.error = format2_failure(encoded);
    return result;
  }
  if (observer.lines) observer.lines("Done.");
  result.data = std::move(encoded.bytes);
  return result;
}

// Format 1 and format 2 part ways here after common checks of layout and settings. The layout has
// to come first, because the row pointers are computed from it.
EncodeResult encode_checked(const GreyView& picture, const EncoderSettings& settings,
                            const Observer& observer) {
  EncodeResult result;
  const std::string layout =
      layout_problem(picture.pixels, picture.width, picture.height, picture.stride);
  if (!layout.empty()) {
    result.error = error_of(Status::kInvalidArgument, layout);
    return result;
  }
  // Only the error is kept; the suggestion for a picture that is too small is available from
  // check_encoder_settings().
  result.error = settings_checked(settings, picture.width, picture.height).error;
  if (!result.ok()) return result;
  const qln::EncoderSettings internal = qln::encoder_settings_of(settings);

  // The encoder only reads the rows.
  const std::vector<std::uint8_t*> rows = row_pointers(
      const_cast<std::uint8_t*>(picture.pixels), picture.height, picture.stride);
  // The PixelRows is a temporary over rows.data(), which stays valid because rows lives until this
  // function returns.
  if (settings.format == kFormat2) {
    return encode_format2(qln::PixelRows{picture.width, picture.height, rows.data()}, settings,
                          observer);
  }
  // Declared outside the block below, so that the collected warnings can still be read once the
  // codec's output hooks have been taken down.
  CallOutput output(observer, qln::CodecCall::kEncode);
  bool encoded = false;
  // encode_stream() only tells success from failure. This flag separates a caller who said no from
  // an encoder that failed.
  bool refused_by_caller = false;
  std::function<bool()> before_search;
  // With no hook from the caller, before_search stays an empty function instead of one that would
  // call an empty hook and throw.
  if (observer.before_search) {
    before_search = [&observer, &refused_by_caller] {
      refused_by_caller = !observer.before_search();
      return !refused_by_caller;
    };
  }
  {
    // The hooks are installed just for the encode. The block ends the scope before the warnings
    // are turned into reasons.
    const qln::ScopedHostOutput scope(output.host());
    encoded = qln::encode_stream(qln::PixelRows{picture.width, picture.height, rows.data()},
                                 internal, result.data, qln::SearchMethod::kFast, before_search,
                                 progress_of(observer));
  }
  // Tested before the general failure, because a refusal also ends the encode. All warnings are
  // kept here, as none of them is the error.
  if (refused_by_caller) {
    result.data.clear();
    result.warnings = output.reasons(output.count());
    result.error = stopped_before_search();
    return result;
  }
  // A failed encode's last warning is its error.
  const std::size_t shown = output.count();
  // After three warnings and a failure, the first two are listed and the third becomes the error;
  // after a success all three are listed. The test for 0 keeps shown - 1 from wrapping round.
  result.warnings = output.reasons(encoded || shown == 0 ? shown : shown - 1);
  if (!encoded) {
    // The encoder writes straight into the result, so bytes from an encode that failed are
    // dropped.
    result.data.clear();
    result.error = output.failure(Status::kFailed, "the encoder failed");
  }
  return result;
}

Header header_of(const qln::StreamHeader& header) {
  // Filled by position, so the order must follow the members of Header; two swapped values of one
  // type would still compile. The members not named here, those of format 2, keep their defaults.
  return Header{header.width,     header.height,      header.min_depth, header.max_depth,
                header.domain_step, header.step_type, header.domain_type};
}

Header header_of(const qln::Stream2Header& stream) {
  Header header;
  header.width = stream.width;
  header.height = stream.height;
  // Set explicitly, since domain_grids() reads it to tell the two kinds of header apart.
  header.format = kFormat2;
  // The stream holds sides as powers of two: a top_log2 of 6 gives blocks of 64, a min_log2 of 2
  // gives blocks of 4.
  header.largest_block = 1 << stream.top_log2;
  header.smallest_block = 1 << stream.min_log2;
  header.mean_step = stream.dc_step;
  header.scale_bits = stream.scale_bits;
  header.filter = stream.filter;
  return header;
}

// The way back from header_of() for format 1. It copies without judging, so a header the caller
// filled in by hand still has to pass check_stream_header().
qln::StreamHeader stream_header_of(const Header& header) {
  qln::StreamHeader stream;
  stream.width = header.width;
  stream.height = header.height;
  stream.min_depth = header.min_depth;
  stream.max_depth = header.max_depth;
  stream.domain_step = header.domain_step;
  stream.step_type = header.step_type;
  stream.domain_type = header.domain_type;
  return stream;
}

// The quality settings as the encoder's, or why they cannot be used, naming
// the setting at fault.
Error quality_settings_checked(const QualitySettings& settings, qln::QualitySettings* internal) {
  // The names are collected in a fixed order, which decides the wording below when more than one
  // target is set.
  std::vector<std::string> given;
  if (settings.target_size) given.push_back("target_size");
  if (settings.target_ratio) given.push_back("target_ratio");
  if (settings.target_psnr) given.push_back("target_psnr");
  // With no target at all there is no setting at fault, so the error is filed under target_size.
  if (given.empty()) {
    return error_of(Status::kInvalidSetting,
                    "give one target: target_size, target_ratio or target_psnr", "target_size");
  }
  // Size and PSNR together give "target_size and target_psnr cannot be used together", filed under
  // target_psnr. With all three set, only size and ratio are named.
  if (given.size() > 1) {
    return error_of(Status::kInvalidSetting, given[0] + " and " + given[1] +
                    " cannot be used together", given[1]);
  }
  // NaN already fails the comparison with 0; isfinite() is there for infinity, which would pass
  // it.
  const auto positive = [](double value) { return value > 0.0 && std::isfinite(value); };
  if (settings.target_size && *settings.target_size < 1) {
    return error_of(Status::kInvalidSetting, "target_size may be 1 byte or more", "target_size");
  }
  if (settings.target_ratio && !positive(*settings.target_ratio)) {
    return error_of(Status::kInvalidSetting, "target_ratio may be a number above 0",
                    "target_ratio");
  }
  if (settings.target_psnr && !positive(*settings.target_psnr)) {
    return error_of(Status::kInvalidSetting, "target_psnr may be a number of decibels above 0",
                    "target_psnr");
  }
  if (settings.threads < 0 || settings.threads > kMostThreads) {
    return error_of(Status::kInvalidSetting,
                    "threads may be 0 to " + std::to_string(kMostThreads), "threads");
  }
  // A target not given is passed on as 0. The checks above leave only values above 0 for one that
  // was given, so the two cannot be confused.
  internal->target_bytes = settings.target_size.value_or(0);
  internal->target_ratio = settings.target_ratio.value_or(0.0);
  internal->target_psnr = settings.target_psnr.value_or(0.0);
  internal->threads = settings.threads;
  // Judged last, so a fault in the target is reported before one in the format. The core's
  // settings are already filled in by then: callers must look at the returned error, not at them.
  return format_problem(settings.format, settings.effort);
}

// "Settings chosen: format 2, effort 5, mean step 2, blocks 4 to 64, filter 3; 8815 bytes,
// PSNR 29.38 dB."
std::string format2_chosen_text(const Header& header, int effort, std::size_t bytes, double psnr) {
  // snprintf() never writes past the buffer and ends the text with a null character, cutting a
  // line that would be too long.
  char text[200];
  std::snprintf(text, sizeof text,
                "Settings chosen: format 2, effort %d, mean step %d, blocks %d to %d, filter %d; "
                "%zu bytes, PSNR %.2f dB.",
                effort, header.mean_step, header.smallest_block, header.largest_block,
                header.filter, bytes, psnr);
  return text;
}

// The quality mode in format 2: the multiplier and the mean step searched
// for the target by the format-2 encoder.
QualityResult quality_format2(const qln::PixelRows& image, const QualitySettings& settings,
                              const Observer& observer) {
  // Takes settings that quality_settings_checked() has passed, so exactly one target is set, and a
  // ratio is above 0 and can be divided by.
  QualityResult result;
  const std::string size = format2_size_problem(image.width, image.height);
  if (!size.empty()) {
    result.error = error_of(Status::kPictureSize, size);
    return result;
  }
  qln::Stream2Settings internal;
  internal.effort = settings.effort;
  internal.threads = settings.threads;
  internal.progress = progress_of(observer);
  // A ratio is the size it allows; below one byte, no stream fits, and the
  // encoder tells the smallest there is.
  long long budget = 0;
  if (settings.target_size) budget = *settings.target_size;
  if (settings.target_ratio) {
    // One byte per pixel is the uncompressed size, and rounding down keeps the ratio at least what
    // was asked: 100 x 100 at a ratio of 30 gives 333 bytes. The width becomes a double first, so
    // the product cannot overflow an int.
    const double bytes =
        std::floor(static_cast<double>(image.width) * image.height / *settings.target_ratio);
    budget = static_cast<long long>(bytes);
  }
  if (settings.target_psnr) {
    // One target only is handed over; the other keeps the default of Stream2Settings.
    internal.target_psnr = *settings.target_psnr;
  } else {
    // A ratio above the number of pixels leaves a budget of 0: 10 x 10 at 200 gives 0.5, rounded
    // down to 0, and 1 is asked for in its place.
    internal.target_bytes = budget > 0 ? budget : 1;
  }
  qln::Stream2Result encoded;
  if (!qln::encode_stream2(image, internal, &encoded)) {
    result.error = format2_failure(encoded);
    // A missed target is no plain failure: the encoder leaves the best it could do in the result,
    // and the message quotes it.
    if (encoded.status.code == qln::StatusCode::kTargetNotMet) {
      char text[200];
      if (settings.target_psnr) {
        std::snprintf(text, sizeof text,
                      "No setting reaches %.2f dB: the best this encoder can do is %.2f dB",
                      *settings.target_psnr, encoded.psnr);
      } else {
        // Prints the budget as computed, so it may say 0 bytes although the encoder was asked for
        // 1. The smallest stream is used only for its size and is not returned.
        std::snprintf(text, sizeof text,
                      "No setting fits the picture in %lld bytes: the smallest file is %zu bytes",
                      budget, encoded.bytes.size());
      }
      result.error.message = text;
    }
    return result;
  }
  result.header = header_of(encoded.header);
  result.psnr = encoded.psnr;
  // Must come before the bytes are moved out two lines below, since the text quotes their number.
  result.chosen =
      format2_chosen_text(result.header, settings.effort, encoded.bytes.size(), encoded.psnr);
  result.data = std::move(encoded.bytes);
  // The pointer is good only during the hook's call: the string is a temporary that ends with this
  // statement.
  if (observer.lines) observer.lines(("\n" + result.chosen).c_str());
  return result;
}

QualityResult encode_quality_checked(const GreyView& picture, const QualitySettings& settings,
                                     const Observer& observer) {
  QualityResult result;
  const std::string layout =
      layout_problem(picture.pixels, picture.width, picture.height, picture.stride);
  if (!layout.empty()) {
    result.error = error_of(Status::kInvalidArgument, layout);
    return result;
  }
  qln::QualitySettings internal;
  // Fills the core's settings as well; the progress hook is added only after they have passed.
  result.error = quality_settings_checked(settings, &internal);
  if (!result.ok()) return result;
  internal.progress = progress_of(observer);

  // The encoder only reads the rows.
  const std::vector<std::uint8_t*> rows = row_pointers(
      const_cast<std::uint8_t*>(picture.pixels), picture.height, picture.stride);
  // Format 2 starts again from the public settings and builds its own core settings, so those
  // prepared above serve format 1 alone.
  if (settings.format == kFormat2) {
    return quality_format2(qln::PixelRows{picture.width, picture.height, rows.data()}, settings,
                           observer);
  }
  qln::QualityResult encoded;
  if (!qln::encode_quality(qln::PixelRows{picture.width, picture.height, rows.data()}, internal,
                           encoded)) {
    // The picture's status is its size's, whatever side is at fault.
    const Status status = encoded.status.code == qln::StatusCode::kNoPixels
                              ? Status::kPictureSize
                              : public_status(encoded.status.code);
    // quality_failure() gets the header next to the status, and as_reason() adapts its text to the
    // way reasons are given here.
    result.error =
        error_of(status, qln::as_reason(qln::quality_failure(encoded.status, encoded.header)));
    return result;
  }
  result.header = header_of(encoded.header);
  result.psnr = encoded.psnr;
  // Has to run before the move below, because the line includes the size of the encoded bytes.
  result.chosen = qln::quality_settings_text(encoded);
  result.data = std::move(encoded.bytes);
  if (observer.lines) observer.lines(("\n" + result.chosen).c_str());
  return result;
}

// The progress hook comes separately from the options, so that options_checked() can judge them
// with an empty one.
qln::DecodeControls controls_of(const DecodeOptions& options, const ProgressCallback& progress) {
  qln::DecodeControls controls;
  controls.iterations = options.iterations;
  controls.scale = options.scale;
  controls.progress = progress;
  controls.reduce = options.reduce;
  return controls;
}

Error options_checked(const DecodeOptions& options) {
  // Goes through the same conversion as a real decode, so the values judged are the values used.
  const qln::Status controls = qln::check_decode_controls(controls_of(options, {}));
  if (controls.ok()) return Error{};
  return error_of(Status::kInvalidSetting, qln::setting_refusal(controls, own_name),
                  controls.setting);
}

// The header's verdict and the options' check, shared by both decodes. A
// format-2 stream is judged whole here: its length and checksum as well.
Error check_stream(const std::uint8_t* data, std::size_t size, const DecodeOptions& options,
                   Header* header) {
  // A null pointer with a size of 0 is let through as an empty stream, since an empty container
  // may give one; the format's own check then judges it.
  if (data == nullptr && size != 0) return error_of(Status::kInvalidArgument, "the data is missing");
  // The signature alone picks the format: data without it is judged as format 1, and any fault is
  // worded for that format.
  if (qln::has_stream2_signature(data, size)) {
    qln::Stream2Header stream;
    const std::string problem = qln::stream2_problem(data, size, &stream);
    if (!problem.empty()) return error_of(Status::kInvalidStream, problem);
    *header = header_of(stream);
  } else {
    qln::StreamHeader stream;
    const std::string problem = qln::stream_header_problem(data, size, &stream);
    if (!problem.empty()) return error_of(Status::kInvalidStream, problem);
    *header = header_of(stream);
  }
  // Options are judged last, so bad data is reported before a bad option. The header is already
  // filled in by then.
  return options_checked(options);
}

Error decode_rows(const std::uint8_t* data, std::size_t size, const qln::PixelRows& rows,
                  const DecodeOptions& options, const Observer& observer) {
  // Lives outside the block below, so that failure() can quote the warnings after the hooks are
  // gone.
  CallOutput output(observer, qln::CodecCall::kDecode);
  bool decoded = false;
  {
    const qln::ScopedHostOutput scope(output.host());
    decoded = qln::decompress_buffer(rows, data, size, controls_of(options, progress_of(observer)));
  }
  if (decoded) return Error{};
  // Looked into only after a failure. When the bytes are recognized as some other format, that
  // explanation goes before the decoder's own last warning.
  const std::string foreign = qln::foreign_format(data, size);
  if (!foreign.empty()) return error_of(Status::kInvalidStream, foreign);
  return output.failure(Status::kInvalidStream, "the decoder failed");
}

DecodeResult decode_checked(const std::uint8_t* data, std::size_t size,
                            const DecodeOptions& options, const Observer& observer) {
  DecodeResult result;
  Header header;
  // Nothing may be computed from the header or the options before this has passed: the sizes below
  // depend on both.
  result.error = check_stream(data, size, options, &header);
  if (result.error.status != Status::kOk) return result;
  GreyPicture& picture = result.picture;
  // The scale is applied first and the reduction to its result: a width of 256 at a scale of 2
  // hands 512 to reduced_side().
  picture.width = qln::reduced_side(header.width * options.scale, options.reduce);
  picture.height = qln::reduced_side(header.height * options.scale, options.reduce);
  // Widened before multiplying, so the number of pixels is not computed in int. The buffer must
  // not change size after this, as the row pointers below point into it.
  picture.pixels.assign(static_cast<std::size_t>(picture.width) * picture.height, 0);
  const std::vector<std::uint8_t*> rows =
      row_pointers(picture.pixels.data(), picture.height, picture.width);
  result.error = decode_rows(data, size, qln::PixelRows{picture.width, picture.height, rows.data()},
                             options, observer);
  // A failed decode returns an empty picture, never one that is partly written.
  if (result.error.status != Status::kOk) result.picture = GreyPicture{};
  return result;
}

Error decode_into_checked(const std::uint8_t* data, std::size_t size, const GreyTarget& target,
                          const DecodeOptions& options, const Observer& observer) {
  const std::string layout = layout_problem(target.pixels, target.width, target.height, target.stride);
  if (!layout.empty()) return error_of(Status::kInvalidArgument, layout);
  // Only the verdict is needed here; the size of the picture written is the target's, passed on
  // with its rows.
  Header header;
  Error error = check_stream(data, size, options, &header);
  if (error.status != Status::kOk) return error;
  const std::vector<std::uint8_t*> rows = row_pointers(target.pixels, target.height, target.stride);
  // Writes straight into the caller's memory. Unlike decode_checked(), nothing is cleared when the
  // decode fails.
  return decode_rows(data, size, qln::PixelRows{target.width, target.height, rows.data()}, options,
                     observer);
}

CompareResult compare_checked(const GreyView& a, const GreyView& b, const Observer& observer) {
  CompareResult result;
  // The first picture is checked before the second, and the error does not say which of them it is
  // about.
  for (const GreyView* view : {&a, &b}) {
    const std::string layout = layout_problem(view->pixels, view->width, view->height, view->stride);
    if (!layout.empty()) {
      result.error = error_of(Status::kInvalidArgument, layout);
      return result;
    }
  }
  qln::PictureMetrics metrics;
  // The metrics only read the rows.
  const std::vector<std::uint8_t*> rows_a =
      row_pointers(const_cast<std::uint8_t*>(a.pixels), a.height, a.stride);
  const std::vector<std::uint8_t*> rows_b =
      row_pointers(const_cast<std::uint8_t*>(b.pixels), b.height, b.stride);
  // Two valid pictures of different sizes get this far; compare_pictures() judges that, and
  // kSizesDiffer comes back as kPictureSize.
  const qln::Status measured = qln::compare_pictures(
      qln::PixelRows{a.width, a.height, rows_a.data()},
      qln::PixelRows{b.width, b.height, rows_b.data()}, &metrics, progress_of(observer));
  if (!measured.ok()) {
    // Both sizes go along, so that the refusal can name them.
    result.error = error_of(public_status(measured.code),
                            qln::metrics_refusal(measured, a.width, a.height, b.width, b.height));
    return result;
  }
  result.comparison =
      Comparison{metrics.mse, metrics.psnr, metrics.has_ssim, metrics.ssim, metrics.max_difference};
  return result;
}

// Runs one call, turning anything thrown (memory running out, a throwing
// hook, the caller's stop) into the result's error.
template <class Result, class Call>
Result guarded(Call&& call, Error Result::*error) noexcept {
  // The starting values are the answer for the catch-all below, which therefore has nothing to do.
  Status status = Status::kFailed;
  const char* reason = "the call was interrupted by an exception";
  try {
    return call();
  } catch (const std::bad_alloc&) {
    status = Status::kNoMemory;
    reason = kNoMemoryReason;
  } catch (const StoppedByCaller&) {
    status = Status::kStopped;
    reason = "stopped by the caller";
  } catch (...) {
  }
  // A new result, so nothing half finished is returned. The pointer to member lets one function
  // serve result types that keep their error in different classes.
  Result result{};
  (result.*error).status = status;
  // Copying the text may itself run out of memory. Without this inner try the exception would
  // reach the noexcept boundary and end the program.
  try {
    (result.*error).message = reason;
  } catch (...) {
    // The status alone tells the failure.
  }
  return result;
}

}  // namespace

EncodeResult encode(const GreyView& picture, const EncoderSettings& settings,
                    const Observer& observer) noexcept {
  // The result type is written out and the lambda's type deduced. Capturing by reference is fine,
  // as the lambda runs before guarded() returns.
  return guarded<EncodeResult>([&] { return encode_checked(picture, settings, observer); },
                               &EncodeResult::error);
}

SettingsCheckResult check_encoder_settings(const EncoderSettings& settings, int width,
                                           int height) noexcept {
  return guarded<SettingsCheckResult>([&] { return settings_checked(settings, width, height); },
                                      &SettingsCheckResult::error);
}

Error check_quality_settings(const QualitySettings& settings) noexcept {
  // guarded() needs a type with an Error member, which a bare Error does not have; the wrapper is
  // taken off again at the end.
  struct Outcome {
    Error error;
  };
  return guarded<Outcome>(
             [&] {
               // The converted settings are thrown away: only the verdict is wanted.
               qln::QualitySettings internal;
               return Outcome{quality_settings_checked(settings, &internal)};
             },
             &Outcome::error)
      .error;
}

Error check_decode_options(const DecodeOptions& options) noexcept {
  struct Outcome {
    Error error;
  };
  // No stream is involved, so this can refuse options before any data is at hand.
  return guarded<Outcome>([&] { return Outcome{options_checked(options)}; }, &Outcome::error)
      .error;
}

DecodeResult decode(const std::uint8_t* data, std::size_t size, const DecodeOptions& options,
                    const Observer& observer) noexcept {
  return guarded<DecodeResult>([&] { return decode_checked(data, size, options, observer); },
                               &DecodeResult::error);
}

Error decode_into(const std::uint8_t* data, std::size_t size, const GreyTarget& target,
                  const DecodeOptions& options, const Observer& observer) noexcept {
  struct Outcome {
    Error error;
  };
  return guarded<Outcome>(
             [&] { return Outcome{decode_into_checked(data, size, target, options, observer)}; },
             &Outcome::error)
      .error;
}

CompareResult compare(const GreyView& a, const GreyView& b, const Observer& observer) noexcept {
  return guarded<CompareResult>([&] { return compare_checked(a, b, observer); },
                                &CompareResult::error);
}

QualityResult encode_quality(const GreyView& picture, const QualitySettings& settings,
                             const Observer& observer) noexcept {
  return guarded<QualityResult>(
      [&] { return encode_quality_checked(picture, settings, observer); }, &QualityResult::error);
}

HeaderResult read_header(const std::uint8_t* data, std::size_t size) noexcept {
  return guarded<HeaderResult>(
      [&] {
        HeaderResult result;
        // The same rule as in check_stream(): null is refused only when a size claims there is
        // data behind it.
        if (data == nullptr && size != 0) {
          result.error = error_of(Status::kInvalidArgument, "the data is missing");
          return result;
        }
        if (qln::has_stream2_signature(data, size)) {
          qln::Stream2Header header;
          // Judges the header alone, whereas check_stream() judges a format-2 stream whole. A
          // damaged stream may therefore give its header here and still be refused by decode().
          const std::string problem = qln::stream2_header_problem(data, size, &header);
          if (!problem.empty()) {
            result.error = error_of(Status::kInvalidStream, problem);
            return result;
          }
          result.header = header_of(header);
          return result;
        }
        qln::StreamHeader header;
        const std::string problem = qln::stream_header_problem(data, size, &header);
        if (!problem.empty()) {
          result.error = error_of(Status::kInvalidStream, problem);
          return result;
        }
        result.header = header_of(header);
        return result;
      },
      &HeaderResult::error);
}

GridsResult domain_grids(const Header& header) noexcept {
  return guarded<GridsResult>(
      [&] {
        GridsResult result;
        if (header.format == kFormat2) {
          result.error =
              error_of(Status::kInvalidArgument, "format-2 streams have no domain grids");
          return result;
        }
        // The header comes from the caller and may hold any number, so a format that is neither of
        // the two gets its own message.
        if (header.format != kFormat1) {
          result.error = error_of(
              Status::kInvalidArgument,
              "the header's format " + std::to_string(header.format) + " is neither 1 nor 2");
          return result;
        }
        const qln::StreamHeader stream = stream_header_of(header);
        // Has to pass before the grids are derived, because the fields may have been filled in by
        // hand and not read from a stream.
        const qln::Status checked = qln::check_stream_header(stream);
        if (!checked.ok()) {
          result.error =
              error_of(Status::kInvalidStream,
                       "not a valid compressed picture: " + qln::stream_fault_text(checked.fault));
          return result;
        }
        // The height goes first here, as in the core's settings check.
        result.top_exponent = qln::top_exponent(stream.height, stream.width);
        for (const qln::DomainGrid& grid : qln::derive_domain_grid(stream)) {
          // Filled by position, so the order must match the public DomainGrid.
          result.grids.push_back(DomainGrid{grid.depth, grid.range_size, grid.domain_size,
                                            grid.row_step, grid.column_step, grid.row_count,
                                            grid.column_count, grid.index_bits});
        }
        return result;
      },
      &GridsResult::error);
}

const char* version() noexcept { return QUILLORAN_VERSION; }

}  // namespace quilloran
