// PngImage: whole-file PNG reading and writing through libpng, with safe saves.
#include "app/png_image.h"

#include <png.h>
#include <zlib.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include "stream/file_handle.h"

namespace qln {

// The libpng structures that own the picture's header and ancillary chunks,
// and the rows, one byte or more per pixel, in storage of our own.
struct PngImage::State {
  png_structp png = nullptr;  // a read structure; it owns `info`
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

// Runs the library's whole-file read. Kept free of C++ objects with
// destructors, since the library reports errors by jumping back here.
bool read_whole_png(png_structp png, png_infop info, std::FILE* file) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_init_io(png, file);
  png_read_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
  return true;
}

// Writes the header and chunks recorded in `info` and the given rows.
// Free of C++ objects with destructors for the same reason as above.
bool write_whole_png(png_infop info, png_bytepp rows, std::FILE* file) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr) return false;
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  // Decoded pixels of a palette picture may exceed its palette; that is the
  // picture the user has now, so write it rather than refuse it.
  png_set_benign_errors(png, 1);
  png_init_io(png, file);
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

// Opens a new, exclusive file beside `path` for the save to write into.
FileHandle create_temporary_beside(const char* path, std::string* temp_path) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    char suffix[48];
#ifdef _WIN32
    std::snprintf(suffix, sizeof suffix, ".%d-%d.part", _getpid(), attempt);
#else
    std::snprintf(suffix, sizeof suffix, ".%d-%d.part", static_cast<int>(getpid()), attempt);
#endif
    *temp_path = std::string(path) + suffix;
#ifdef _WIN32
    const int fd = _open(temp_path->c_str(), _O_CREAT | _O_EXCL | _O_WRONLY | _O_BINARY,
                         _S_IREAD | _S_IWRITE);
    if (fd >= 0) return FileHandle(_fdopen(fd, "wb"));
#else
    const int fd = open(temp_path->c_str(), O_CREAT | O_EXCL | O_WRONLY, 0666);
    if (fd >= 0) return FileHandle(fdopen(fd, "wb"));
#endif
    if (errno != EEXIST) break;
  }
  temp_path->clear();
  return nullptr;
}

bool replace_file(const std::string& from, const char* to) {
#ifdef _WIN32
  return MoveFileExA(from.c_str(), to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
#else
  return std::rename(from.c_str(), to) == 0;
#endif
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
  FileHandle file(std::fopen(path, "rb"));
  if (!file) {
    set_error(error, "the file cannot be opened");
    return nullptr;
  }
  auto state = std::make_unique<State>();
  state->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (state->png == nullptr) {
    set_error(error, "no memory for the PNG reader");
    return nullptr;
  }
  state->info = png_create_info_struct(state->png);
  if (state->info == nullptr) {
    set_error(error, "no memory for the PNG reader");
    return nullptr;
  }
  if (!read_whole_png(state->png, state->info, file.get())) {
    set_error(error, "the file is not a PNG picture or is damaged");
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
  std::string temp_path;
  FileHandle file = create_temporary_beside(path, &temp_path);
  if (!file) {
    set_error(error, "the file cannot be created");
    return false;
  }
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
      file.reset();
      std::remove(temp_path.c_str());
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
  bool written = write_whole_png(state_->info, rows, file.get());
  written = (std::fflush(file.get()) == 0) && written && !std::ferror(file.get());
  written = (std::fclose(file.release()) == 0) && written;
  if (!written || !replace_file(temp_path, path)) {
    std::remove(temp_path.c_str());
    set_error(error, written ? "the file cannot be replaced" : "the picture could not be written");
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

}  // namespace qln
