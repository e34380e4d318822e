// Windows toolchain probe: round-trips a small grey picture through the static libpng and zlib.
//
//   toolchain_probe.exe [OUT.png]
//
// Prints the libpng and zlib versions (headers and linked library), the pixels it
// read back from its own PNG, and "round trip: identical" when they match what it
// wrote. With OUT.png it also saves the PNG so that another decoder can check it.
#include <png.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr png_uint_32 kWidth = 13;   // odd, so rows are not a multiple of any word size
constexpr png_uint_32 kHeight = 7;

// Each value is cut to its low byte, so the pattern wraps: x=5, y=0 gives 265, stored as 9. The
// last pixel, x=12, y=6, would be 1314 & 0xFF = 34 before it is overwritten with 0xFF.
std::vector<png_byte> make_pixels() {
  std::vector<png_byte> pixels(kWidth * kHeight);
  for (png_uint_32 y = 0; y < kHeight; ++y)
    for (png_uint_32 x = 0; x < kWidth; ++x)
      pixels[y * kWidth + x] = static_cast<png_byte>((x * 53 + y * 29 + x * y * 7) & 0xFF);
  pixels.back() = 0xFF;  // both extremes present: the first pixel is 0
  return pixels;
}

// libpng reports errors through this callback; longjmp back to the caller's setjmp.
void on_png_error(png_structp png, png_const_charp message) {
  std::fprintf(stderr, "libpng error: %s\n", message);
  png_longjmp(png, 1);
}

void on_png_warning(png_structp, png_const_charp message) {
  std::fprintf(stderr, "libpng warning: %s\n", message);
}

struct MemorySink {
  std::vector<png_byte> bytes;
};

// libpng hands over the PNG in pieces, in order, so each call appends. The io pointer is the
// MemorySink given to png_set_write_fn.
void sink_write(png_structp png, png_bytep data, png_size_t length) {
  auto* sink = static_cast<MemorySink*>(png_get_io_ptr(png));
  sink->bytes.insert(sink->bytes.end(), data, data + length);
}

// Does nothing because memory needs no flushing, but it must be supplied: given a null flush
// callback, libpng falls back to its stdio one, which would treat the MemorySink as a FILE.
void sink_flush(png_structp) {}

// Borrows the PNG bytes, so the vector must outlive the read. pos is the offset of the next unread
// byte and never exceeds the size.
struct MemorySource {
  const std::vector<png_byte>* bytes;
  std::size_t pos;
};

void source_read(png_structp png, png_bytep data, png_size_t length) {
  auto* source = static_cast<MemorySource*>(png_get_io_ptr(png));
  // Comparing with what is left avoids overflow in pos + length. With 100 bytes and pos 96, a
  // request for 8 exceeds the remaining 4, and png_error leaves without reaching the memcpy.
  if (length > source->bytes->size() - source->pos) png_error(png, "read past the end of the PNG");
  std::memcpy(data, source->bytes->data() + source->pos, length);
  source->pos += length;
}

// Owns a libpng write struct and its info struct.
class PngWriter {
 public:
  // Creation yields null on failure, including when the linked library is incompatible with the
  // header version passed here. Nothing is thrown, so callers must test both png() and info()
  // before use.
  PngWriter() : png_(png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, on_png_error, on_png_warning)) {
    if (png_) info_ = png_create_info_struct(png_);
  }
  ~PngWriter() { png_destroy_write_struct(png_ ? &png_ : nullptr, info_ ? &info_ : nullptr); }
  // A copy would destroy the same libpng structs twice.
  PngWriter(const PngWriter&) = delete;
  PngWriter& operator=(const PngWriter&) = delete;
  png_structp png() const { return png_; }
  png_infop info() const { return info_; }

 private:
  png_structp png_;
  png_infop info_ = nullptr;
};

// Owns a libpng read struct and its info struct.
class PngReader {
 public:
  PngReader() : png_(png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, on_png_error, on_png_warning)) {
    if (png_) info_ = png_create_info_struct(png_);
  }
  ~PngReader() { png_destroy_read_struct(png_ ? &png_ : nullptr, info_ ? &info_ : nullptr, nullptr); }
  PngReader(const PngReader&) = delete;
  PngReader& operator=(const PngReader&) = delete;
  png_structp png() const { return png_; }
  png_infop info() const { return info_; }

 private:
  png_structp png_;
  png_infop info_ = nullptr;
};

bool encode_png(const std::vector<png_byte>& pixels, MemorySink& sink) {
  PngWriter writer;
  if (!writer.png() || !writer.info()) return false;
  // Built before the setjmp, as writer is, so the error return still destroys both normally.
  std::vector<png_bytep> rows(kHeight);
  // libpng's row pointers are non-const, but writing without transforms only reads the pixels.
  for (png_uint_32 y = 0; y < kHeight; ++y) rows[y] = const_cast<png_bytep>(&pixels[y * kWidth]);
  if (setjmp(png_jmpbuf(writer.png()))) return false;
  png_set_write_fn(writer.png(), &sink, sink_write, sink_flush);
  png_set_IHDR(writer.png(), writer.info(), kWidth, kHeight, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(writer.png(), Z_BEST_COMPRESSION);
  png_set_filter(writer.png(), 0, PNG_ALL_FILTERS);
  // Stores only the row pointers, so rows and pixels must stay alive and unmoved until
  // png_write_png, which takes the image from them.
  png_set_rows(writer.png(), writer.info(), rows.data());
  png_write_png(writer.png(), writer.info(), PNG_TRANSFORM_IDENTITY, nullptr);
  return true;
}

bool decode_png(const std::vector<png_byte>& bytes, std::vector<png_byte>& pixels) {
  PngReader reader;
  if (!reader.png() || !reader.info()) return false;
  MemorySource source{&bytes, 0};
  if (setjmp(png_jmpbuf(reader.png()))) return false;
  png_set_read_fn(reader.png(), &source, source_read);
  png_read_info(reader.png(), reader.info());
  // This check must precede the read: the buffer and row pointers are sized from the constants,
  // and a larger image would make png_read_image write past them.
  if (png_get_image_width(reader.png(), reader.info()) != kWidth ||
      png_get_image_height(reader.png(), reader.info()) != kHeight ||
      png_get_bit_depth(reader.png(), reader.info()) != 8 ||
      png_get_color_type(reader.png(), reader.info()) != PNG_COLOR_TYPE_GRAY) {
    std::fprintf(stderr, "decoded header differs from the written one\n");
    return false;
  }
  pixels.assign(kWidth * kHeight, 0);
  std::vector<png_bytep> rows(kHeight);
  for (png_uint_32 y = 0; y < kHeight; ++y) rows[y] = &pixels[y * kWidth];
  png_read_image(reader.png(), rows.data());
  // Reads on through the end chunk, so a PNG truncated after its pixel data still fails.
  png_read_end(reader.png(), nullptr);
  return true;
}

// zlib on its own: deflate then inflate a buffer and compare.
bool zlib_round_trip(const std::vector<png_byte>& data) {
  // Goes in as the capacity of packed and comes back as the length actually used, which is what
  // uncompress must be given.
  uLongf packed_size = compressBound(static_cast<uLong>(data.size()));
  std::vector<Bytef> packed(packed_size);
  if (compress2(packed.data(), &packed_size, data.data(), static_cast<uLong>(data.size()), 9) != Z_OK) return false;
  std::vector<Bytef> unpacked(data.size());
  uLongf unpacked_size = static_cast<uLongf>(unpacked.size());
  if (uncompress(unpacked.data(), &unpacked_size, packed.data(), packed_size) != Z_OK) return false;
  return unpacked_size == data.size() && std::memcmp(unpacked.data(), data.data(), data.size()) == 0;
}

// unique_ptr skips its deleter for null, so a failed fopen never reaches fclose.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

bool save_file(const char* path, const std::vector<png_byte>& bytes) {
  // Binary mode matters on Windows, where text mode would expand every 0x0A byte, including those
  // in the PNG signature, to two bytes.
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path, "wb"));
  if (!file) return false;
  return std::fwrite(bytes.data(), 1, bytes.size(), file.get()) == bytes.size();
}

}  // namespace

int main(int argc, char** argv) {
  std::printf("libpng header %s library %s\n", PNG_LIBPNG_VER_STRING, png_get_libpng_ver(nullptr));
  std::printf("zlib header %s library %s\n", ZLIB_VERSION, zlibVersion());

  const std::vector<png_byte> pixels = make_pixels();
  // A zlib failure does not stop the run; it is kept for the exit code so that the PNG results are
  // still printed.
  const bool zlib_ok = zlib_round_trip(pixels);
  std::printf("zlib round trip: %s\n", zlib_ok ? "identical" : "FAILED");

  MemorySink sink;
  if (!encode_png(pixels, sink)) {
    std::printf("png encode: FAILED\n");
    return 1;
  }
  std::printf("png bytes %u\n", static_cast<unsigned>(sink.bytes.size()));
  // Saved before decoding, so the file is there to inspect even if the read back fails.
  if (argc > 1 && !save_file(argv[1], sink.bytes)) {
    std::printf("cannot write %s\n", argv[1]);
    return 1;
  }

  std::vector<png_byte> decoded;
  if (!decode_png(sink.bytes, decoded)) {
    std::printf("png decode: FAILED\n");
    return 1;
  }
  std::printf("size %ux%u\n", static_cast<unsigned>(kWidth), static_cast<unsigned>(kHeight));
  for (png_uint_32 y = 0; y < kHeight; ++y) {
    std::printf("row");
    for (png_uint_32 x = 0; x < kWidth; ++x) std::printf(" %02x", decoded[y * kWidth + x]);
    std::printf("\n");
  }
  // Vector equality compares sizes as well as all 91 pixels.
  const bool same = decoded == pixels;
  std::printf("round trip: %s\n", same ? "identical" : "DIFFERENT");
  // Exit code 0 needs both round trips to match, so a script can rely on it without parsing the
  // output.
  return same && zlib_ok ? 0 : 1;
}
