// CurrentImage: owns the one held picture for the whole run of the program.
#include "app/current_image.h"

#include <utility>

namespace qln {
namespace {

std::unique_ptr<PngImage> g_current_image;

}  // namespace

PngImage* current_image() { return g_current_image.get(); }

void replace_current_image(std::unique_ptr<PngImage> image) {
  g_current_image = std::move(image);
}

void release_current_image() { g_current_image.reset(); }

}  // namespace qln
