// Work off the window's thread: one job at a time on a worker thread, its
// progress in the status bar, its result handed back to the window's thread,
// and a cancel that leaves the window free at once.
#pragma once

#include <windows.h>

#include <atomic>
#include <functional>
#include <memory>

namespace qln {

// Posted to the main window by the worker: wparam is the job's number.
constexpr UINT kWorkProgressMessage = WM_APP + 0x80;  // lparam: the share done, in thousandths
constexpr UINT kWorkDoneMessage = WM_APP + 0x81;      // lparam: the job's finishing step

// What a job may watch while it runs: whether it was cancelled, and where
// its progress goes. Both may be used from any thread.
struct WorkControl {
  std::shared_ptr<std::atomic<bool>> cancelled;
  std::function<void(double fraction)> progress;
};

// The step a job hands back, run on the window's thread when the job is
// still the current one (neither cancelled nor replaced).
using WorkFinish = std::function<void()>;

// The job itself, run on the worker thread.
using WorkJob = std::function<WorkFinish(const WorkControl& control)>;

// Whether a job is running (and not cancelled).
bool work_running();

// Starts `job` on a worker thread with `label` in the status bar; false
// (and nothing started) while another job runs. `on_cancel` runs on the
// window's thread if the job is cancelled, before the window is free again.
bool start_work(const char* label, WorkJob job, std::function<void()> on_cancel = {});

// Stops waiting for the current job: its result will be dropped, its
// on_cancel step runs now, and the window takes new work at once.
void cancel_work();

// Whether a cancelled job's thread has not yet returned (the codec stops at
// its next report of progress).
bool abandoned_work_running();

// The window procedure's handlers of the two messages.
LRESULT on_work_progress(WPARAM job, LPARAM thousandths);
LRESULT on_work_done(WPARAM job, LPARAM finish);

}  // namespace qln
