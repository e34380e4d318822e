// Background work: a detached worker thread per job, numbered so that the
// window only takes the messages of the job it still waits for.
#include "app/background_work.h"

#include <string>
#include <thread>
#include <utility>

#include "app/main_window.h"
#include "app/status_bar.h"

namespace qln {
namespace {

// The job the window waits for; 0 when none.
WPARAM g_current_job = 0;
WPARAM g_last_job = 0;
std::shared_ptr<std::atomic<bool>> g_cancelled;
std::function<void()> g_on_cancel;
// Worker threads not yet returned, cancelled ones included.
std::atomic<int> g_live_threads{0};

// Progress goes to the window only when it moves by a thousandth, so that
// the queue is never flooded.
std::function<void(double)> progress_poster(WPARAM job,
                                            std::shared_ptr<std::atomic<bool>> cancelled) {
  auto last = std::make_shared<std::atomic<int>>(-1);
  return [job, cancelled, last](double fraction) {
    if (cancelled->load()) return;
    const int thousandths = static_cast<int>(fraction * 1000.0);
    if (thousandths == last->exchange(thousandths)) return;
    PostMessageA(main_window(), kWorkProgressMessage, job, thousandths);
  };
}

// The end of the thread's part: its finishing step goes to the window, which
// owns it from then on; it is dropped here when the window is gone.
void post_finish(WPARAM job, WorkFinish finish) {
  auto owned = std::make_unique<WorkFinish>(std::move(finish));
  if (PostMessageA(main_window(), kWorkDoneMessage, job,
                   reinterpret_cast<LPARAM>(owned.get()))) {
    owned.release();  // taken back by on_work_done
  }
}

void end_current_job() {
  g_current_job = 0;
  g_cancelled.reset();
  g_on_cancel = nullptr;
  hide_status_progress();
}

}  // namespace

bool work_running() { return g_current_job != 0; }

bool abandoned_work_running() { return g_live_threads.load() > (work_running() ? 1 : 0); }

bool start_work(const char* label, WorkJob job, std::function<void()> on_cancel) {
  if (work_running()) return false;
  const WPARAM number = ++g_last_job;
  g_current_job = number;
  g_cancelled = std::make_shared<std::atomic<bool>>(false);
  g_on_cancel = std::move(on_cancel);
  WorkControl control{g_cancelled, progress_poster(number, g_cancelled)};
  set_status_text(std::string(label) + "...");
  show_status_progress(0.0);
  ++g_live_threads;
  std::thread([number, job = std::move(job), control = std::move(control)] {
    WorkFinish finish = job(control);
    if (!control.cancelled->load()) post_finish(number, std::move(finish));
    --g_live_threads;
  }).detach();
  return true;
}

void cancel_work() {
  if (!work_running()) return;
  g_cancelled->store(true);
  std::function<void()> on_cancel = std::move(g_on_cancel);
  end_current_job();
  if (on_cancel) on_cancel();
}

LRESULT on_work_progress(WPARAM job, LPARAM thousandths) {
  if (job == g_current_job) show_status_progress(static_cast<double>(thousandths) / 1000.0);
  return 0;
}

LRESULT on_work_done(WPARAM job, LPARAM finish) {
  const std::unique_ptr<WorkFinish> step(reinterpret_cast<WorkFinish*>(finish));
  if (job != g_current_job) return 0;  // cancelled since: its result is dropped
  end_current_job();
  if (step && *step) (*step)();
  return 0;
}

}  // namespace qln
