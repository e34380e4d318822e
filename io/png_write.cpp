// PNG writing: new grey pictures and whole-file saves through an OutputFile, so
// that a failed save leaves any existing file as it was.
#include <png.h>
#include <zlib.h>

#include <csetjmp>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "io/output_file.h"
#include "io/png_image.h"
#include "png_state.h"

namespace qln {
namespace {

// Records an 8-bit grey picture of the given size and rows in `info`.
bool describe_grey_picture(png_structp png, png_infop info, int width, int height,
                           png_bytepp rows) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
               PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_set_rows(png, info, rows);
  return true;
}

// The library's output goes through the OutputFile, which keeps the first
// error the system reports; a refused write ends the library's work at once.
void write_to_output(png_structp png, png_bytep data, png_size_t length) {
  auto* output = static_cast<OutputFile*>(png_get_io_ptr(png));
  if (!output->write(data, length)) png_error(png, "write failed");
}

// Flushing is left to OutputFile::commit.
void flush_output(png_structp) {}

// Writes the header and chunks recorded in `info` and the given rows.
// Free of C++ objects with destructors for the same reason as above.
bool write_whole_png(png_infop info, png_bytepp rows, OutputFile* output) {
  png_structp png =
      png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, keep_error_text, keep_warning_text);
  if (png == nullptr) return false;
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  // Decoded pixels of a palette picture may exceed its palette; that is the
  // picture the user has now, so write it rather than refuse it.
  png_set_benign_errors(png, 1);
  png_set_write_fn(png, output, write_to_output, flush_output);
  // Pictures of whole bytes per sample (decoded pictures among them) get the
  // Paeth filter on every row and run-length matching only: about five times
  // faster than the library's default search over all filters and its
  // level 6, and on decoded photographs a few percent smaller. Palette and
  // packed pictures keep the library's defaults, which suit them.
  if (png_get_color_type(png, info) != PNG_COLOR_TYPE_PALETTE &&
      png_get_bit_depth(png, info) >= 8) {
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_PAETH);
    png_set_compression_strategy(png, Z_RLE);
    png_set_compression_level(png, 1);
  }
  png_write_info(png, info);
  png_write_image(png, rows);
  png_write_end(png, info);
  png_destroy_write_struct(&png, nullptr);
  return true;
}

void pack_row(const png_byte* bytes, png_byte* packed, int width, int depth, bool is_grey) {
  const int per_byte = 8 / depth;
  const int max_value = (1 << depth) - 1;
  std::memset(packed, 0, static_cast<std::size_t>((width * depth + 7) / 8));
  for (int x = 0; x < width; ++x) {
    int value = is_grey ? bytes[x] >> (8 - depth) : bytes[x];
    if (value > max_value) value = max_value;
    const int shift = 8 - depth * (x % per_byte + 1);
    packed[x / per_byte] = static_cast<png_byte>(packed[x / per_byte] | (value << shift));
  }
}

}  // namespace

std::unique_ptr<PngImage> PngImage::create_grey(int width, int height, RowStorage storage) {
  if (width < 1 || height < 1) return nullptr;
  auto state = std::make_unique<State>();
  state->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &state->messages, keep_error_text,
                                      keep_warning_text);
  if (state->png == nullptr) return nullptr;
  state->info = png_create_info_struct(state->png);
  if (state->info == nullptr) return nullptr;
  const auto rows = static_cast<png_uint_32>(height);
  try {
    state->rows.resize(rows);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  const auto row_bytes = static_cast<std::size_t>(width);
  if (storage == RowStorage::kOneBlock) {
    if (rows > std::numeric_limits<std::size_t>::max() / row_bytes) return nullptr;
    try {
      state->storage.emplace_back(row_bytes * rows, png_byte{0});
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
    png_byte* block = state->storage.front().data();
    for (png_uint_32 y = 0; y < rows; ++y) state->rows[y] = block + y * row_bytes;
  } else {
    for (png_uint_32 y = 0; y < rows; ++y) {
      state->rows[y] = block_row(&state->storage, y, rows, row_bytes);
      if (state->rows[y] == nullptr) return nullptr;
    }
  }
  if (!describe_grey_picture(state->png, state->info, width, height, state->rows.data())) {
    return nullptr;
  }
  return std::make_unique<PngImage>(std::move(state));
}

bool PngImage::save(const char* path, std::string* error) const {
  OutputFile output;
  std::string reason;
  if (!output.open(path, &reason)) {
    set_error(error, reason.c_str());
    return false;
  }
  return write_to(output, error);
}

bool PngImage::write_to(OutputFile& output, std::string* error) const {
  // Sub-byte pictures go back to their own depth.
  std::vector<png_byte> packed_storage;
  std::vector<png_bytep> packed_rows;
  png_bytepp rows = state_->rows.data();
  if (state_->packed_depth != 0) {
    const int w = width();
    const std::size_t packed_bytes = static_cast<std::size_t>((w * state_->packed_depth + 7) / 8);
    try {
      packed_storage.resize(packed_bytes * state_->rows.size());
      packed_rows.resize(state_->rows.size());
    } catch (const std::bad_alloc&) {
      output.discard();
      set_error(error, "no memory to write the picture");
      return false;
    }
    const bool is_grey = color_type() == PNG_COLOR_TYPE_GRAY;
    for (std::size_t y = 0; y < state_->rows.size(); ++y) {
      packed_rows[y] = packed_storage.data() + packed_bytes * y;
      pack_row(state_->rows[y], packed_rows[y], w, state_->packed_depth, is_grey);
    }
    rows = packed_rows.data();
  }
  std::string reason;
  if (!write_whole_png(state_->info, rows, &output)) {
    // A write the system refused is reported with the system's reason.
    if (!output.write_failed(&reason)) reason = "the picture could not be written";
    output.discard();
    set_error(error, reason.c_str());
    return false;
  }
  if (!output.commit(&reason)) {
    set_error(error, reason.c_str());
    return false;
  }
  return true;
}
}  // namespace qln
