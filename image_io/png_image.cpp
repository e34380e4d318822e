// PngImage: whole-file PNG reading and writing through libpng, with safe saves.
#include "image_io/png_image.h"

#include <png.h>
#include <zlib.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "stream/file_handle.h"
#include "stream/input_file.h"
#include "stream/output_file.h"

namespace qln {

// The libpng structures that own the picture's header and ancillary chunks,
// and the rows, one byte or more per pixel, in storage of our own.
struct PngImage::State {
  png_structp png = nullptr;  // a read structure; it owns `info`
  char error_text[128] = {};  // the library's last error, for the reason given
  png_infop info = nullptr;
  int packed_depth = 0;  // 1, 2 or 4 when rows were expanded from that depth
  std::vector<png_byte> storage;
  std::vector<png_bytep> rows;

  ~State() {
    if (png != nullptr) png_destroy_read_struct(&png, &info, nullptr);
  }
};

namespace {

void set_error(std::string* error, const char* text) {
  if (error != nullptr) *error = text;
}

// The library's error handler: keeps its text (when there is room for it)
// for the reason the caller gives, and returns to the recovery point.
void keep_error_text(png_structp png, png_const_charp message) {
  auto* text = static_cast<char*>(png_get_error_ptr(png));
  if (text != nullptr) std::snprintf(text, sizeof(PngImage::State::error_text), "%s", message);
  png_longjmp(png, 1);
}

// Runs the library's whole-file read. Kept free of C++ objects with
// destructors, since the library reports errors by jumping back here.
bool read_whole_png(png_structp png, png_infop info, std::FILE* file) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_init_io(png, file);
  png_read_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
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
      png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, keep_error_text, nullptr);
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

// Records an 8-bit grey picture of the given size and rows in `info`.
// Free of C++ objects with destructors for the same reason as above.
bool describe_gray_picture(png_structp png, png_infop info, int width, int height,
                           png_bytepp rows) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
               PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_set_rows(png, info, rows);
  return true;
}

// Grey levels of a sub-byte depth scaled to 0..255 (1 bit: x255, 2: x85, 4: x17).
int gray_scale_factor(int depth) { return 255 / ((1 << depth) - 1); }

void expand_packed_row(const png_byte* packed, png_byte* out, int width, int depth,
                       bool is_gray) {
  const int per_byte = 8 / depth;
  const int mask = (1 << depth) - 1;
  const int factor = is_gray ? gray_scale_factor(depth) : 1;
  for (int x = 0; x < width; ++x) {
    const int shift = 8 - depth * (x % per_byte + 1);
    out[x] = static_cast<png_byte>(((packed[x / per_byte] >> shift) & mask) * factor);
  }
}

void pack_row(const png_byte* bytes, png_byte* packed, int width, int depth, bool is_gray) {
  const int per_byte = 8 / depth;
  const int max_value = (1 << depth) - 1;
  std::memset(packed, 0, static_cast<std::size_t>((width * depth + 7) / 8));
  for (int x = 0; x < width; ++x) {
    int value = is_gray ? bytes[x] >> (8 - depth) : bytes[x];
    if (value > max_value) value = max_value;
    const int shift = 8 - depth * (x % per_byte + 1);
    packed[x / per_byte] = static_cast<png_byte>(packed[x / per_byte] | (value << shift));
  }
}

// Moves the rows libpng read into our own storage, one byte per pixel for
// sub-byte depths, and points the info record at them.
bool adopt_rows(PngImage::State& state) {
  png_structp png = state.png;
  png_infop info = state.info;
  const png_uint_32 width = png_get_image_width(png, info);
  const png_uint_32 height = png_get_image_height(png, info);
  const int depth = png_get_bit_depth(png, info);
  const int color_type = png_get_color_type(png, info);
  const std::size_t row_bytes = png_get_rowbytes(png, info);
  const bool packed = depth < 8;
  const std::size_t stride = packed ? width : row_bytes;
  png_bytepp library_rows = png_get_rows(png, info);
  if (library_rows == nullptr) return false;
  try {
    state.storage.assign(stride * height, 0);
    state.rows.resize(height);
  } catch (const std::bad_alloc&) {
    return false;
  }
  for (png_uint_32 y = 0; y < height; ++y) {
    png_byte* out = state.storage.data() + stride * y;
    if (packed) {
      expand_packed_row(library_rows[y], out, static_cast<int>(width), depth,
                        color_type == PNG_COLOR_TYPE_GRAY);
    } else {
      std::memcpy(out, library_rows[y], row_bytes);
    }
    state.rows[y] = out;
  }
  state.packed_depth = packed ? depth : 0;
  // png_set_rows releases the library's own rows and adopts ours (not owned).
  png_set_rows(png, info, state.rows.data());
  return true;
}

}  // namespace

PngImage::PngImage(std::unique_ptr<State> state) : state_(std::move(state)) {}

PngImage::~PngImage() = default;

std::unique_ptr<PngImage> PngImage::load(const char* path, std::string* error) {
  std::string reason;
  const FileHandle file = open_input_file(path, &reason);
  if (!file) {
    set_error(error, reason.c_str());
    return nullptr;
  }
  return read_from(file.get(), error);
}

std::unique_ptr<PngImage> PngImage::read_from(std::FILE* file, std::string* error) {
  auto state = std::make_unique<State>();
  state->png =
      png_create_read_struct(PNG_LIBPNG_VER_STRING, state->error_text, keep_error_text, nullptr);
  if (state->png == nullptr) {
    set_error(error, "no memory for the PNG reader");
    return nullptr;
  }
  state->info = png_create_info_struct(state->png);
  if (state->info == nullptr) {
    set_error(error, "no memory for the PNG reader");
    return nullptr;
  }
  if (!read_whole_png(state->png, state->info, file)) {
    const std::string reason = std::string("the file is not a PNG picture or is damaged (") +
                               state->error_text + ")";
    set_error(error, reason.c_str());
    return nullptr;
  }
  if (!adopt_rows(*state)) {
    set_error(error, "no memory for the picture");
    return nullptr;
  }
  return std::make_unique<PngImage>(std::move(state));
}

std::unique_ptr<PngImage> PngImage::create_gray(int width, int height) {
  if (width < 1 || height < 1) return nullptr;
  auto state = std::make_unique<State>();
  state->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (state->png == nullptr) return nullptr;
  state->info = png_create_info_struct(state->png);
  if (state->info == nullptr) return nullptr;
  try {
    state->storage.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), 0);
    state->rows.resize(static_cast<std::size_t>(height));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  for (int y = 0; y < height; ++y) {
    state->rows[static_cast<std::size_t>(y)] =
        state->storage.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(width);
  }
  if (!describe_gray_picture(state->png, state->info, width, height, state->rows.data())) {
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
    const bool is_gray = color_type() == PNG_COLOR_TYPE_GRAY;
    for (std::size_t y = 0; y < state_->rows.size(); ++y) {
      packed_rows[y] = packed_storage.data() + packed_bytes * y;
      pack_row(state_->rows[y], packed_rows[y], w, state_->packed_depth, is_gray);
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

int PngImage::width() const {
  return static_cast<int>(png_get_image_width(state_->png, state_->info));
}

int PngImage::height() const {
  return static_cast<int>(png_get_image_height(state_->png, state_->info));
}

int PngImage::bit_depth() const { return png_get_bit_depth(state_->png, state_->info); }

int PngImage::color_type() const { return png_get_color_type(state_->png, state_->info); }

int PngImage::interlace_type() const { return png_get_interlace_type(state_->png, state_->info); }

PixelRows PngImage::pixels() const {
  PixelRows view;
  view.width = width();
  view.height = height();
  view.rows = state_->rows.data();
  return view;
}

// ---------------------------------------------------------------------------
// Grey levels for qln.

namespace {

// Rec. 601 luma of 8-bit samples, rounded (halves up).
png_byte luma(int red, int green, int blue) {
  return static_cast<png_byte>((299 * red + 587 * green + 114 * blue + 500) / 1000);
}

// Turns one row as it is held (8 or 16 bits a sample, or sub-byte depths
// expanded to a byte a pixel) into grey levels.
void luma_row(const png_byte* in, png_byte* out, int width, int depth, int color_type,
              const png_byte* palette_luma) {
  const int sample_bytes = depth == 16 ? 2 : 1;  // the high byte comes first
  int channels = 1;
  if (color_type == PNG_COLOR_TYPE_GRAY_ALPHA) channels = 2;
  if (color_type == PNG_COLOR_TYPE_RGB) channels = 3;
  if (color_type == PNG_COLOR_TYPE_RGB_ALPHA) channels = 4;
  const int step = channels * sample_bytes;
  for (int x = 0; x < width; ++x) {
    const png_byte* pixel = in + static_cast<std::size_t>(x) * step;
    if (color_type == PNG_COLOR_TYPE_PALETTE) {
      out[x] = palette_luma[pixel[0]];
    } else if (channels >= 3) {
      out[x] = luma(pixel[0], pixel[sample_bytes], pixel[2 * sample_bytes]);
    } else {
      out[x] = pixel[0];
    }
  }
}

}  // namespace

bool PngImage::read_gray(GrayReading reading, GrayPicture* gray, std::string* error) const {
  const int w = width();
  const int h = height();
  if (!gray->reset(w, h)) {
    set_error(error, "no memory for the picture");
    return false;
  }
  // Indices past the palette's end read as black.
  png_byte palette_luma[256] = {};
  const int type = color_type();
  if (type == PNG_COLOR_TYPE_PALETTE) {
    png_colorp palette = nullptr;
    int entries = 0;
    if (png_get_PLTE(state_->png, state_->info, &palette, &entries) != 0) {
      for (int i = 0; i < entries && i < 256; ++i) {
        palette_luma[i] = luma(palette[i].red, palette[i].green, palette[i].blue);
      }
    }
  }
  for (int y = 0; y < h; ++y) {
    const png_byte* in = state_->rows[static_cast<std::size_t>(y)];
    if (reading == GrayReading::kFirstByte) {
      std::memcpy(gray->row(y), in, static_cast<std::size_t>(w));
    } else {
      luma_row(in, gray->row(y), w, bit_depth(), type, palette_luma);
    }
  }
  return true;
}

bool GrayPicture::reset(int width, int height, std::uint8_t fill) {
  width_ = 0;
  height_ = 0;
  levels_.clear();
  rows_.clear();
  if (width < 1 || height < 1) return false;
  try {
    levels_.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), fill);
    rows_.resize(static_cast<std::size_t>(height));
  } catch (const std::bad_alloc&) {
    levels_.clear();
    return false;
  }
  for (int y = 0; y < height; ++y) {
    rows_[static_cast<std::size_t>(y)] =
        levels_.data() + static_cast<std::size_t>(y) * static_cast<std::size_t>(width);
  }
  width_ = width;
  height_ = height;
  return true;
}

PixelRows GrayPicture::pixels() const {
  PixelRows view;
  view.width = width_;
  view.height = height_;
  view.rows = rows_.data();
  return view;
}

}  // namespace qln
