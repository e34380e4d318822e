// The compare views: copies of the picture that was compressed and of the
// written file decoded, their difference amplified, and which one is shown.
#include "app/compare_views.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "app/current_image.h"
#include "app/main_window.h"
#include "app/picture_figures.h"
#include "app/status_bar.h"
#include "io/grey_image.h"
#include "quilloran/quilloran.h"
#include "resources/resource.h"

namespace qln {
namespace {

// How much the difference view amplifies |compressed - decoded|.
constexpr int kDifferenceGain = 4;

enum class Shown { kHeld, kCompressed, kDecoded, kDifference };

// The three pictures have one size and belong together; they may be read only while
// comparison_usable() holds, since a failed rebuild can leave them half replaced.
struct Comparison {
  GreyImage compressed;
  GreyImage decoded;
  GreyImage difference;
  std::uint64_t generation = 0;  // of the held picture that was compressed
  std::string file_name;
  bool valid = false;
};

Comparison g_comparison;
// May still name a compare view after the held picture was replaced; shown_picture then falls back
// to the held one.
Shown g_shown = Shown::kHeld;
std::string g_qln_file;
std::string g_held_status;  // the status bar's text while the held picture is shown

// Opening another picture raises the generation, which retires the comparison without anyone
// having to clear it.
bool comparison_usable() {
  return g_comparison.valid && g_comparison.generation == current_image_generation();
}

bool copy_rows(const PixelRows& rows, GreyImage* picture) {
  if (!picture->reset(rows.width, rows.height)) return false;
  for (int y = 0; y < rows.height; ++y) {
    std::memcpy(picture->row(y), rows.rows[y], static_cast<std::size_t>(rows.width));
  }
  return true;
}

// Both pictures must have the same size, which remember_compressed checks beforehand; only the
// size of `a` is used here. Samples 100 and 90 give 40, while 200 and 120 give 320, held to 255.
// Gaps of 64 and more all look white.
bool make_difference(const GreyImage& a, const GreyImage& b, GreyImage* difference) {
  if (!difference->reset(a.width(), a.height())) return false;
  for (int y = 0; y < a.height(); ++y) {
    for (int x = 0; x < a.width(); ++x) {
      const int gap = std::abs(int{a.row(y)[x]} - int{b.row(y)[x]}) * kDifferenceGain;
      difference->row(y)[x] = static_cast<std::uint8_t>(std::min(255, gap));
    }
  }
  return true;
}

// The texts that end in a space are completed by show() with the file's name.
const char* view_name(Shown shown) {
  switch (shown) {
    case Shown::kCompressed:
      return "Compare: the picture that was compressed";
    case Shown::kDecoded:
      return "Compare: the picture decoded from ";
    case Shown::kDifference:
      return "Difference |compressed - decoded| x 4 of ";
    default:
      return "";
  }
}

void show(HWND window, Shown shown) {
  // Saved only when leaving the held picture; saving on each change would replace the text with a
  // compare view's own, and the return to the held picture would restore the wrong one.
  if (g_shown == Shown::kHeld) g_held_status = status_text();
  g_shown = shown;
  if (shown == Shown::kHeld) {
    set_status_text(g_held_status);
  } else {
    std::string text = view_name(shown);
    if (shown != Shown::kCompressed) text += g_comparison.file_name;
    set_status_text(text + " (Tab: compare, D: difference)");
  }
  InvalidateRect(window, nullptr, FALSE);
}

}  // namespace

void remember_compressed(const PixelRows& picture, quilloran::GreyPicture decoded,
                         const char* qln_path) {
  remember_qln_file(qln_path);
  // Cleared before anything is rebuilt, so an early return below leaves nothing to compare instead
  // of a mix of old and new pictures.
  g_comparison.valid = false;
  if (g_shown != Shown::kHeld) InvalidateRect(main_window(), nullptr, FALSE);
  // Set directly and not through show(), so the status text saved earlier is not put back;
  // on_compress_save sets the new figures right after this call.
  g_shown = Shown::kHeld;
  if (decoded.width != picture.width || decoded.height != picture.height) return;
  // The order matters: the difference is made last, from the two pictures stored just before it.
  if (!g_comparison.decoded.adopt(decoded.width, decoded.height, std::move(decoded.pixels)) ||
      !copy_rows(picture, &g_comparison.compressed) ||
      !make_difference(g_comparison.compressed, g_comparison.decoded, &g_comparison.difference)) {
    return;
  }
  g_comparison.generation = current_image_generation();
  g_comparison.file_name = qln_path;
  g_comparison.valid = true;
}

void remember_qln_file(const char* qln_path) { g_qln_file = qln_path; }

const std::string& current_qln_file() { return g_qln_file; }

PixelRows shown_picture() {
  if (g_shown != Shown::kHeld && comparison_usable()) {
    switch (g_shown) {
      case Shown::kCompressed:
        return g_comparison.compressed.pixels();
      case Shown::kDecoded:
        return g_comparison.decoded.pixels();
      // Only kDifference gets here, as kHeld was ruled out above.
      default:
        return g_comparison.difference.pixels();
    }
  }
  if (const PngImage* image = current_image()) return image->pixels();
  return PixelRows{};
}

LRESULT on_compare_command(HWND window, int command) {
  if (!comparison_usable()) {
    // No repaint is needed, since shown_picture already gives the held picture when the comparison
    // is unusable.
    g_shown = Shown::kHeld;
    set_status_text("Nothing to compare: Compress & Save the picture first");
    return 0;
  }
  if (command == IDM_VIEW_COMPARE) {
    // From the held picture or the difference this goes to the decoded picture first; after that
    // the two alternate. It never returns to the held picture, which the difference command does
    // on its second use.
    show(window, g_shown == Shown::kDecoded ? Shown::kCompressed : Shown::kDecoded);
  } else {
    show(window, g_shown == Shown::kDifference ? Shown::kHeld : Shown::kDifference);
  }
  return 0;
}

}  // namespace qln
