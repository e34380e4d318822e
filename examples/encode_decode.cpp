// encode_decode PICTURE.png: compresses a PNG picture in memory, decodes it and prints its size and PSNR.
#include <png.h>

#include <cstdio>
#include <vector>

#include <quilloran/quilloran.h>

namespace {

// The picture's grey levels (colour pictures become grey through libpng).
bool read_grey_png(const char* path, quilloran::GreyPicture* picture) {
  png_image image{};
  // libpng checks this field before reading and needs the rest of the structure zeroed, as the
  // initialiser leaves it.
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_file(&image, path) == 0) return false;
  // Must be set before PNG_IMAGE_SIZE, which derives the buffer size from it: one byte per pixel,
  // so 640 x 480 takes 307200 bytes.
  image.format = PNG_FORMAT_GRAY;
  picture->width = static_cast<int>(image.width);
  picture->height = static_cast<int>(image.height);
  picture->pixels.resize(PNG_IMAGE_SIZE(image));
  // Row stride 0 packs the rows without padding, as GreyPicture::view() expects. With no
  // background given, transparent pixels blend onto the buffer's zeros, that is, black.
  if (png_image_finish_read(&image, nullptr, picture->pixels.data(), 0, nullptr) == 0) {
    png_image_free(&image);
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Every failure returns 2 with its reason on stderr, so stdout carries only the result line.
  if (argc != 2) {
    std::fprintf(stderr, "usage: encode_decode PICTURE.png\n");
    return 2;
  }
  quilloran::GreyPicture original;
  if (!read_grey_png(argv[1], &original)) {
    std::fprintf(stderr, "encode_decode: cannot read %s as a PNG picture\n", argv[1]);
    return 2;
  }

  const quilloran::EncodeResult encoded = quilloran::encode(original.view());
  if (!encoded.ok()) {
    std::fprintf(stderr, "encode_decode: cannot encode %s: %s\n", argv[1],
                 encoded.error.message.c_str());
    return 2;
  }
  const quilloran::DecodeResult decoded =
      quilloran::decode(encoded.data.data(), encoded.data.size());
  if (!decoded.ok()) {
    std::fprintf(stderr, "encode_decode: cannot decode: %s\n", decoded.error.message.c_str());
    return 2;
  }
  // Default decoding keeps scale and reduce at 1, so both pictures have the size compare()
  // requires.
  const quilloran::CompareResult compared =
      quilloran::compare(original.view(), decoded.picture.view());
  if (!compared.ok()) {
    std::fprintf(stderr, "encode_decode: cannot compare: %s\n", compared.error.message.c_str());
    return 2;
  }
  // Ratio is raw bytes over stream bytes: 307200 / 6675 prints 46.022. Identical pictures give an
  // infinite PSNR.
  std::printf("%d x %d pixels, %zu bytes, ratio %.3f, PSNR %.4f dB\n", original.width,
              original.height, encoded.data.size(),
              static_cast<double>(original.pixels.size()) / encoded.data.size(),
              compared.comparison.psnr);
  return 0;
}
