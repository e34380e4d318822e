// The format-2 encoder: a picture to a format-2 stream at a Lagrange
// multiplier, or at the best multiplier for a size or PSNR target.
#pragma once

#include <cstdint>
#include <vector>

#include "stream/progress.h"
#include "stream/status.h"
#include "stream/stream2_format.h"
#include "view/pixel_rows.h"

namespace qln {

constexpr int kFewestEffort2 = 1;
constexpr int kMostEffort2 = 9;
constexpr int kDefaultEffort2 = 5;
constexpr double kDefaultLambda2 = 150.0;

// What to reach, and how. At most one target is set; with none, `lambda` is
// used as it is. The switches below the targets are set to what measured
// best; turning one over shows what it brings.
struct Stream2Settings {
  std::int64_t target_bytes = 0;  // > 0: the best picture in at most this many bytes
  double target_ratio = 0.0;      // > 0: the same for width x height / ratio bytes
  double target_psnr = 0.0;       // > 0: the smallest file decoding to at least this PSNR
  double lambda = kDefaultLambda2;  // squared grey levels per bit, when no target is set
  int effort = kDefaultEffort2;   // 1..9: how widely domains are searched
  bool narrow_small_search = true;  // the efforts' narrower windows for the smallest blocks
  bool few_small_turns = true;      // the efforts' fewer orientations for small blocks
  bool coarse_large_step = true;    // the efforts' coarser step for large blocks
  int threads = 0;                // 0: one per core; the file never depends on it
  ProgressHook progress;

  bool rectangles = true;   // halves of squares as well as squares
  bool model_costs = true;  // bits counted with the adaptive model's state, not 1 a decision
  bool choose_filter = true;  // the edge filter strength that decodes best
  bool wide_filter = true;    // the filter's wide thresholds in place of the narrow ones
  bool mean_steps_by_size = true;  // coarser mean steps for smaller blocks
  bool gradients = true;           // flat leaves may add a plane (flag bit 3)
  bool residual = true;  // a transform-coded correction of the decoded picture (flag bit 2)
  // > 0: the residual's multiplier over the partition's, fixed; 0: the one
  // of a few that does best for the picture (each a search of its own).
  double residual_ratio = 0.0;
  // Rounds of fitting the maps again to the domains as decoded; a round is
  // kept only when it does better.
  int refine_rounds = 2;
  bool refine_search = false;  // on: search the domains again, not only refit the scales
  // Below effort 7: searches that can only lose give up, brackets stop
  // closing at the width of a step's jump, and trials after a search's
  // first try only the filter strengths next to the last one's. Off: every
  // effort searches as 7 and above do.
  bool quick_search = true;
  // Below effort 7 (with quick_search), a bracket across a jump in the
  // mean step tries the jump's edges before false position.
  bool probe_jumps = true;
  // Below effort 7 (with quick_search) and with refinement rounds, the
  // searches before the rounds (one for each residual multiplier) stop a few
  // percent under the budget; the rounds after them close in.
  bool coarse_ratio_searches = true;
  // Below effort 7 (with quick_search), a refinement round starts from the
  // lambda of the answer it refines, and every trial keeps its mean and
  // residual steps.
  bool hold_refined_steps = true;
  // Below effort 7 (with quick_search), the last refinement round stops
  // within 0.75 % under the budget, not half a percent: it is kept only when
  // it does better than the round before it, which closed in.
  bool wide_last_round = true;
  // Below effort 7, for a size target, the smallest residual multiplier is
  // tried only when the one before it gained at least 0.12 dB.
  bool gaining_ratios = true;
  int dc_step = 0;          // 0: chosen per picture; else 1..64
  int scale_bits = 3;       // 2..6: scales in steps of 1/8 measured best
  int top_log2 = 0;         // 0: chosen by the picture's size; else 3..6
  int min_log2 = 1;         // 1..top
};

struct Stream2Result {
  // Set when encode_stream2 returns false: kInvalidSetting naming the
  // Stream2Settings field ("effort"; "target_psnr" as kAlone for two
  // targets), kTargetNotMet or kNoMemory.
  Status status;
  std::vector<std::uint8_t> bytes;  // the whole stream
  Stream2Header header;
  double lambda = 0.0;
  double psnr = 0.0;                // of the decoded stream; infinity when equal
};

// Encodes the picture. Returns false, with result->status saying why, when a
// setting is out of range, no multiplier meets the target (the nearest
// result is still in *result), or memory runs out.
bool encode_stream2(const PixelRows& image, const Stream2Settings& settings, Stream2Result* result);

// The PSNR of a decoded picture against the original, as the encoder measures it.
double psnr_of2(const PixelRows& image, const std::vector<std::uint8_t>& decoded);
// The same against rows `stride` apart (a padded picture's own part).
double psnr_of_rows2(const PixelRows& image, const std::uint8_t* decoded, std::ptrdiff_t stride);

}  // namespace qln
