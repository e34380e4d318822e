// The fast exact search: candidate tables built once (candidate_tables.h),
// the squares of the covering searched on several threads (square_search.h)
// with integer inner products (sample_products.h) and a lower bound that
// skips the fits of candidates that cannot win (bound.h), and their fields
// replayed into the stream in order.
//
// Exactness. The reference walk keeps the first candidate, in search order,
// whose computed error is smallest. This search walks the same candidates in
// the same order and differs in three ways only:
//  - The inner product P is summed in integers: a range pixel is an integer
//    and a decimated sample is a quarter of an integer group sum G, so
//    P4 = sum(R * G) = 4 * P exactly, and P4 * 0.25 is the very double the
//    reference's (exact) floating-point sum gives. The quantised fit is then
//    the reference's own function on the same doubles.
//  - Orientation t = combine_orientation(h, l) pairs range pixel v with
//    domain sample f_l(f_h^-1(v)), where f_k is the sample map of code k. So
//    P under t is the plain inner product of the range brought into its
//    position h and the domain brought into its position l: each domain is
//    stored once, turned by its own orientation, and each range twice.
//  - A candidate is skipped when its least-squares error already proves that
//    the quantised error cannot be below the best so far (see Bound).
//    Skipped candidates would not have replaced the best.
#include "encoder/fast/fast_search.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <vector>

#include "encoder/encoder_threads.h"
#include "encoder/fast/candidate_tables.h"
#include "encoder/fast/square_search.h"
#include "kernels/parallel_for.h"
#include "kernels/worker_team.h"
#include "stream/stream_format.h"

namespace qln {
namespace {

using fast::DepthItems;
using fast::FieldList;
using fast::FitTables;
using fast::GroupPlanes;
using fast::Shared;
using fast::SquareSearch;

// Independent squares, searched on several threads.

struct Task {
  int row, column, side, depth;
};

// Squares at min_depth (or covering squares already deeper) in stream
// order: nothing is written above min_depth, so each is independent.
void collect_tasks(int row, int column, int side, int depth, int min_depth,
                   std::vector<Task>& tasks) {
  if (depth >= min_depth || side <= 1) {
    tasks.push_back({row, column, side, depth});
    return;
  }
  const int half = side / 2;
  collect_tasks(row, column, half, depth + 1, min_depth, tasks);
  collect_tasks(row + half, column, half, depth + 1, min_depth, tasks);
  collect_tasks(row, column + half, half, depth + 1, min_depth, tasks);
  collect_tasks(row + half, column + half, half, depth + 1, min_depth, tasks);
}

// The pixels of the squares searched so far, told to the progress hook one
// finished square at a time.
class SearchedArea {
 public:
  SearchedArea(const std::vector<Task>& tasks, const ProgressHook& progress)
      : progress_(progress) {
    for (const Task& task : tasks) total_ += static_cast<double>(task.side) * task.side;
  }

  void add(const Task& task) {
    if (!progress_) return;
    const std::lock_guard<std::mutex> lock(mutex_);
    done_ += static_cast<double>(task.side) * task.side;
    progress_(total_ > 0.0 ? done_ / total_ : 1.0);
  }

 private:
  const ProgressHook& progress_;
  std::mutex mutex_;
  double total_ = 0.0;
  double done_ = 0.0;
};

}  // namespace

void encode_rectangle_fast(const EncoderSettings& settings, const InputPlanes& planes,
                           const DomainPool& pool, int zero_scale_code, int height, int width,
                           BitWriter& writer, std::size_t canonical_bytes,
                           const ProgressHook& progress, WorkerTeam* shared_team) {
  const GroupPlanes groups{planes, planes.group_planes[0].length};
  std::vector<Task> tasks;
  cover_rectangle(0, 0, height, width, pool.top_exponent, [&](const CoverSquare& square) {
    collect_tasks(square.row, square.column, square.side, square.depth, settings.min_depth, tasks);
  });
  const int task_count = static_cast<int>(tasks.size());
  // The caller's team, or one started before the tables are made, so that
  // its threads are up by the time they are needed.
  std::optional<WorkerTeam> own_team;
  if (shared_team == nullptr) {
    own_team.emplace(worker_count(task_count, encoder_threads(settings.threads, height, width)));
  }
  WorkerTeam& team = shared_team != nullptr ? *shared_team : *own_team;

  const std::vector<DepthItems> depths = fast::make_all_items(pool, groups, canonical_bytes, team);
  const FitTables fits(settings);
  const Shared shared{settings, planes, pool, groups, depths, fits, zero_scale_code};
  int max_canonical_side = 1;
  int max_strided_side = 1;
  for (const DepthItems& items : depths) {
    int& side = items.has_canonical() ? max_canonical_side : max_strided_side;
    side = std::max(side, items.side);
  }
  int max_task_side = 1;
  for (const Task& task : tasks) max_task_side = std::max(max_task_side, task.side);

  std::vector<FieldList> fields(tasks.size());
  SearchedArea searched(tasks, progress);
  // Each worker's search state, made on its first square. Memory running
  // out there or in a search stops every worker from taking another square
  // and reaches the caller once the round is over.
  std::vector<std::optional<SquareSearch>> searches(static_cast<std::size_t>(team.size()));
  std::atomic<int> next{0};
  team.run([&](int worker) {
    try {
      for (int i = next.fetch_add(1); i < task_count; i = next.fetch_add(1)) {
        std::optional<SquareSearch>& search = searches[static_cast<std::size_t>(worker)];
        if (!search) search.emplace(shared, max_canonical_side, max_strided_side, max_task_side);
        const Task& task = tasks[static_cast<std::size_t>(i)];
        search->run(task.row, task.column, task.side, task.depth,
                    fields[static_cast<std::size_t>(i)]);
        searched.add(task);
      }
    } catch (...) {
      next.store(task_count);
      throw;
    }
  });
  for (const FieldList& list : fields) {
    for (const auto& field : list) writer.put_bits(field.first, field.second);
  }
}

void fast_search(const SearchJob& job, BitWriter& writer) {
  encode_rectangle_fast(job.settings, job.planes, job.pool, job.zero_scale_code, job.height,
                        job.width, writer, kCanonicalSampleBytes, job.progress, job.team);
}

}  // namespace qln
