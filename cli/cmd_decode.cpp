// qln decode IN.qln OUT.png [--into BASE.png]: decodes a compressed picture
// into a new grey picture of the file's size, or into BASE.png as the
// program's Decompress command does, and saves it as a PNG.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "app/png_image.h"
#include "cli/commands.h"
#include "cli/file_header.h"
#include "decoder/decompress_image.h"
#include "stream/stream_format.h"

namespace qln::cli {
namespace {

// The picture size a .qln file declares, when its header is readable and
// within the format's limits. Anything else is left to the decoder, which
// refuses the file with its own reason.
bool peek_picture_size(const char* path, int* width, int* height) {
  StreamHeader header;
  if (read_file_header(path, &header) != FileHeaderRead::kRead ||
      !check_stream_header(header, nullptr)) {
    return false;
  }
  *width = header.width;
  *height = header.height;
  return true;
}

// The picture to decode into: BASE.png loaded as the program loads it, or a
// new grey picture of the file's size (1 x 1 when the header is unusable; the
// decoder then refuses the file before touching it).
std::unique_ptr<PngImage> target_picture(const char* input_path, const char* base_path) {
  if (base_path != nullptr) {
    std::string error;
    std::unique_ptr<PngImage> base = PngImage::load(base_path, &error);
    if (!base) {
      std::fprintf(stderr, "qln: cannot read %s: %s\n", base_path,
                   error.empty() ? "not a readable PNG picture" : error.c_str());
    }
    return base;
  }
  int width = 1;
  int height = 1;
  peek_picture_size(input_path, &width, &height);
  std::unique_ptr<PngImage> picture = PngImage::create_gray(width, height);
  if (!picture) std::fputs("qln: not enough memory for the decoded picture\n", stderr);
  return picture;
}

}  // namespace

int run_decode(int argc, char** argv) {
  const bool into = argc == 4 && std::strcmp(argv[2], "--into") == 0;
  if (argc != 2 && !into) {
    std::fputs("usage: qln decode IN.qln OUT.png [--into BASE.png]\n", stderr);
    return kExitFailure;
  }
  const char* input_path = argv[0];
  const char* output_path = argv[1];

  const std::unique_ptr<PngImage> picture = target_picture(input_path, into ? argv[3] : nullptr);
  if (!picture) return kExitFailure;
  // decompress_image reports its refusals through show_warning (standard
  // error here) and leaves the picture unchanged; nothing is saved then.
  if (!decompress_image(picture->pixels(), input_path)) return kExitFailure;
  std::fflush(stdout);

  std::string error;
  if (!picture->save(output_path, &error)) {
    std::fprintf(stderr, "qln: cannot write %s: %s\n", output_path,
                 error.empty() ? "the picture could not be saved" : error.c_str());
    return kExitFailure;
  }
  return 0;
}

}  // namespace qln::cli
