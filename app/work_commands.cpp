// Compress with Settings on the worker thread, and the window's rules while
// work runs: conflicting commands wait, Cancel Work drops the work, closing asks.
#include "app/work_commands.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/background_work.h"
#include "app/codec_commands.h"
#include "app/compare_views.h"
#include "app/current_image.h"
#include "app/file_codec.h"
#include "app/file_commands.h"
#include "app/main_window.h"
#include "app/message_box_warnings.h"
#include "app/picture_copy.h"
#include "app/picture_figures.h"
#include "app/settings_dialog.h"
#include "app/status_bar.h"
#include "io/output_file.h"
#include "io/setting_names.h"
#include "quilloran/quilloran.h"
#include "resources/resource.h"

namespace qln {
namespace {

constexpr UINT kWaitingCommands[] = {IDM_LOAD_IMAGE, IDM_DECOMPRESS,        IDM_COMPRESS_SAVE,
                                     IDM_OPEN,       IDM_COMPRESS_SETTINGS, IDM_DECODE_2X,
                                     IDM_DECODE_4X};

// What the worker brings back.
struct Encoded {
  std::vector<std::uint8_t> bytes;
  std::vector<std::string> warnings;
  quilloran::Error error;
  std::string figures;             // the status bar's text for the file
  quilloran::GreyPicture decoded;  // the stream decoded, for the compare views
};

// The encode, on the worker thread; the codec's lines go to standard output
// as qln prints them, until the work is cancelled, which also stops the
// codec at its next report of progress.
Encoded encode_on_worker(const PictureCopy& picture, const CompressChoice& choice,
                         const WorkControl& control) {
  const quilloran::Observer observer = worker_observer(control);
  Encoded encoded;
  if (choice.quality) {
    quilloran::QualityResult result =
        quilloran::encode_quality(picture.grey(), *choice.quality, observer);
    encoded.bytes = std::move(result.data);
    encoded.error = std::move(result.error);
  } else {
    quilloran::EncodeResult result = quilloran::encode(picture.grey(), choice.settings, observer);
    encoded.bytes = std::move(result.data);
    encoded.warnings = std::move(result.warnings);
    encoded.error = std::move(result.error);
  }
  if (encoded.error.status == quilloran::Status::kOk && !control.cancelled->load()) {
    quilloran::DecodeResult decoded = quilloran::decode(encoded.bytes.data(), encoded.bytes.size());
    encoded.figures = compressed_figures(picture.view(), encoded.bytes, decoded);
    if (decoded.ok()) encoded.decoded = std::move(decoded.picture);
  }
  return encoded;
}

// Back on the window's thread: the bytes are written whole, or the file
// that was there stays as it was.
void finish_compress(OutputFile& output, const std::string& path, Encoded& encoded,
                     const PictureCopy& picture) {
  if (encoded.error.status != quilloran::Status::kOk) {
    output.discard();
    std::string reason = encoded.error.message;
    reason = with_option_name(reason, encoded.error.setting);
    set_status_text("Not compressed: " + reason);
    show_warning(
        with_reason("The picture was not compressed; nothing was written.", path, reason).c_str());
    return;
  }
  std::string reason;
  output.write(encoded.bytes.data(), encoded.bytes.size());
  if (!output.commit(&reason)) {
    set_status_text("Not written: " + reason);
    show_warning(with_reason("Could not write the compressed file; any file that was there is "
                             "unchanged.", path, reason).c_str());
    return;
  }
  program_output().line(
      statistics_line(picture.width, picture.height, encoded.bytes.size(), path).c_str());
  remember_compressed(picture.view(), std::move(encoded.decoded), path.c_str());
  set_status_text(encoded.figures);
  // The encoder's warnings once the file is there, as the codec words them,
  // naming the file as the other commands' warnings do.
  for (const std::string& warning : encoded.warnings) {
    show_warning(with_reason(warning + ".", path, std::string()));
  }
}

}  // namespace

LRESULT on_compress_with_settings() {
  const PngImage* image = picture_to_compress();
  if (image == nullptr) return 0;
  CompressChoice choice;
  if (!ask_compress_settings(main_window(), image->width(), image->height(), &choice)) return 0;
  std::string path;
  if (!ask_file_name(kCompressSave, &path)) return 0;

  // The file is made sure of before the long work; the bytes stay beside
  // it until they are all there.
  auto output = std::make_shared<OutputFile>();
  std::string reason;
  if (!output->open(path.c_str(), &reason)) {
    show_warning(with_reason("Could not write the compressed file.", path, reason).c_str());
    return 0;
  }
  auto picture = std::make_shared<const PictureCopy>(image->pixels());
  start_work(
      "Compressing",
      [picture, choice, output, path](const WorkControl& control) -> WorkFinish {
        auto encoded = std::make_shared<Encoded>(encode_on_worker(*picture, choice, control));
        return [output, path, encoded, picture] {
          finish_compress(*output, path, *encoded, *picture);
        };
      },
      [output] {
        output->discard();
        set_status_text("Cancelled: nothing was written");
      });
  return 0;
}

LRESULT on_cancel_work() {
  cancel_work();
  return 0;
}

bool refused_while_working(UINT command) {
  if (!work_running()) return false;
  for (UINT waiting : kWaitingCommands) {
    if (command == waiting) {
      MessageBeep(MB_ICONWARNING);
      return true;
    }
  }
  return false;
}

bool may_close_window() {
  if (!work_running()) return true;
  const int answer = MessageBoxA(main_window(), "Work is still running. Stop it and exit?",
                                 "Quilloran", MB_ICONQUESTION | MB_YESNO);
  if (answer != IDYES) return false;
  cancel_work();
  return true;
}

void on_file_menu_opening(HMENU menu) {
  const UINT waiting = work_running() ? MF_GRAYED : MF_ENABLED;
  for (UINT command : kWaitingCommands) EnableMenuItem(menu, command, MF_BYCOMMAND | waiting);
  EnableMenuItem(menu, IDM_CANCEL_WORK,
                 MF_BYCOMMAND | (work_running() ? MF_ENABLED : MF_GRAYED));
}

}  // namespace qln
