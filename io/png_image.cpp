// PngImage: the picture's size, format and rows, and the library's message handlers
// that reading and writing share.
#include "io/png_image.h"

#include <png.h>

#include <algorithm>
#include <cstdio>
#include <new>
#include <vector>

#include "png_state.h"

namespace qln {
namespace {

// Warnings kept for the caller; a damaged file may raise one per chunk.
constexpr std::size_t kWarningsKept = 8;

}  // namespace

void set_error(std::string* error, const char* text) {
  if (error != nullptr) *error = text;
}

// The library's error handler: keeps its text (when there is room for it)
// for the reason the caller gives, and returns to the recovery point.
void keep_error_text(png_structp png, png_const_charp message) {
  auto* messages = static_cast<PngMessages*>(png_get_error_ptr(png));
  if (messages != nullptr) {
    std::snprintf(messages->error_text, sizeof messages->error_text, "%s", message);
  }
  png_longjmp(png, 1);
}

// The library's warning handler: keeps the first few, prints nothing.
void keep_warning_text(png_structp png, png_const_charp message) {
  auto* messages = static_cast<PngMessages*>(png_get_error_ptr(png));
  if (messages == nullptr || messages->warnings.size() >= kWarningsKept) return;
  try {
    messages->warnings.emplace_back(message);
  } catch (const std::bad_alloc&) {
    // A warning lost is no reason to stop reading.
  }
}

// Row y of rows of `stride` bytes kept in blocks of about a megabyte, the
// blocks allocated (zeroed) in order as rows are first asked for; null when
// there is no memory. Rows must be asked for from 0 on, in order, first.
png_byte* block_row(RowBlocks* blocks, png_uint_32 y, png_uint_32 height, std::size_t stride) {
  constexpr std::size_t kBlockBytes = std::size_t{1} << 20;
  const std::size_t per_block = std::max<std::size_t>(1, kBlockBytes / std::max<std::size_t>(stride, 1));
  const std::size_t block = y / per_block;
  if (block == blocks->size()) {
    const std::size_t rows = std::min<std::size_t>(per_block, height - block * per_block);
    try {
      blocks->emplace_back(rows * stride, png_byte{0});
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  }
  return (*blocks)[block].data() + (y % per_block) * stride;
}

PngImage::PngImage(std::unique_ptr<State> state) : state_(std::move(state)) {}

PngImage::~PngImage() = default;

int PngImage::width() const {
  return static_cast<int>(png_get_image_width(state_->png, state_->info));
}

int PngImage::height() const {
  return static_cast<int>(png_get_image_height(state_->png, state_->info));
}

int PngImage::bit_depth() const { return png_get_bit_depth(state_->png, state_->info); }

int PngImage::color_type() const { return png_get_color_type(state_->png, state_->info); }

int PngImage::interlace_type() const { return png_get_interlace_type(state_->png, state_->info); }

const std::vector<std::string>& PngImage::warnings() const { return state_->messages.warnings; }

PixelRows PngImage::pixels() const {
  PixelRows view;
  view.width = width();
  view.height = height();
  view.rows = state_->rows.data();
  return view;
}

}  // namespace qln
