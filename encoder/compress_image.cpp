// compress_image: one whole encoding, picture in, .qln file out, with its
// progress and statistics lines.
#include "encoder/compress_image.h"

#include <cstdio>
#include <memory>
#include <new>
#include <string>
#include <system_error>
#include <filesystem>

#include "encoder/domain_pool.h"
#include "encoder/encoder_messages.h"
#include "encoder/input_planes.h"
#include "encoder/quadtree_search.h"
#include "encoder/range_comparison.h"
#include "stream/bit_writer.h"
#include "stream/file_handle.h"
#include "stream/stream_format.h"
#include "stream/warnings.h"

namespace qln {
namespace {

// Refuses pictures the stream cannot describe before anything is printed.
bool picture_is_encodable(const PixelRows& image, const StreamHeader& header) {
  if (image.width > kMaxPictureSide || image.height > kMaxPictureSide) {
    show_warning(kPictureTooLarge);
    return false;
  }
  if (image.width < 32 || image.height < 32 || image.rows == nullptr) {
    show_warning(kPictureTooSmall);
    return false;
  }
  const bool fields_fit = header.min_depth >= 0 && header.min_depth < 16 &&
                          header.max_depth >= 0 && header.max_depth < 16 &&
                          header.domain_step >= 0 && header.domain_step < 16 &&
                          (header.step_type == 0 || header.step_type == 1) &&
                          header.domain_type >= 0 && header.domain_type < 4;
  std::string reason;
  if (!fields_fit || !check_stream_header(header, &reason)) {
    const std::string text = std::string(kUnusableSettings) + (reason.empty() ? "" : " (" + reason + ")");
    show_warning(text.c_str());
    return false;
  }
  return true;
}

// Removes what a failed write left at path, if it is an ordinary file (a
// device such as /dev/full stays).
void remove_partial_file(const char* path) {
  std::error_code error;
  if (std::filesystem::is_regular_file(std::filesystem::path(path), error)) {
    std::remove(path);
  }
}

// Writes header and body into the open file; false when the file or memory
// failed. The file is closed either way.
bool write_stream(FileHandle file, const EncoderSettings& settings, const StreamHeader& header,
                  const InputPlanes& planes, const DomainPool& pool, int* bytes) {
  BitWriter writer(file.get());
  write_stream_header(writer, header);
  const CoefficientCoding coding{settings.scale_bits, settings.offset_bits, settings.scale_limit};

  std::fputs(kEncodingImage, stdout);
  std::fflush(stdout);
  {
    // Sized for the largest range searched, so that the search allocates nothing.
    const int max_range_side = (1 << pool.top_exponent) >> settings.min_depth;
    RangeBuffer range_buffer(max_range_side > 0 ? max_range_side : 1);
    Encoder encoder{settings, planes, pool, writer, range_buffer, zero_scale_code(coding)};
    encode_rectangle(encoder, 0, 0, header.height, header.width);
  }
  std::fputs(kDoneText, stdout);
  std::fflush(stdout);

  writer.flush_bits();
  bool written = !writer.failed();
  if (std::fflush(file.get()) != 0 || std::ferror(file.get()) != 0) written = false;
  if (std::fclose(file.release()) != 0) written = false;
  *bytes = writer.bytes_written();
  return written;
}

}  // namespace

bool compress_image(const PixelRows& image, const char* path, const EncoderSettings& settings) {
  const StreamHeader header = encoder_stream_header(settings, image.height, image.width);
  if (!picture_is_encodable(image, header)) return false;

  InputPlanes planes;
  if (!load_input_planes(image, planes)) return false;
  DomainPool pool;
  if (!build_domain_pool(planes, header, pool)) return false;

  FileHandle file(std::fopen(path, "wb"));
  if (!file) {
    show_warning(kCannotOpenOutput);
    return false;
  }

  int bytes = 0;
  bool written = false;
  try {
    written = write_stream(std::move(file), settings, header, planes, pool, &bytes);
  } catch (const std::bad_alloc&) {
    show_warning(kNoMatrixMemory);
    remove_partial_file(path);
    return false;
  }
  if (!written) {
    show_warning(kIncompleteOutput);
    remove_partial_file(path);
    return false;
  }

  const double ratio = static_cast<double>(image.width * image.height) / static_cast<double>(bytes);
  std::printf(kStatisticsFormat, ratio, bytes, path);
  return true;
}

}  // namespace qln
