// qln encode IN.png OUT.qln: compresses a PNG picture with the default
// encoder settings, printing the encoder's progress and statistics lines.
#include <cstdio>
#include <memory>
#include <string>

#include "app/png_image.h"
#include "cli/commands.h"
#include "encoder/compress_image.h"

namespace qln::cli {

int run_encode(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: qln encode IN.png OUT.qln\n", stderr);
    return kExitFailure;
  }
  const char* input_path = argv[0];
  const char* output_path = argv[1];

  std::string error;
  const std::unique_ptr<PngImage> image = PngImage::load(input_path, &error);
  if (!image) {
    std::fprintf(stderr, "qln: cannot read %s: %s\n", input_path,
                 error.empty() ? "not a readable PNG picture" : error.c_str());
    return kExitFailure;
  }
  // compress_image reports its own failures through show_warning (standard
  // error here) and leaves no file behind.
  if (!compress_image(image->pixels(), output_path)) return kExitFailure;
  std::fflush(stdout);
  return 0;
}

}  // namespace qln::cli
