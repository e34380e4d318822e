// Zoomed decoding: the current .qln file decoded at 2 or 4 times its size, as `qln decode --scale` does.
#include "app/zoomed_decode.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/background_work.h"
#include "app/compare_views.h"
#include "app/current_image.h"
#include "app/file_commands.h"
#include "app/message_box_warnings.h"
#include "app/picture_copy.h"
#include "app/picture_figures.h"
#include "app/status_bar.h"
#include "io/input_file.h"
#include "quilloran/quilloran.h"

namespace qln {
namespace {

void warn_not_decoded(const std::string& path, const std::string& reason) {
  show_warning(("Could not decode this file at a larger size.\n\n" + path + "\n" + reason).c_str());
}

// The decoded picture held as the new picture, the window fitted to it; on
// the window's thread.
void hold_zoomed(const quilloran::GreyPicture& picture, const std::string& path, int scale) {
  std::unique_ptr<PngImage> image = held_picture_of(picture);
  if (!image) {
    warn_not_decoded(path, "There is not enough memory for a picture of " +
                               size_text(picture.width, picture.height) + " pixels.");
    return;
  }
  replace_current_image(std::move(image));
  fit_window_to_picture();
  set_status_text(size_text(picture.width, picture.height) + " | " + path + " decoded at " +
                  std::to_string(scale) + "x");
}

}  // namespace

LRESULT on_decode_zoomed(int scale) {
  const std::string path = current_qln_file();
  if (path.empty()) {
    show_warning("No .qln file yet: Compress & Save, Decompress or Open one first.");
    return 0;
  }
  auto bytes = std::make_shared<std::vector<std::uint8_t>>();
  std::string reason;
  if (!read_whole_file(path.c_str(), bytes.get(), &reason)) {
    warn_not_decoded(path, reason);
    return 0;
  }
  // On the worker thread, as Open decodes; the picture shown stays until the
  // decode is done, and when it fails or is cancelled.
  const std::string shown = status_text();
  start_work(
      "Decoding",
      [bytes, path, scale, shown](const WorkControl& control) -> WorkFinish {
        quilloran::Observer observer;
        observer.progress = control.progress;
        observer.stop = [cancelled = control.cancelled] { return cancelled->load(); };
        auto decoded = std::make_shared<quilloran::DecodeResult>(quilloran::decode(
            bytes->data(), bytes->size(), quilloran::DecodeOptions{scale, 10}, observer));
        return [decoded, path, scale, shown] {
          if (!decoded->ok()) {
            set_status_text(shown);
            warn_not_decoded(path, decoded->error.message);
            return;
          }
          hold_zoomed(decoded->picture, path, scale);
        };
      },
      [] { set_status_text("Cancelled: the picture shown stays"); });
  return 0;
}

}  // namespace qln
