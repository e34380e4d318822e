// compress_image: one whole encoding, picture in, .qln file out, with its
// progress and statistics lines.
#include "encoder/compress_image.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <vector>

#include "encoder/encode_stream.h"
#include "encoder/encoder_messages.h"
#include "stream/file_handle.h"
#include "stream/warnings.h"

namespace qln {
namespace {

// Removes what a failed write left at path, if it is an ordinary file (a
// device such as /dev/full stays).
void remove_partial_file(const char* path) {
  std::error_code error;
  if (std::filesystem::is_regular_file(std::filesystem::path(path), error)) {
    std::remove(path);
  }
}

bool write_bytes(FileHandle file, const std::vector<std::uint8_t>& bytes) {
  bool written = std::fwrite(bytes.data(), 1, bytes.size(), file.get()) == bytes.size();
  if (std::fflush(file.get()) != 0 || std::ferror(file.get()) != 0) written = false;
  if (std::fclose(file.release()) != 0) written = false;
  return written;
}

}  // namespace

bool compress_image(const PixelRows& image, const char* path, const EncoderSettings& settings) {
  FileHandle file;
  // The file is created once the pool is built, before the search starts.
  const auto open_output = [&file, path] {
    file.reset(std::fopen(path, "wb"));
    if (!file) show_warning(kCannotOpenOutput);
    return static_cast<bool>(file);
  };
  std::vector<std::uint8_t> bytes;
  if (!encode_stream(image, settings, bytes, SearchMethod::kFast, open_output)) {
    if (file) {
      file.reset();
      remove_partial_file(path);
    }
    return false;
  }
  if (!write_bytes(std::move(file), bytes)) {
    show_warning(kIncompleteOutput);
    remove_partial_file(path);
    return false;
  }

  const int byte_count = static_cast<int>(bytes.size());
  const double ratio =
      static_cast<double>(image.width * image.height) / static_cast<double>(byte_count);
  std::printf(kStatisticsFormat, ratio, byte_count, path);
  return true;
}

}  // namespace qln
