// PNG reading: whole files from a path, an open stream or memory, judged against
// the caller's limits before anything is allocated for the picture's size.
#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "io/file_handle.h"
#include "io/input_file.h"
#include "io/png_image.h"
#include "png_state.h"

namespace qln {
namespace {

// Ancillary chunks the library keeps for one picture (text, palettes of
// suggestions, unknown chunks), and the most it allocates for any one of
// them, compressed text and profiles included once inflated: together far
// below what a picture of any useful size takes, and more than real files use.
constexpr png_uint_32 kChunkCacheMax = 16;
constexpr png_alloc_size_t kChunkMallocMax = png_alloc_size_t{1} << 20;

png_uint_32 big_endian_32(const png_byte* bytes) {
  return (png_uint_32{bytes[0]} << 24) | (png_uint_32{bytes[1]} << 16) |
         (png_uint_32{bytes[2]} << 8) | png_uint_32{bytes[3]};
}

// Compressed picture data the library may still read once every row is in:
// the end of the compressed stream, which may come in a chunk of its own.
// More is data no row needs, which the library would inflate to the end
// (gigabytes from a megabyte), so the file is refused instead.
constexpr std::uint64_t kDataAfterLastRow = 4096;

// Where the library's bytes come from: an open stream or a block of memory.
// The bytes are watched as they pass: the first ones, so that a header the
// library refuses (a side over the limit set below) can still be described by
// its size, and the chunk structure, so that picture data read after the
// last row is counted and a chunk longer than any the library may allocate
// is refused from its length (the library only warns of it, then allocates
// and clears the whole length, gigabytes for a file of a few bytes).
struct PngSource {
  std::FILE* file = nullptr;
  const png_byte* data = nullptr;
  std::size_t size = 0;
  std::size_t offset = 0;

  png_byte head[24] = {};  // signature, IHDR length and type, width, height
  std::size_t head_length = 0;

  std::uint64_t position = 0;     // bytes read so far
  std::uint64_t next_chunk = 8;   // where the next chunk's length and type start
  png_byte chunk_header[8] = {};
  std::uint64_t data_start = 0;   // the current chunk's data
  std::uint64_t data_end = 0;
  bool in_picture_data = false;   // the current chunk is an IDAT

  // Rows of all passes the library has still to decode; none are counted
  // before reading them starts.
  std::uint64_t rows_left = UINT64_MAX;
  std::uint64_t data_after_last_row = 0;

  char problem[96] = {};  // why watch_chunks refused the bytes
};

// Follows the chunks through `length` bytes read at the source's position;
// false, with the source's problem set, when they bring a chunk too long to
// hold or too much picture data after the last row.
bool watch_chunks(PngSource* source, const png_byte* bytes, std::size_t length) {
  const std::uint64_t end = source->position + length;
  std::uint64_t at = source->position;
  while (at < end) {
    if (at >= source->next_chunk && at < source->next_chunk + 8) {
      const std::uint64_t i = at - source->next_chunk;
      source->chunk_header[i] = bytes[at - source->position];
      ++at;
      if (i == 7) {
        source->data_start = source->next_chunk + 8;
        source->data_end = source->data_start + big_endian_32(source->chunk_header);
        source->in_picture_data = std::memcmp(source->chunk_header + 4, "IDAT", 4) == 0;
        source->next_chunk = source->data_end + 4;  // past the CRC
        const png_uint_32 chunk_length = big_endian_32(source->chunk_header);
        if (!source->in_picture_data && chunk_length > kChunkMallocMax) {
          std::snprintf(source->problem, sizeof source->problem,
                        "a chunk of %lu bytes, more than the %lu a chunk may have",
                        static_cast<unsigned long>(chunk_length),
                        static_cast<unsigned long>(kChunkMallocMax));
          return false;
        }
      }
      continue;
    }
    const std::uint64_t stop = std::min(end, std::max(at + 1, source->next_chunk));
    if (source->in_picture_data && source->rows_left == 0) {
      const std::uint64_t from = std::max(at, source->data_start);
      const std::uint64_t to = std::min(stop, source->data_end);
      if (to > from) source->data_after_last_row += to - from;
    }
    at = stop;
  }
  source->position = end;
  if (source->data_after_last_row > kDataAfterLastRow) {
    std::snprintf(source->problem, sizeof source->problem, "%s",
                  "too much picture data after the last row");
    return false;
  }
  return true;
}

void read_from_source(png_structp png, png_bytep out, png_size_t length) {
  auto* source = static_cast<PngSource*>(png_get_io_ptr(png));
  std::size_t got = 0;
  if (source->file != nullptr) {
    got = std::fread(out, 1, length, source->file);
  } else {
    got = std::min(length, source->size - source->offset);
    if (got > 0) std::memcpy(out, source->data + source->offset, got);
    source->offset += got;
  }
  const std::size_t kept = std::min(got, sizeof source->head - source->head_length);
  std::memcpy(source->head + source->head_length, out, kept);
  source->head_length += kept;
  if (!watch_chunks(source, out, got)) png_error(png, source->problem);
  // The library's own reader says the same for a short or failed read.
  if (got < length) png_error(png, "Read Error");
}

// Called by the library for every row it decodes, before it reads on.
void count_decoded_row(png_structp png, png_row_infop, png_bytep) {
  auto* source = static_cast<PngSource*>(png_get_io_ptr(png));
  if (source->rows_left > 0) --source->rows_left;
}

// Rows the library decodes in all: those of each interlace pass that has
// pixels, or the picture's own.
std::uint64_t decoded_rows(png_uint_32 width, png_uint_32 height, int passes) {
  if (passes == 1) return height;
  std::uint64_t rows = 0;
  for (int pass = 0; pass < 7; ++pass) {
    if (PNG_PASS_COLS(width, pass) != 0) rows += PNG_PASS_ROWS(height, pass);
  }
  return rows;
}

// The size the source's header claims, when its first bytes are a PNG
// signature and the start of a header chunk.
bool claimed_size(const PngSource& source, png_uint_32* width, png_uint_32* height) {
  if (source.head_length < sizeof source.head) return false;
  if (png_sig_cmp(source.head, 0, 8) != 0) return false;
  if (big_endian_32(source.head + 8) != 13 || std::memcmp(source.head + 12, "IHDR", 4) != 0) {
    return false;
  }
  *width = big_endian_32(source.head + 16);
  *height = big_endian_32(source.head + 20);
  return *width >= 1 && *width <= PNG_UINT_31_MAX && *height >= 1 && *height <= PNG_UINT_31_MAX;
}

// The longest side the library accepts: no side of a picture within the
// pixel limit is longer.
png_uint_32 side_limit(std::uint64_t max_pixels) {
  return static_cast<png_uint_32>(std::min<std::uint64_t>(max_pixels, PNG_UINT_31_MAX));
}

std::string size_text(std::uint64_t width, std::uint64_t height) {
  return std::to_string(width) + " x " + std::to_string(height) + " pixels";
}

// Why a picture of this size is refused, or empty when it is not: the
// caller's reason first, as it knows best what it can use.
std::string size_problem(png_uint_32 width, png_uint_32 height, const PngLimits& limits) {
  if (limits.refuse_size) {
    std::string problem = limits.refuse_size(static_cast<int>(width), static_cast<int>(height));
    if (!problem.empty()) return problem;
  }
  if (std::uint64_t{width} * height > limits.max_pixels) {
    return "the picture is " + size_text(width, height) + "; a picture may have at most " +
           std::to_string(limits.max_pixels) + " pixels";
  }
  return std::string();
}

// The steps of a read below are kept free of C++ objects with destructors,
// since the library reports errors by jumping back to their recovery points.

// Reads the signature, the header and the chunks before the picture's data.
bool read_header(png_structp png, png_infop info) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_info(png, info);
  return true;
}

// Prepares row reading (all interlace passes combined); the library
// allocates its row buffers for the picture's width here.
bool start_rows(png_structp png, png_infop info, int* passes) {
  if (setjmp(png_jmpbuf(png))) return false;
  *passes = png_set_interlace_handling(png);
  png_set_read_user_transform_fn(png, count_decoded_row);
  png_read_update_info(png, info);
  return true;
}

// Reads the next row of the current pass into `row`.
bool read_row(png_structp png, png_bytep row) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_row(png, row, nullptr);
  return true;
}

// Reads the chunks after the picture's data.
bool read_end(png_structp png, png_infop info) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_end(png, info);
  return true;
}

void expand_packed_row(const png_byte* packed, png_byte* out, int width, int depth, bool is_grey) {
  const int per_byte = 8 / depth;
  const int mask = (1 << depth) - 1;
  const int factor = is_grey ? grey_scale_factor(depth) : 1;
  for (int x = 0; x < width; ++x) {
    const int shift = 8 - depth * (x % per_byte + 1);
    out[x] = static_cast<png_byte>(((packed[x / per_byte] >> shift) & mask) * factor);
  }
}

// Reads every row into storage of our own, one byte per pixel for sub-byte
// depths. A picture without interlacing gets its rows allocated as reading
// reaches them, so that a file that ends early never costs the whole picture.
PngFault read_rows(PngImage::State& state, int passes) {
  png_structp png = state.png;
  png_infop info = state.info;
  const png_uint_32 width = png_get_image_width(png, info);
  const png_uint_32 height = png_get_image_height(png, info);
  const int depth = png_get_bit_depth(png, info);
  const bool is_grey = png_get_color_type(png, info) == PNG_COLOR_TYPE_GRAY;
  const std::size_t row_bytes = png_get_rowbytes(png, info);
  const bool packed = depth < 8;
  const std::size_t stride = packed ? width : row_bytes;
  std::vector<png_byte> packed_row;
  try {
    state.rows.resize(height);
    if (packed) packed_row.resize(row_bytes);
  } catch (const std::bad_alloc&) {
    return PngFault::kNoMemory;
  }

  if (passes == 1) {
    for (png_uint_32 y = 0; y < height; ++y) {
      png_byte* row = block_row(&state.storage, y, height, stride);
      if (row == nullptr) return PngFault::kNoMemory;
      state.rows[y] = row;
      if (!read_row(png, packed ? packed_row.data() : row)) return PngFault::kDamaged;
      if (packed) {
        expand_packed_row(packed_row.data(), row, static_cast<int>(width), depth, is_grey);
      }
    }
  } else {
    // Every pass adds pixels to rows all over the picture, so all are
    // allocated first; sub-byte rows are expanded once all passes are in.
    RowBlocks packed_storage;
    RowBlocks* read_storage = packed ? &packed_storage : &state.storage;
    std::vector<png_bytep> pass_rows;
    try {
      pass_rows.resize(height);
    } catch (const std::bad_alloc&) {
      return PngFault::kNoMemory;
    }
    for (png_uint_32 y = 0; y < height; ++y) {
      pass_rows[y] = block_row(read_storage, y, height, row_bytes);
      if (pass_rows[y] == nullptr) return PngFault::kNoMemory;
    }
    for (int pass = 0; pass < passes; ++pass) {
      for (png_uint_32 y = 0; y < height; ++y) {
        if (!read_row(png, pass_rows[y])) return PngFault::kDamaged;
      }
    }
    for (png_uint_32 y = 0; y < height; ++y) {
      state.rows[y] = packed ? block_row(&state.storage, y, height, stride) : pass_rows[y];
      if (state.rows[y] == nullptr) return PngFault::kNoMemory;
      if (packed) {
        expand_packed_row(pass_rows[y], state.rows[y], static_cast<int>(width), depth, is_grey);
      }
    }
  }
  state.packed_depth = packed ? depth : 0;
  return PngFault::kNone;
}

std::string damaged_reason(const PngImage::State& state) {
  return std::string("the file is not a PNG picture or is damaged (") +
         state.messages.error_text + ")";
}

// The whole read: the header first, judged against the limits before the
// library or this code allocates anything for the picture's size, then the
// rows and the chunks after them.
std::unique_ptr<PngImage> read_png(PngSource& source, const PngLimits& limits,
                                   std::string* error, PngFault* fault) {
  PngFault unused_fault;
  if (fault == nullptr) fault = &unused_fault;
  *fault = PngFault::kNoMemory;
  auto state = std::make_unique<PngImage::State>();
  state->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &state->messages, keep_error_text,
                                      keep_warning_text);
  if (state->png == nullptr) {
    set_error(error, "no memory for the PNG reader");
    return nullptr;
  }
  state->info = png_create_info_struct(state->png);
  if (state->info == nullptr) {
    set_error(error, "no memory for the PNG reader");
    return nullptr;
  }
  png_structp png = state->png;
  const png_uint_32 longest_side = side_limit(limits.max_pixels);
  png_set_user_limits(png, longest_side, longest_side);
  png_set_chunk_cache_max(png, kChunkCacheMax);
  png_set_chunk_malloc_max(png, kChunkMallocMax);
  png_set_read_fn(png, &source, read_from_source);

  png_uint_32 width = 0;
  png_uint_32 height = 0;
  const bool header_read = read_header(png, state->info);
  if (header_read) {
    width = png_get_image_width(png, state->info);
    height = png_get_image_height(png, state->info);
  } else if (!claimed_size(source, &width, &height) ||
             (width <= longest_side && height <= longest_side)) {
    // Refused for a reason other than a side over the limit.
    *fault = PngFault::kDamaged;
    set_error(error, damaged_reason(*state).c_str());
    return nullptr;
  }
  const std::string problem = size_problem(width, height, limits);
  if (!problem.empty()) {
    *fault = PngFault::kTooLarge;
    set_error(error, problem.c_str());
    return nullptr;
  }
  if (!header_read) {
    // A side over the library's limit is over the pixel limit too.
    *fault = PngFault::kDamaged;
    set_error(error, damaged_reason(*state).c_str());
    return nullptr;
  }

  int passes = 1;
  *fault = PngFault::kDamaged;
  if (start_rows(png, state->info, &passes)) {
    source.rows_left = decoded_rows(width, height, passes);
    *fault = read_rows(*state, passes);
  }
  if (*fault == PngFault::kNone && !read_end(png, state->info)) *fault = PngFault::kDamaged;
  if (*fault == PngFault::kNoMemory) {
    set_error(error, ("no memory for the picture of " + size_text(width, height)).c_str());
    return nullptr;
  }
  if (*fault != PngFault::kNone) {
    set_error(error, damaged_reason(*state).c_str());
    return nullptr;
  }
  // The info record now points at our rows (not owned), for a later save.
  png_set_rows(png, state->info, state->rows.data());
  return std::make_unique<PngImage>(std::move(state));
}

}  // namespace

std::unique_ptr<PngImage> PngImage::load(const char* path, std::string* error) {
  return load(path, PngLimits(), error);
}

std::unique_ptr<PngImage> PngImage::load(const char* path, const PngLimits& limits,
                                         std::string* error, PngFault* fault) {
  std::string reason;
  const FileHandle file = open_input_file(path, &reason);
  if (!file) {
    if (fault != nullptr) *fault = PngFault::kCannotOpen;
    set_error(error, reason.c_str());
    return nullptr;
  }
  return read_from(file.get(), limits, error, fault);
}

std::unique_ptr<PngImage> PngImage::read_from(std::FILE* file, std::string* error) {
  return read_from(file, PngLimits(), error);
}

std::unique_ptr<PngImage> PngImage::read_from(std::FILE* file, const PngLimits& limits,
                                              std::string* error, PngFault* fault) {
  PngSource source;
  source.file = file;
  return read_png(source, limits, error, fault);
}

std::unique_ptr<PngImage> PngImage::read_from_memory(const std::uint8_t* data, std::size_t size,
                                                     const PngLimits& limits, std::string* error,
                                                     PngFault* fault) {
  PngSource source;
  source.data = data;
  source.size = size;
  return read_png(source, limits, error, fault);
}
}  // namespace qln
