// compress_image: one whole encoding, picture in, .qln file out, with its
// progress and statistics lines.
#include "encoder/compress_image.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "encoder/encode_stream.h"
#include "encoder/encoder_messages.h"
#include "io/output_file.h"
#include "stream/host_output.h"
#include "stream/warnings.h"

namespace qln {
namespace {

// Encodes into `output`, which open_output (when given) opens once the pool
// is built, before the search starts. A failed write is put in *write_reason
// when the caller asks for it, and shown as a warning otherwise.
bool encode_into(const PixelRows& image, const EncoderSettings& settings, OutputFile& output,
                 const std::function<bool()>& open_output, const char* shown_name,
                 std::string* write_reason, const EncodeObserver& observer) {
  std::vector<std::uint8_t> bytes;
  if (!encode_stream(image, settings, bytes, SearchMethod::kFast, open_output,
                     observer.progress)) {
    output.discard();
    return false;
  }
  std::string reason;
  output.write(bytes.data(), bytes.size());
  if (!output.commit(&reason)) {
    if (write_reason != nullptr) {
      *write_reason = reason;
    } else {
      show_warning((std::string(kIncompleteOutput) + "\n\n" + reason).c_str());
    }
    return false;
  }

  const int byte_count = static_cast<int>(bytes.size());
  const double ratio =
      static_cast<double>(image.width * image.height) / static_cast<double>(byte_count);
  print_progress_format(kStatisticsFormat, ratio, byte_count, shown_name);
  if (observer.written != nullptr) observer.written->swap(bytes);
  return true;
}

}  // namespace

bool compress_image(const PixelRows& image, const char* path, const EncoderSettings& settings) {
  OutputFile output;
  const auto open_output = [&output, path] {
    if (output.open(path, nullptr)) return true;
    show_warning(kCannotOpenOutput);
    return false;
  };
  return encode_into(image, settings, output, open_output, path, nullptr, EncodeObserver{});
}

bool compress_image(const PixelRows& image, OutputFile& output, const char* shown_name,
                    const EncoderSettings& settings, std::string* write_reason) {
  return encode_into(image, settings, output, {}, shown_name, write_reason, EncodeObserver{});
}

bool compress_image(const PixelRows& image, OutputFile& output, const char* shown_name,
                    const EncoderSettings& settings, std::string* write_reason,
                    const EncodeObserver& observer) {
  return encode_into(image, settings, output, {}, shown_name, write_reason, observer);
}

}  // namespace qln
