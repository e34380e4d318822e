// Zoomed decoding: the current .qln file decoded at 2 or 4 times its size, as `qln decode --scale` does.
#include "app/zoomed_decode.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/compare_views.h"
#include "app/current_image.h"
#include "app/file_commands.h"
#include "app/message_box_warnings.h"
#include "app/picture_figures.h"
#include "app/status_bar.h"
#include "io/input_file.h"
#include "quilloran/quilloran.h"

namespace qln {
namespace {

// The joined string is a temporary that lives until the call returns, so the pointer from c_str()
// holds for the whole warning.
void warn_not_decoded(const std::string& path, const std::string& reason) {
  show_warning(("Could not decode this file at a larger size.\n\n" + path + "\n" + reason).c_str());
}

}  // namespace

// Every failure returns before replace_current_image, so the picture already held stays as it was.
LRESULT on_decode_zoomed(int scale) {
  const std::string path = current_qln_file();
  if (path.empty()) {
    show_warning("No .qln file yet: Compress & Save, Decompress or Open one first.");
    return 0;
  }
  std::vector<std::uint8_t> bytes;
  std::string reason;
  // The decode starts from the file's bytes on disk, not from the pixels of the picture on show.
  if (!read_whole_file(path.c_str(), &bytes, &reason)) {
    warn_not_decoded(path, reason);
    return 0;
  }
  HCURSOR kept = SetCursor(LoadCursorA(nullptr, IDC_WAIT));
  const quilloran::DecodeResult decoded =
      quilloran::decode(bytes.data(), bytes.size(), quilloran::DecodeOptions{scale, 10});
  // Restored before the result is checked, so the wait cursor is put back on failure too, ahead of
  // the warning.
  SetCursor(kept);
  if (!decoded.ok()) {
    warn_not_decoded(path, decoded.error.message);
    return 0;
  }
  const quilloran::GreyPicture& picture = decoded.picture;
  std::unique_ptr<PngImage> image = PngImage::create_grey(picture.width, picture.height);
  if (!image) {
    warn_not_decoded(path, "There is not enough memory for a picture of " +
                               size_text(picture.width, picture.height) + " pixels.");
    return 0;
  }
  const PixelRows rows = image->pixels();
  for (int y = 0; y < picture.height; ++y) {
    // The source rows are packed without padding: at width 512, row 3 starts at byte 1536.
    // Widening y first keeps the product out of int arithmetic.
    std::memcpy(rows.rows[y], picture.pixels.data() + static_cast<std::size_t>(y) * picture.width,
                static_cast<std::size_t>(picture.width));
  }
  // Ownership moves here and image is null afterwards, so the status text takes its size from
  // picture.
  replace_current_image(std::move(image));
  fit_window_to_picture();
  set_status_text(size_text(picture.width, picture.height) + " | " + path + " decoded at " +
                  std::to_string(scale) + "x");
  return 0;
}

}  // namespace qln
