// ProgressBar: drawn with the cursor saved and restored and line wrapping off, erased to the line's end.
#include "progress_bar.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qln::cli {
namespace {

constexpr auto kQuietStart = std::chrono::milliseconds(1000);
constexpr auto kRedrawGap = std::chrono::milliseconds(100);
constexpr int kBarCells = 24;

// Save the cursor, stop wrapping ... restore wrapping, return to the cursor.
constexpr const char* kBeginDraw = "\0337\033[?7l";
constexpr const char* kEndDraw = "\033[?7h\0338";
// From the cursor to the end of the line.
constexpr const char* kErase = "\033[K";

// QLN_PROGRESS_DELAY_MS shortens the quiet start, so that the tests can see
// the bar of a short run under any build: whole milliseconds, at most the
// usual delay. Anything else leaves the usual delay.
std::chrono::milliseconds quiet_start() {
  const char* text = std::getenv("QLN_PROGRESS_DELAY_MS");
  if (text == nullptr || *text == '\0' || std::strlen(text) > 4) return kQuietStart;
  long milliseconds = 0;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return kQuietStart;
    milliseconds = milliseconds * 10 + (*c - '0');
  }
  return std::min(kQuietStart, std::chrono::milliseconds(milliseconds));
}

}  // namespace

ProgressBar::ProgressBar(const char* label, bool shown)
    : label_(label), shown_(shown && terminal_takes_bar()), quiet_start_(quiet_start()),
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
  if (now - start_ < quiet_start_) return;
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

quilloran::ProgressCallback ProgressBar::hook(double first, double last) {
  if (!shown_) return quilloran::ProgressCallback();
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
