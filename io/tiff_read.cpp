// TIFF pictures through libtiff, the first image of the file. Grey and RGB
// pictures of 8 or 16 bits a sample in strips are read row by row as they
// are held; every other kind the library knows (palettes, tiles, planes,
// CMYK, YCbCr, fewer bits, white as zero) through its RGBA reading. Rows are
// read a few at a time, never the whole picture at once beside the grey one.
#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "picture_readers.h"
#include "tiff_library.h"

namespace qln {
namespace {

// The library reports through handlers common to the whole process: the last
// error of this thread is kept for the reason, warnings are dropped.
thread_local char last_error[160];

void keep_error(const char*, const char* format, va_list arguments) {
  std::vsnprintf(last_error, sizeof last_error, format, arguments);
}

void drop_warning(const char*, const char*, va_list) {}

// The whole file in memory: the library seeks all over it.
struct Memory {
  const std::vector<std::uint8_t>* bytes = nullptr;
  toff_t offset = 0;
};

tmsize_t memory_read(thandle_t handle, void* out, tmsize_t size) {
  auto* memory = static_cast<Memory*>(handle);
  const toff_t total = memory->bytes->size();
  if (size <= 0 || memory->offset >= total) return 0;
  const toff_t count = std::min<toff_t>(static_cast<toff_t>(size), total - memory->offset);
  std::memcpy(out, memory->bytes->data() + memory->offset, count);
  memory->offset += count;
  return static_cast<tmsize_t>(count);
}

tmsize_t memory_write(thandle_t, void*, tmsize_t) { return -1; }

toff_t memory_seek(thandle_t handle, toff_t offset, int whence) {
  auto* memory = static_cast<Memory*>(handle);
  toff_t base = 0;
  if (whence == SEEK_CUR) base = memory->offset;
  if (whence == SEEK_END) base = memory->bytes->size();
  memory->offset = base + offset;
  return memory->offset;
}

int memory_close(thandle_t) { return 0; }

toff_t memory_size(thandle_t handle) { return static_cast<Memory*>(handle)->bytes->size(); }

int no_map(thandle_t, void**, toff_t*) { return 0; }

void no_unmap(thandle_t, void*, toff_t) {}

struct TiffCloser {
  const TiffLibrary* library = nullptr;
  void operator()(TIFF* tiff) const { library->close(tiff); }
};

std::string library_text() { return last_error; }

// Strips of grey or RGB samples of 8 or 16 bits, one plane: read as they are held.
bool read_rows_as_held(const TiffLibrary& library, TIFF* tiff, std::uint32_t width,
                       std::uint32_t height, int channels, int sample_bytes, GreyRows& rows,
                       std::string* reason, PngFault* fault) {
  std::vector<std::uint8_t> row;
  try {
    row.resize(std::max<std::size_t>(static_cast<std::size_t>(library.scanline_size(tiff)),
                                     static_cast<std::size_t>(width) * channels * sample_bytes));
  } catch (const std::bad_alloc&) {
    *fault = PngFault::kNoMemory;
    *reason = "no memory for a row of the picture";
    return false;
  }
  for (std::uint32_t y = 0; y < height; ++y) {
    if (library.read_scanline(tiff, row.data(), y, 0) < 0) {
      *reason = damaged("TIFF", library_text());
      return false;
    }
    if (sample_bytes == 2) {
      // The library gives 16-bit samples in the machine's order; rows hold the high byte first.
      for (std::size_t i = 0; i < static_cast<std::size_t>(width) * channels; ++i) {
        std::uint16_t value;
        std::memcpy(&value, row.data() + 2 * i, 2);
        row[2 * i] = static_cast<std::uint8_t>(value >> 8);
        row[2 * i + 1] = static_cast<std::uint8_t>(value & 0xff);
      }
    }
    if (!rows.put(static_cast<int>(y), row.data(), channels, sample_bytes)) {
      *fault = PngFault::kNoMemory;
      *reason = kNoMemoryForRows;
      return false;
    }
  }
  return true;
}

// Any other kind, through the library's RGBA reading (8-bit red, green, blue
// and alpha), a band of rows at a time.
bool read_rows_as_rgba(const TiffLibrary& library, TIFF* tiff, std::uint32_t width,
                       std::uint32_t height, GreyRows& rows, std::string* reason, PngFault* fault) {
  struct RgbaReading {
    const TiffLibrary& library;
    TIFFRGBAImage image = {};
    bool started = false;
    ~RgbaReading() {
      if (started) library.rgba_image_end(&image);
    }
  } reading{library};
  char why[1024] = {};
  if (library.rgba_image_ok(tiff, why) == 0 ||
      library.rgba_image_begin(&reading.image, tiff, 0, why) == 0) {
    *reason = std::string("a TIFF picture of a kind qln does not read (") + why + ")";
    return false;
  }
  reading.started = true;
  reading.image.req_orientation = ORIENTATION_TOPLEFT;
  // About a megabyte of pixels a band.
  const std::uint32_t band = std::min(height, std::max<std::uint32_t>(1, (1u << 18) / width));
  std::vector<std::uint32_t> raster;
  std::vector<std::uint8_t> row;
  try {
    raster.resize(static_cast<std::size_t>(width) * band);
    row.resize(static_cast<std::size_t>(width) * 4);
  } catch (const std::bad_alloc&) {
    *fault = PngFault::kNoMemory;
    *reason = "no memory for the picture";
    return false;
  }
  for (std::uint32_t top = 0; top < height; top += band) {
    const std::uint32_t count = std::min(band, height - top);
    reading.image.row_offset = static_cast<int>(top);
    reading.image.col_offset = 0;
    if (library.rgba_image_get(&reading.image, raster.data(), width, count) == 0) {
      *reason = damaged("TIFF", library_text());
      return false;
    }
    for (std::uint32_t y = 0; y < count; ++y) {
      const std::uint32_t* in = raster.data() + static_cast<std::size_t>(y) * width;
      for (std::uint32_t x = 0; x < width; ++x) {
        row[4 * x] = static_cast<std::uint8_t>(TIFFGetR(in[x]));
        row[4 * x + 1] = static_cast<std::uint8_t>(TIFFGetG(in[x]));
        row[4 * x + 2] = static_cast<std::uint8_t>(TIFFGetB(in[x]));
        row[4 * x + 3] = static_cast<std::uint8_t>(TIFFGetA(in[x]));
      }
      if (!rows.put(static_cast<int>(top + y), row.data(), 4, 1)) {
        *fault = PngFault::kNoMemory;
        *reason = kNoMemoryForRows;
        return false;
      }
    }
  }
  return true;
}

}  // namespace

bool read_tiff(std::FILE* file, GreyRows& rows, std::string* reason, PngFault* fault) {
  *fault = PngFault::kDamaged;
  const TiffLibrary* loaded = tiff_library(reason);
  if (loaded == nullptr) return false;
  const TiffLibrary& library = *loaded;
  std::vector<std::uint8_t> bytes;
  if (!read_rest(file, &bytes, reason)) return false;
  library.set_error_handler(keep_error);
  library.set_warning_handler(drop_warning);
  last_error[0] = '\0';
  Memory memory;
  memory.bytes = &bytes;
  // "m": the bytes are read through the functions above, never mapped.
  const std::unique_ptr<TIFF, TiffCloser> tiff(
      library.client_open("picture", "rm", &memory, memory_read, memory_write, memory_seek,
                          memory_close, memory_size, no_map, no_unmap),
      TiffCloser{&library});
  if (!tiff) {
    *reason = damaged("TIFF", library_text());
    return false;
  }
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  if (library.get_field(tiff.get(), TIFFTAG_IMAGEWIDTH, &width) == 0 ||
      library.get_field(tiff.get(), TIFFTAG_IMAGELENGTH, &height) == 0) {
    *reason = damaged("TIFF", "no picture size");
    return false;
  }
  if (!rows.start(width, height, reason, fault)) return false;
  *fault = PngFault::kDamaged;

  std::uint16_t bits = 0, samples = 0, photometric = 0, planar = 0;
  library.get_field_defaulted(tiff.get(), TIFFTAG_BITSPERSAMPLE, &bits);
  library.get_field_defaulted(tiff.get(), TIFFTAG_SAMPLESPERPIXEL, &samples);
  library.get_field_defaulted(tiff.get(), TIFFTAG_PLANARCONFIG, &planar);
  if (library.get_field(tiff.get(), TIFFTAG_PHOTOMETRIC, &photometric) == 0) photometric = 0xffff;
  const bool grey = photometric == PHOTOMETRIC_MINISBLACK && (samples == 1 || samples == 2);
  const bool rgb = photometric == PHOTOMETRIC_RGB && (samples == 3 || samples == 4);
  if ((grey || rgb) && (bits == 8 || bits == 16) && planar == PLANARCONFIG_CONTIG &&
      library.is_tiled(tiff.get()) == 0) {
    return read_rows_as_held(library, tiff.get(), width, height, samples, bits / 8, rows, reason,
                             fault);
  }
  return read_rows_as_rgba(library, tiff.get(), width, height, rows, reason, fault);
}

}  // namespace qln
