// ProgressBar: drawn with the cursor saved and restored and line wrapping off, erased to the line's end.
#include "cli/progress_bar.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qln::cli {
namespace {

constexpr auto kQuietStart = std::chrono::seconds(1);
constexpr auto kRedrawGap = std::chrono::milliseconds(100);
constexpr int kBarCells = 24;

// Save the cursor, stop wrapping ... restore wrapping, return to the cursor.
constexpr const char* kBeginDraw = "\0337\033[?7l";
constexpr const char* kEndDraw = "\033[?7h\0338";
// From the cursor to the end of the line.
constexpr const char* kErase = "\033[K";

}  // namespace

ProgressBar::ProgressBar(const char* label, bool shown)
    : label_(label), shown_(shown && terminal_takes_bar()),
      start_(std::chrono::steady_clock::now()), last_draw_(start_) {}

ProgressBar::~ProgressBar() { finish(); }

bool ProgressBar::terminal_takes_bar() {
  if (isatty(STDERR_FILENO) == 0) return false;
  const char* term = std::getenv("TERM");
  return term != nullptr && *term != '\0' && std::strcmp(term, "dumb") != 0;
}

void ProgressBar::update(double fraction) {
  if (!shown_) return;
  if (fraction >= 1.0) {
    finish();
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  if (now - start_ < kQuietStart) return;
  const int percent = fraction <= 0.0 ? 0 : static_cast<int>(fraction * 100.0);
  if (drawn_ && (percent == drawn_percent_ || now - last_draw_ < kRedrawGap)) return;
  last_draw_ = now;
  draw(percent);
}

void ProgressBar::draw(int percent) {
  const int filled = percent * kBarCells / 100;
  char cells[kBarCells + 1];
  for (int i = 0; i < kBarCells; ++i) cells[i] = i < filled ? '#' : '.';
  cells[kBarCells] = '\0';
  std::fprintf(stderr, "%s [%s] %3d%% %s%s", kBeginDraw, cells, percent, label_.c_str(),
               kEndDraw);
  std::fflush(stderr);
  drawn_ = true;
  drawn_percent_ = percent;
}

void ProgressBar::finish() {
  if (!drawn_) return;
  std::fputs(kErase, stderr);
  std::fflush(stderr);
  drawn_ = false;
  drawn_percent_ = -1;
}

ProgressHook ProgressBar::hook(double first, double last) {
  if (!shown_) return ProgressHook();
  return [this, first, last](double fraction) {
    // The end of one stretch is not the end of the whole.
    const double whole = first + (last - first) * fraction;
    if (fraction >= 1.0 && last < 1.0) {
      finish();
    } else {
      update(whole);
    }
  };
}

}  // namespace qln::cli
