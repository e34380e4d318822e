// Fast decoding iterations and smoothing: the records prepared once, then applied with integer arithmetic.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "decoder/transform_reader.h"
#include "stream/gray_plane.h"

namespace qln {

class WorkerTeam;

// The widest kernels a TransformPlan may use: AVX2 where the processor runs
// it, or no wider than SSE2 (for tests that compare the two).
enum class RangeKernels { kWidest, kSse2 };

// The records of one decompression in the form the iterations want. Each
// apply() gives exactly the pixels apply_transforms gives for the same
// records and planes, several times faster: most records' grey-level map
// becomes an exact integer map, and every range is filled a domain column at
// a time.
class TransformPlan {
 public:
  // May throw std::bad_alloc. The records must outlive the plan, stay
  // unchanged while it is used and lie inside the planes given to apply(),
  // as apply_transforms requires. With more than one worker, each apply()
  // shares the records out among the calling thread and threads kept for
  // the plan's life, in runs of about equal area; the records' ranges must
  // then not overlap (a stream's covering), so that the pixels are the same.
  // Every choice of kernels gives the same pixels.
  explicit TransformPlan(const std::vector<TransformRecord>& records, int workers = 1,
                         RangeKernels kernels = RangeKernels::kWidest);
  ~TransformPlan();
  TransformPlan(const TransformPlan&) = delete;
  TransformPlan& operator=(const TransformPlan&) = delete;

  // One iteration from `current` into `next`; returns the number of records.
  int apply(const GrayPlane& current, GrayPlane& next);

  // Calls job(piece) once for every piece below count, shared among the
  // calling thread and the plan's threads as apply() shares the records.
  // The pieces must be independent. May throw what job throws.
  void share(int count, const std::function<void(int)>& job);

  // The same map as the iterations' v = sample * scale + offset + 0.5,
  // clamped to 0..255 and truncated, written as (sample * scale16 + bias) >> 4
  // saturated to 0..255, when that is provably equal for every sample 0..255.
  // Returns false (and leaves the outputs alone) when it is not.
  static bool integer_map(double scale, double offset, int* scale16, int* bias);

 private:
  // A record's map in integer form, when it has one; otherwise the record's
  // own scale and offset are used. Both fit 16 bits (|scale16| <= 16,
  // |bias| < 16400).
  struct IntegerMap {
    std::int16_t scale16;
    std::int16_t bias;
    bool integer;
  };

  // Domain column q of the record's domain, mapped: out[p], or out[n - 1 - p]
  // when `reversed`, for p = 0..n-1.
  void map_domain_column(const TransformRecord& record, IntegerMap map, const GrayPlane& current,
                         int q, bool reversed, std::uint8_t* out) const;
  // `tile_rows`: room for eight mapped domain columns of the largest range.
  void apply_record(const TransformRecord& record, IntegerMap map, const GrayPlane& current,
                    GrayPlane& next, std::uint8_t* tile_rows) const;
  void apply_run(std::size_t first, std::size_t end, const GrayPlane& current, GrayPlane& next,
                 std::uint8_t* tile_rows) const;

  const std::vector<TransformRecord>& records_;
  std::vector<IntegerMap> maps_;  // one per record
  // Each worker's tile rows (eight mapped domain columns of the largest
  // range, before they are turned), one after another.
  std::vector<std::uint8_t> tile_rows_;
  std::size_t tile_bytes_ = 0;
  // Run r is records runs_[r] to runs_[r + 1] - 1; the workers take the runs in turn.
  std::vector<std::size_t> runs_;
  std::unique_ptr<WorkerTeam> team_;
  bool avx2_ = false;  // whether ranges of a side that is a multiple of 16 take the AVX2 kernel
};

// The same as smooth_borders, with the two weights' divisions by constants.
void smooth_borders_fast(const std::vector<TransformRecord>& records, int max_depth,
                         GrayPlane& plane);

}  // namespace qln
