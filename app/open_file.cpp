// Open: sniffs the file's first bytes, then loads the PNG or decodes the
// .qln stream (through the public API, on the worker thread) into a new grey
// picture of its size.
#include "app/open_file.h"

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
#include "app/picture_figures.h"
#include "app/status_bar.h"
#include "io/input_file.h"
#include "quilloran/quilloran.h"

namespace qln {
namespace {

constexpr std::uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

void warn_not_opened(const char* path, const std::string& reason) {
  const std::string text = "Could not open this file.\n\n" + std::string(path) + "\n" + reason;
  show_warning(text.c_str());
}

// Whether the file starts as a PNG picture does; false when it cannot be read
// (the PNG reader or the stream reader then says why).
bool starts_as_png(const char* path) {
  std::string reason;
  FileHandle file = open_input_file(path, &reason);
  if (!file) return false;
  std::uint8_t start[sizeof kPngSignature] = {};
  return std::fread(start, 1, sizeof start, file.get()) == sizeof start &&
         std::memcmp(start, kPngSignature, sizeof start) == 0;
}

// The decoded picture made the held one, the window fitted to it and the
// file's figures in the status bar; on the window's thread.
void hold_decoded(const quilloran::GreyPicture& picture, const std::string& path) {
  std::unique_ptr<PngImage> image = PngImage::create_grey(picture.width, picture.height);
  if (!image) {
    warn_not_opened(path.c_str(), "There is not enough memory for a picture of " +
                    size_text(picture.width, picture.height) + " pixels.");
    return;
  }
  const PixelRows rows = image->pixels();
  for (int y = 0; y < picture.height; ++y) {
    std::memcpy(rows.rows[y], picture.pixels.data() + static_cast<std::size_t>(y) * picture.width,
                static_cast<std::size_t>(picture.width));
  }
  replace_current_image(std::move(image));
  remember_qln_file(path.c_str());
  fit_window_to_picture();
  set_status_text(decompressed_figures(current_image()->pixels(), path.c_str()));
}

// The stream decoded as the program decodes it on the worker thread, then
// held as a new 8-bit grey picture; the held picture stays until then, and
// when the decode fails or is cancelled.
bool open_qln(const char* path) {
  auto bytes = std::make_shared<std::vector<std::uint8_t>>();
  std::string reason;
  if (!read_whole_file(path, bytes.get(), &reason)) {
    warn_not_opened(path, reason);
    return false;
  }
  const std::string name = path;
  const std::string shown = status_text();  // what the bar says again if the decode fails
  return start_work(
      "Decoding",
      [bytes, name, shown](const WorkControl& control) -> WorkFinish {
        quilloran::Observer observer;
        observer.progress = control.progress;
        observer.stop = [cancelled = control.cancelled] { return cancelled->load(); };
        auto decoded = std::make_shared<quilloran::DecodeResult>(
            quilloran::decode(bytes->data(), bytes->size(), {}, observer));
        return [decoded, name, shown] {
          if (!decoded->ok()) {
            set_status_text(shown);
            warn_not_opened(name.c_str(), decoded->error.message);
            return;
          }
          hold_decoded(decoded->picture, name);
        };
      },
      [] { set_status_text("Cancelled: the picture shown stays"); });
}

}  // namespace

bool open_picture_file(const char* path) {
  if (starts_as_png(path)) {
    if (!load_png(path)) return false;
    fit_window_to_picture();
    return true;
  }
  return open_qln(path);
}

LRESULT on_open() {
  run_file_command(kOpen);
  return 0;
}

LRESULT on_drop_files(HDROP drop) {
  char name[MAX_PATH] = {};
  const bool named = DragQueryFileA(drop, 0, name, sizeof name) > 0;
  DragFinish(drop);
  if (named) open_picture_file(name);
  return 0;
}

}  // namespace qln
