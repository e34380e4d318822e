// Picture files of every format qln reads: the format told by the first bytes,
// the stream handed on from its first byte (a pipe too), rows made grey as
// they come; and PGM files written.
#include "io/picture_file.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#endif

#include "io/file_handle.h"
#include "io/luma.h"
#include "io/output_file.h"
#include "picture_readers.h"

namespace qln {
namespace {

// Twelve bytes reach the end of the longest signature format_of checks: RIFF in bytes 0 to 3 and
// WEBP in bytes 8 to 11. With fewer, a WebP file would come out as kUnknown.
constexpr std::size_t kHeadBytes = 12;

// The length is tested first, so a short head is never read past its end. The count is passed in
// because the TIFF signatures contain a zero byte, where a string comparison would stop.
bool starts_with(const std::uint8_t* head, std::size_t length, const char* bytes,
                 std::size_t count) {
  return length >= count && std::memcmp(head, bytes, count) == 0;
}

// The first bytes, already read to tell the format, then the rest of the
// stream: the readers see the file from its start, also from a pipe.
struct Replay {
  std::uint8_t head[kHeadBytes] = {};
  std::size_t length = 0;
  std::size_t offset = 0;
  std::FILE* rest = nullptr;
  // The replayed stream's buffer: the readers ask for a few kilobytes at a
  // time, and each refill is one read of the rest, so a large picture comes
  // in 64 KiB system reads rather than 4 KiB ones.
  std::vector<char> buffer;
};

#ifndef _WIN32
// Gives out the head before anything from rest and never mixes the two in one call. A request for
// 4096 bytes first returns the 12 of a full head, and the next call reads on from rest. A short
// count is allowed here; only 0 means the end.
ssize_t replay_read(void* cookie, char* out, std::size_t size) {
  auto* replay = static_cast<Replay*>(cookie);
  if (replay->offset < replay->length) {
    const std::size_t count = std::min(size, replay->length - replay->offset);
    std::memcpy(out, replay->head + replay->offset, count);
    replay->offset += count;
    return static_cast<ssize_t>(count);
  }
  const std::size_t got = std::fread(out, 1, size, replay->rest);
  // Bytes that arrived before a failure are still delivered; -1 is returned only when the read
  // brought nothing, so that an error is not taken for the end of the file.
  if (got == 0 && std::ferror(replay->rest)) return -1;
  return static_cast<ssize_t>(got);
}

// The stream from its first byte again.
FileHandle replayed(Replay* replay, std::string* reason) {
  FileHandle stream(fopencookie(replay, "rb", {replay_read, nullptr, nullptr, nullptr}));
  if (!stream) {
    *reason = std::strerror(errno);
    return stream;
  }
  try {
    replay->buffer.resize(std::size_t{1} << 16);
    std::setvbuf(stream.get(), replay->buffer.data(), _IOFBF, replay->buffer.size());
  } catch (const std::bad_alloc&) {
    // The stream's own small buffer reads the same bytes.
  }
  return stream;
}
#else
// Windows has no stream made of functions: a file that can seek is read
// again from its start; anything else (a pipe) is copied whole into a
// temporary file that the system deletes when it is closed.
FileHandle replayed(Replay* replay, std::string* reason) {
  // The C library's fseek "succeeds" on a pipe without moving: ask the system.
  const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(replay->rest)));
  if (GetFileType(handle) == FILE_TYPE_DISK && std::fseek(replay->rest, 0, SEEK_SET) == 0) {
    // The caller owns the file: a second handle on it would close it twice.
    const int copy = _dup(_fileno(replay->rest));
    FileHandle stream(copy >= 0 ? _fdopen(copy, "rb") : nullptr);
    if (stream && std::fseek(stream.get(), 0, SEEK_SET) == 0) return stream;
    if (!stream && copy >= 0) _close(copy);
  }
  wchar_t folder[MAX_PATH + 1], name[MAX_PATH + 1];
  if (GetTempPathW(MAX_PATH + 1, folder) == 0 || GetTempFileNameW(folder, L"qln", 0, name) == 0) {
    *reason = "no temporary file for the picture";
    return nullptr;
  }
  FileHandle stream(_wfopen(name, L"w+bD"));
  if (!stream) {
    *reason = std::strerror(errno);
    DeleteFileW(name);
    return nullptr;
  }
  std::vector<char> buffer(1 << 16);
  std::fwrite(replay->head, 1, replay->length, stream.get());
  for (std::size_t got; (got = std::fread(buffer.data(), 1, buffer.size(), replay->rest)) > 0;) {
    std::fwrite(buffer.data(), 1, got, stream.get());
  }
  if (std::ferror(replay->rest) || std::ferror(stream.get()) || std::fflush(stream.get()) != 0 ||
      std::fseek(stream.get(), 0, SEEK_SET) != 0) {
    *reason = std::strerror(errno != 0 ? errno : EIO);
    return nullptr;
  }
  return stream;
}
#endif

// The format named for a reader this build does not have.
[[maybe_unused]] bool not_built(const char* format, std::string* reason, PngFault* fault) {
  *fault = PngFault::kDamaged;
  *reason = std::string(format) + " pictures are not read by this build of qln";
  return false;
}

std::string size_text(std::uint64_t width, std::uint64_t height) {
  return std::to_string(width) + " x " + std::to_string(height) + " pixels";
}

// Whether the rows follow one another in memory, each right after the last.
bool rows_in_one_block(const PixelRows& rows) {
  if (rows.height < 1) return false;
  const auto width = static_cast<std::size_t>(rows.width);
  for (int y = 1; y < rows.height; ++y) {
    if (rows.rows[y] != rows.rows[0] + static_cast<std::size_t>(y) * width) return false;
  }
  return true;
}

}  // namespace

PictureFormat format_of(const std::uint8_t* head, std::size_t length) {
  if (starts_with(head, length, "\x89PNG\r\n\x1a\n", 8)) return PictureFormat::kPng;
  if (starts_with(head, length, "\xff\xd8\xff", 3)) return PictureFormat::kJpeg;
  // Classic and big TIFF, either byte order.
  if (starts_with(head, length, "II*\0", 4) || starts_with(head, length, "MM\0*", 4) ||
      starts_with(head, length, "II+\0", 4) || starts_with(head, length, "MM\0+", 4)) {
    return PictureFormat::kTiff;
  }
  // A digit from 1 to 7 and then white space: "P5\n" passes, "P5x" does not. The zero byte is
  // excluded separately because strchr also finds the terminator of its string.
  if (length >= 3 && head[0] == 'P' && head[1] >= '1' && head[1] <= '7' &&
      std::strchr(" \t\n\v\f\r", head[2]) != nullptr && head[2] != '\0') {
    return PictureFormat::kPnm;
  }
  // Bytes 4 to 7 hold the RIFF size, which differs from file to file, so they are skipped.
  if (starts_with(head, length, "RIFF", 4) && length >= 12 &&
      std::memcmp(head + 8, "WEBP", 4) == 0) {
    return PictureFormat::kWebp;
  }
  return PictureFormat::kUnknown;
}

bool GreyRows::start(std::uint64_t width, std::uint64_t height, std::string* reason,
                     PngFault* fault) {
  *fault = PngFault::kTooLarge;
  if (width < 1 || height < 1) {
    *fault = PngFault::kDamaged;
    *reason = "the picture is " + size_text(width, height);
    return false;
  }
  if (width <= INT_MAX && height <= INT_MAX && limits_.refuse_size) {
    const std::string problem =
        limits_.refuse_size(static_cast<int>(width), static_cast<int>(height));
    if (!problem.empty()) {
      *reason = problem;
      return false;
    }
  }
  // Sides beyond an int are beyond any pixel limit too: the product cannot overflow here.
  if (width > INT_MAX || height > INT_MAX || width * height > limits_.max_pixels) {
    *reason = "the picture is " + size_text(width, height) + "; a picture may have at most " +
              std::to_string(limits_.max_pixels) + " pixels";
    return false;
  }
  width_ = static_cast<std::size_t>(width);
  height_ = static_cast<std::size_t>(height);
  *fault = PngFault::kNone;
  return true;
}

bool GreyRows::put(int y, const std::uint8_t* samples, int channels, int sample_bytes) {
  if (y < 0 || static_cast<std::size_t>(y) >= height_) return true;
  const std::size_t end = (static_cast<std::size_t>(y) + 1) * width_;
  if (levels_.size() < end) {
    try {
      if (levels_.capacity() < end) {
        // Doubling, from a megabyte, up to the whole picture.
        const std::size_t grown = std::max({end, 2 * levels_.capacity(), std::size_t{1} << 20});
        levels_.reserve(std::min(grown, width_ * height_));
      }
      levels_.resize(end);
    } catch (const std::bad_alloc&) {
      return false;
    }
  }
  std::uint8_t* row = levels_.data() + static_cast<std::size_t>(y) * width_;
  if (reading_ == GreyReading::kFirstByte) {
    std::memcpy(row, samples, width_);
  } else {
    luma_row(samples, row, static_cast<int>(width_), sample_bytes, channels);
  }
  return true;
}

bool GreyRows::finish(GreyImage* grey) {
  return grey->adopt(static_cast<int>(width_), static_cast<int>(height_), std::move(levels_));
}

bool read_rest(std::FILE* file, std::vector<std::uint8_t>* bytes, std::string* reason) {
  std::uint8_t block[65536];
  for (;;) {
    const std::size_t got = std::fread(block, 1, sizeof block, file);
    try {
      bytes->insert(bytes->end(), block, block + got);
    } catch (const std::bad_alloc&) {
      *reason = "no memory for the file";
      return false;
    }
    // A short block means the end or an error, which ferror tells apart below. A file of 100000
    // bytes gives 65536 and then 34464, and stops. Bytes appended before a failure stay in the
    // vector.
    if (got < sizeof block) break;
  }
  if (std::ferror(file)) {
    *reason = std::strerror(errno != 0 ? errno : EIO);
    return false;
  }
  return true;
}

std::string damaged(const char* format, const std::string& detail) {
  std::string text = std::string("the file is not a ") + format + " picture or is damaged";
  if (!detail.empty()) text += " (" + detail + ")";
  return text;
}

bool read_grey_picture(std::FILE* file, bool png_otherwise, const PngLimits& limits,
                       GreyReading reading, GreyImage* grey, std::string* reason, PngFault* fault) {
  Replay replay;
  replay.rest = file;
  replay.length = std::fread(replay.head, 1, kHeadBytes, file);
  PictureFormat format = format_of(replay.head, replay.length);
  if (format == PictureFormat::kUnknown) {
    if (!png_otherwise) {
      *fault = PngFault::kDamaged;
      *reason = kNotAPicture;
      return false;
    }
    format = PictureFormat::kPng;
  }
  const FileHandle stream = replayed(&replay, reason);
  if (!stream) {
    *fault = PngFault::kNoMemory;
    return false;
  }
  if (format == PictureFormat::kPng) {
    const std::unique_ptr<PngImage> image =
        PngImage::read_from(stream.get(), limits, reason, fault);
    if (!image) return false;
    if (!read_grey(*image, reading, grey, reason)) {
      *fault = PngFault::kNoMemory;
      return false;
    }
    return true;
  }
  GreyRows rows(limits, reading);
  bool read = false;
  switch (format) {
#if QLN_READ_JPEG_TIFF_WEBP
    case PictureFormat::kJpeg:
      read = read_jpeg(stream.get(), rows, reason, fault);
      break;
    case PictureFormat::kTiff:
      read = read_tiff(stream.get(), rows, reason, fault);
      break;
    default:
      read = read_webp(stream.get(), rows, reason, fault);
      break;
#else
    case PictureFormat::kJpeg:
      return not_built("JPEG", reason, fault);
    case PictureFormat::kTiff:
      return not_built("TIFF", reason, fault);
    default:
      return not_built("WebP", reason, fault);
#endif
    case PictureFormat::kPnm:
      read = read_pnm(stream.get(), rows, reason, fault);
      break;
  }
  if (!read) return false;
  if (!rows.finish(grey)) {
    *fault = PngFault::kNoMemory;
    *reason = kNoMemoryForRows;
    return false;
  }
  *fault = PngFault::kNone;
  return true;
}

bool write_pgm(const PixelRows& rows, OutputFile& output, std::string* reason) {
  const std::string header =
      "P5\n" + std::to_string(rows.width) + " " + std::to_string(rows.height) + "\n255\n";
  output.write(header.data(), header.size());
  const auto width = static_cast<std::size_t>(rows.width);
  if (rows_in_one_block(rows)) {
    // One write of every row: the stream sends the bulk to the system at once.
    output.write(rows.rows[0], width * static_cast<std::size_t>(rows.height));
  } else {
    for (int y = 0; y < rows.height; ++y) output.write(rows.rows[y], width);
  }
  if (output.write_failed(reason)) {
    output.discard();
    return false;
  }
  return output.commit(reason);
}

}  // namespace qln
