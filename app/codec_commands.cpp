// Compress & Save and Decompress on the worker thread, through the public
// API and io/'s files, with their lines, boxes and status-bar figures.
#include "app/codec_commands.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/compare_views.h"
#include "app/current_image.h"
#include "app/file_commands.h"
#include "app/main_window.h"
#include "app/message_box_warnings.h"
#include "app/picture_copy.h"
#include "app/picture_figures.h"
#include "app/status_bar.h"
#include "io/input_file.h"
#include "io/output_file.h"

namespace qln {
namespace {

// Each text is flushed as it is written, so progress lines reach a redirected or buffered standard
// output while the job still runs.
void print_line(const char* text) {
  std::fputs(text, stdout);
  std::fflush(stdout);
}

// What the worker measures of a written stream for the status bar and the
// compare views, once the encode has succeeded.
struct Measured {
  quilloran::GreyPicture decoded;
  std::string figures;
};

// Runs on the worker, since decoding the whole stream again would hold up the window. The figures
// are taken before the decoded picture is moved out, as they read the same result. When the decode
// fails, the figures are still made and `decoded` keeps its initial value, which
// remember_compressed turns away by its size.
Measured measure(const PictureCopy& picture, const std::vector<std::uint8_t>& bytes) {
  Measured measured;
  quilloran::DecodeResult decoded = quilloran::decode(bytes.data(), bytes.size());
  measured.figures = compressed_figures(picture.view(), bytes, decoded);
  if (decoded.ok()) measured.decoded = std::move(decoded.picture);
  return measured;
}

}  // namespace

CommandOutput program_output() {
  return CommandOutput{print_line, [](const std::string& text) { show_warning(text); }};
}

quilloran::Observer worker_observer(const WorkControl& control) {
  quilloran::Observer observer;
  observer.progress = control.progress;
  // The flag is captured by value as a shared pointer: cancel_work drops the window's own
  // reference at once, while the thread may go on asking for some time.
  observer.stop = [cancelled = control.cancelled] { return cancelled->load(); };
  observer.lines = [cancelled = control.cancelled](const char* text) {
    if (!cancelled->load()) print_line(text);
  };
  return observer;
}

// The missing picture is tested first, so its warning appears even while other work runs; a
// running job gives null without a message.
const PngImage* picture_to_compress() {
  const PngImage* image = current_image();
  if (image == nullptr) {
    show_warning("No image loaded");
    return nullptr;
  }
  return work_running() ? nullptr : image;
}

LRESULT on_compress_save() {
  const PngImage* image = picture_to_compress();
  if (image == nullptr) return 0;
  std::string path;
  if (!ask_file_name(kCompressSave, &path)) return 0;
  const PixelRows rows = image->pixels();
  // Asked before the worker starts, so a picture the encoder cannot take costs neither a copy nor
  // a thread.
  const std::string refusal = compress_refusal(rows.width, rows.height);
  if (!refusal.empty()) {
    show_warning(refusal);
    return 0;
  }
  // The output is made by the worker, at the moment the encoder is ready to
  // search; a cancelled job's output is discarded when the job lets it go.
  auto output = std::make_shared<OutputFile>();
  // The worker reads this copy, so the held picture may be replaced or released while the encode
  // runs.
  auto picture = std::make_shared<const PictureCopy>(rows);
  start_work(
      "Compressing",
      [picture, output, path](const WorkControl& control) -> WorkFinish {
        // Held by shared pointer because a std::function must be copyable, and because the result
        // passes from the worker to the step that runs on the window's thread.
        auto encoding = std::make_shared<FileEncoding>(
            encode_for_file(picture->grey(), path, *output, worker_observer(control)));
        auto measured = std::make_shared<Measured>();
        // A job cancelled during the encode skips the second decode, whose result would be dropped
        // anyway.
        if (encoding->encoded.ok() && !control.cancelled->load()) {
          *measured = measure(*picture, encoding->encoded.data);
        }
        return [picture, output, path, encoding, measured] {
          // The file is committed here, on the window's thread, so a job cancelled before this
          // step never replaces the file at `path`. On false the warnings have been shown, and the
          // comparison and current .qln file stay as they were.
          if (!finish_file_encoding(*encoding, path, picture->width, picture->height, *output,
                                    program_output())) {
            return;
          }
          remember_compressed(picture->view(), std::move(measured->decoded), path.c_str());
          set_status_text(measured->figures);
        };
      },
      [] { set_status_text("Cancelled: nothing was written"); });
  return 0;
}

LRESULT on_decompress() {
  if (current_image() == nullptr) {
    show_warning("load an image first");
    InvalidateRect(main_window(), nullptr, TRUE);
    return 0;
  }
  if (work_running()) return 0;
  std::string path;
  if (!ask_file_name(kDecompress, &path)) return 0;
  auto bytes = std::make_shared<std::vector<std::uint8_t>>();
  std::string reason;
  // The file is read on the window's thread before any job starts, so an unreadable file is
  // reported at once and the picture stays.
  if (!read_whole_file(path.c_str(), bytes.get(), &reason)) {
    show_warning(with_reason(program_text::kCannotOpenInput, path, reason));
    return 0;
  }
  // The worker decodes into a copy of the held picture, which replaces the
  // held pixels only when the decode succeeded.
  auto picture = std::make_shared<PictureCopy>(current_image()->pixels());
  // Noted now and compared in the finishing step: if the job starts at generation 3 and another
  // picture is opened meanwhile, the count is 4 and the decoded pixels are not copied into the
  // wrong picture.
  const std::uint64_t generation = current_image_generation();
  start_work(
      "Decoding",
      [bytes, picture, path, generation](const WorkControl& control) -> WorkFinish {
        const quilloran::Error error =
            quilloran::decode_into(bytes->data(), bytes->size(), picture->target(),
                                   quilloran::DecodeOptions{}, worker_observer(control));
        return [error, picture, path, generation] {
          const std::string failure = decompress_failure(error, path);
          if (!failure.empty()) show_warning(failure);
          // Looked up again instead of captured, because replace_current_image frees the old
          // picture and a pointer kept from the start could dangle.
          PngImage* image = current_image();
          if (error.status != quilloran::Status::kOk || image == nullptr ||
              current_image_generation() != generation) {
            return;
          }
          // From here on the decode has succeeded and the same picture is still held, so the
          // pixels, the current .qln file and the figures change together.
          picture->copy_into(image->pixels());
          remember_qln_file(path.c_str());
          set_status_text(decompressed_figures(image->pixels(), path.c_str()));
          InvalidateRect(main_window(), nullptr, TRUE);
        };
      },
      [] { set_status_text("Cancelled: the picture shown stays"); });
  return 0;
}

}  // namespace qln
