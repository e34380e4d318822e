// CurrentImage: owns the one held picture for the whole run of the program.
#include "app/current_image.h"

#include <utility>

namespace qln {
namespace {

std::unique_ptr<PngImage> g_current_image;
std::unique_ptr<PngImage> g_colour_file;
std::uint64_t g_generation = 0;

}  // namespace

PngImage* current_image() { return g_current_image.get(); }

void replace_current_image(std::unique_ptr<PngImage> image, std::unique_ptr<PngImage> colour_file) {
  g_current_image = std::move(image);
  g_colour_file = std::move(colour_file);
  ++g_generation;
}

PngImage* current_colour_file() { return g_colour_file.get(); }

std::uint64_t current_image_generation() { return g_generation; }

void release_current_image() {
  g_current_image.reset();
  g_colour_file.reset();
}

}  // namespace qln
