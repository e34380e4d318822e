// The program's Compress & Save and Decompress through the public API and
// io/'s files, with the texts they print and show.
#include "app/file_codec.h"

#include <cstdio>
#include <functional>
#include <utility>

#include "io/input_file.h"

namespace qln {
namespace {

// The box a failed call shows, `first_line` naming what failed and the
// library's reason below the file's name; empty when the caller stopped it.
std::string failure_box(const quilloran::Error& error, const std::string& path,
                        const char* first_line) {
  // A stopped call gives no text because its caller asked for the stop. Lack of memory has its own
  // first line and leaves out the library's message; other failures show `first_line` with that
  // message.
  switch (error.status) {
    case quilloran::Status::kOk:
    case quilloran::Status::kStopped: return std::string();
    case quilloran::Status::kNoMemory:
      return with_reason(program_text::kNoMatrixMemory, path, std::string());
    default: return with_reason(first_line, path, error.message);
  }
}

}  // namespace

std::string picture_too_small_text(int smallest_side) {
  return "This picture cannot be compressed: its smaller side must be at least " +
         std::to_string(smallest_side) + " pixels.";
}

std::string with_reason(const std::string& text, const std::string& path,
                        const std::string& reason) {
  const std::string message = text + "\n\n" + path;
  // With no reason the text ends at the path, without an empty last line.
  return reason.empty() ? message : message + "\n" + reason;
}

std::string statistics_line(int width, int height, std::size_t byte_count,
                            const std::string& path) {
  const int bytes = static_cast<int>(byte_count);
  // A first pass measures the line with a ratio of 1.0, which prints as 8 characters. The 64 spare
  // bytes take a longer ratio and the terminating null: 4095 x 4095 pixels in one byte would print
  // 15 characters, 7 more than measured.
  const int length =
      std::snprintf(nullptr, 0, program_text::kStatisticsFormat, 1.0, bytes, path.c_str());
  std::string line(static_cast<std::size_t>(length > 0 ? length : 0) + 64, '\0');
  const int written = std::snprintf(
      &line[0], line.size(), program_text::kStatisticsFormat,
      static_cast<double>(width * height) / static_cast<double>(bytes), bytes, path.c_str());
  // Cuts off the spare bytes and the null, so the string's length is that of the text.
  line.resize(written > 0 ? static_cast<std::size_t>(written) : 0);
  return line;
}

std::string compress_refusal(int width, int height) {
  const quilloran::SettingsCheckResult check =
      quilloran::check_encoder_settings(quilloran::EncoderSettings{}, width, height);
  if (check.ok()) return std::string();
  // Tested before the lower limit, so a picture with one side too long and the other too short is
  // told only that it is too large.
  if (width > quilloran::kMaxPictureSide || height > quilloran::kMaxPictureSide) {
    return program_text::kPictureTooLarge;
  }
  // A picture with no pixels is refused as too small, naming the side that
  // a picture of one pixel would be told.
  const int smallest_side =
      width >= 1 && height >= 1
          ? check.smallest_side
          : quilloran::check_encoder_settings(quilloran::EncoderSettings{}, 1, 1).smallest_side;
  return picture_too_small_text(smallest_side);
}

FileEncoding encode_for_file(const quilloran::GreyView& picture, const std::string& path,
                             OutputFile& output, quilloran::Observer observer) {
  FileEncoding encoding;
  // A copy of its own, so the callback below does not refer back into the observer that holds it.
  // It may be empty, as it is for compress_to_file, and is tested before the call.
  const std::function<bool()> stop = observer.stop;
  // Capturing locals by reference is sound because encode() has returned before they go out of
  // scope. This replaces a before_search the caller may have set.
  observer.before_search = [&output, &path, &encoding, &stop] {
    if (stop && stop()) return false;  // nothing is made for work already stopped
    // The flag and reason are kept apart from the encoder's own error, so finish_file_encoding can
    // tell a file that could not be made from a failed encode.
    encoding.output_refused = !output.open(path.c_str(), &encoding.output_reason);
    return !encoding.output_refused;
  };
  encoding.encoded = quilloran::encode(picture, quilloran::EncoderSettings{}, observer);
  // Covers an encode that fails or is stopped after the file was opened; the unfinished output is
  // dropped and not left for the caller.
  if (!encoding.encoded.ok()) output.discard();
  return encoding;
}

bool finish_file_encoding(const FileEncoding& encoding, const std::string& path, int width,
                          int height, OutputFile& output, const CommandOutput& out) {
  // The encoder's warnings (a picture too small for the deepest partition)
  // came while the pool was built, before the file was made.
  for (const std::string& warning : encoding.encoded.warnings) {
    out.warning(with_reason(warning + ".", path, std::string()));
  }
  // Tested before the encoder's error: the refusal ended the encode too, but its cause is the
  // file, and only the system's reason tells the user that.
  if (encoding.output_refused) {
    out.warning(with_reason(program_text::kCannotOpenOutput, path, encoding.output_reason));
    return false;
  }
  const std::string failure =
      failure_box(encoding.encoded.error, path, program_text::kNotCompressed);
  if (!encoding.encoded.ok()) {
    output.discard();
    // Empty when the encode was stopped, which ends without a box but still returns false.
    if (!failure.empty()) out.warning(failure);
    return false;
  }
  const std::vector<std::uint8_t>& bytes = encoding.encoded.data;
  std::string reason;
  output.write(bytes.data(), bytes.size());
  // The statistics line comes after the commit, so it is printed only for a file that is in place.
  if (!output.commit(&reason)) {
    out.warning(with_reason(program_text::kIncompleteOutput, path, reason));
    return false;
  }
  out.line(statistics_line(width, height, bytes.size(), path).c_str());
  return true;
}

// Both halves run one after the other on the calling thread. The observer has neither progress nor
// stop, so the encode cannot be cancelled from here.
bool compress_to_file(const quilloran::GreyView& picture, const std::string& path,
                      const CommandOutput& out) {
  const std::string refusal = compress_refusal(picture.width, picture.height);
  if (!refusal.empty()) {
    out.warning(refusal);
    return false;
  }
  // Made only after the size check, and declared here because both halves work on the same output.
  OutputFile output;
  quilloran::Observer observer;
  observer.lines = out.line;
  const FileEncoding encoding = encode_for_file(picture, path, output, observer);
  return finish_file_encoding(encoding, path, picture.width, picture.height, output, out);
}

std::string decompress_failure(const quilloran::Error& error, const std::string& path) {
  return failure_box(error, path, program_text::kNotDecompressed);
}

bool decompress_from_file(const std::string& path, const quilloran::GreyTarget& target,
                          const CommandOutput& out) {
  std::vector<std::uint8_t> bytes;
  std::string reason;
  if (!read_whole_file(path.c_str(), &bytes, &reason)) {
    out.warning(with_reason(program_text::kCannotOpenInput, path, reason));
    return false;
  }
  quilloran::Observer observer;
  observer.lines = out.line;
  // Decodes straight into the caller's target, unlike on_decompress, which works on a copy because
  // its picture may change while the worker runs.
  const quilloran::Error error = quilloran::decode_into(bytes.data(), bytes.size(), target,
                                                        quilloran::DecodeOptions{}, observer);
  const std::string failure = decompress_failure(error, path);
  if (!failure.empty()) out.warning(failure);
  // True only for a complete decode; a stopped one would give false without a warning.
  return error.status == quilloran::Status::kOk;
}

}  // namespace qln
