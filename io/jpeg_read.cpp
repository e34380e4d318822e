// JPEG pictures through libjpeg-turbo: grey ones as they are, colour ones
// decoded to RGB (the library's default method) and made grey by their luma.
// The size is judged from the header, before decompression allocates anything
// for it; a file that ends early is refused rather than padded with grey.
// jpeglib.h needs size_t and FILE declared before it.
#include <cstddef>
#include <cstdio>

#include <jpeglib.h>
#include <jerror.h>

#include <csetjmp>
#include <new>
#include <string>
#include <vector>

#include "picture_readers.h"

namespace qln {
namespace {

// Progressive files whose scans never end would keep the decoder busy for
// hours; real ones have a dozen scans or so.
constexpr int kMaxScans = 1000;

struct JpegErrors {
  jpeg_error_mgr manager;
  std::jmp_buf recovery;
  char text[JMSG_LENGTH_MAX] = {};
};

[[noreturn]] void leave(j_common_ptr info) {
  auto* errors = reinterpret_cast<JpegErrors*>(info->err);
  std::longjmp(errors->recovery, 1);
}

void keep_error(j_common_ptr info) {
  auto* errors = reinterpret_cast<JpegErrors*>(info->err);
  (*info->err->format_message)(info, errors->text);
  leave(info);
}

// Warnings are dropped, except those for compressed data that ends early or
// is damaged, after which the library would go on to the last row with
// made-up pixels (a few hundred bytes claiming 16000 x 16000 pixels would
// cost half a minute): those files are refused.
void keep_warning(j_common_ptr info, int level) {
  if (level >= 0) return;
  switch (info->err->msg_code) {
    case JWRN_JPEG_EOF:
    case JWRN_HIT_MARKER:
    case JWRN_HUFF_BAD_CODE:
    case JWRN_MUST_RESYNC:
      keep_error(info);
      return;
    default:
      return;
  }
}

void limit_scans(j_common_ptr info) {
  const auto* decompress = reinterpret_cast<j_decompress_ptr>(info);
  if (decompress->input_scan_number > kMaxScans) {
    auto* errors = reinterpret_cast<JpegErrors*>(info->err);
    std::snprintf(errors->text, sizeof errors->text, "more than %d scans", kMaxScans);
    leave(info);
  }
}

// The steps below hold no C++ objects with destructors, since the library
// reports errors by jumping back to their recovery points.

bool read_header(jpeg_decompress_struct* info, JpegErrors* errors) {
  if (setjmp(errors->recovery)) return false;
  jpeg_read_header(info, TRUE);
  return true;
}

bool start(jpeg_decompress_struct* info, JpegErrors* errors) {
  if (setjmp(errors->recovery)) return false;
  jpeg_start_decompress(info);
  return true;
}

bool read_row(jpeg_decompress_struct* info, JpegErrors* errors, JSAMPROW row) {
  if (setjmp(errors->recovery)) return false;
  return jpeg_read_scanlines(info, &row, 1) == 1;
}

struct Decompressor {
  jpeg_decompress_struct info;
  JpegErrors errors;
  jpeg_progress_mgr progress;
  Decompressor() {
    info.err = jpeg_std_error(&errors.manager);
    errors.manager.error_exit = keep_error;
    errors.manager.emit_message = keep_warning;
    jpeg_create_decompress(&info);
    progress.progress_monitor = limit_scans;
    info.progress = &progress;
  }
  ~Decompressor() { jpeg_destroy_decompress(&info); }
};

}  // namespace

bool read_jpeg(std::FILE* file, GreyRows& rows, std::string* reason, PngFault* fault) {
  *fault = PngFault::kDamaged;
  Decompressor jpeg;
  jpeg_stdio_src(&jpeg.info, file);
  if (!read_header(&jpeg.info, &jpeg.errors)) {
    *reason = damaged("JPEG", jpeg.errors.text);
    return false;
  }
  switch (jpeg.info.jpeg_color_space) {
    case JCS_GRAYSCALE:
      jpeg.info.out_color_space = JCS_GRAYSCALE;
      break;
    case JCS_CMYK:
    case JCS_YCCK:
      *reason = "a CMYK JPEG picture, which qln does not read";
      return false;
    default:
      jpeg.info.out_color_space = JCS_RGB;
      break;
  }
  if (!rows.start(jpeg.info.image_width, jpeg.info.image_height, reason, fault)) return false;
  *fault = PngFault::kDamaged;
  if (!start(&jpeg.info, &jpeg.errors)) {
    *reason = damaged("JPEG", jpeg.errors.text);
    return false;
  }
  const int channels = jpeg.info.output_components;
  std::vector<JSAMPLE> row;
  try {
    row.resize(static_cast<std::size_t>(jpeg.info.output_width) * channels);
  } catch (const std::bad_alloc&) {
    *fault = PngFault::kNoMemory;
    *reason = "no memory for a row of the picture";
    return false;
  }
  for (JDIMENSION y = 0; y < jpeg.info.output_height; ++y) {
    if (!read_row(&jpeg.info, &jpeg.errors, row.data())) {
      *reason = damaged("JPEG", jpeg.errors.text);
      return false;
    }
    if (!rows.put(static_cast<int>(y), row.data(), channels, 1)) {
      *fault = PngFault::kNoMemory;
      *reason = kNoMemoryForRows;
      return false;
    }
  }
  return true;
}

}  // namespace qln
