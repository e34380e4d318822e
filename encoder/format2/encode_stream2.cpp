// The format-2 encoder's driver: matching once, then partitions chosen and
// written for multipliers until the target is met, then the edge filter.
#include "encoder/format2/encode_stream2.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <new>
#include <utility>

#include "decoder/decode_stream2.h"
#include "decoder/residual2.h"
#include "encoder/format2/block_matching.h"
#include "encoder/format2/partition_choice.h"
#include "encoder/format2/residual_choice.h"
#include "kernels/parallel_for.h"

namespace qln {
namespace {

constexpr int kDecodeIterations = 10;
constexpr double kSmallestLambda = 0.05;
constexpr double kLargestLambda = 1.0e6;
// Trials of a search that count bits with the last model afresh: the first
// search's first few, while lambda still moves far; one in a refinement,
// which starts from the last answer's model.
constexpr int kRecountedRounds = 3;
constexpr int kRecountedRefinementRounds = 1;
// How a trial's margin grows with log lambda for the two targets, about as
// over the photographs: the log of the file's size falls by 0.65, the PSNR
// by 3 dB; a search's first step takes them, later ones what it saw. No
// step moves lambda more than e^3 times.
constexpr double kBytesSlope = 0.65;
constexpr double kPsnrSlope = -3.0;
constexpr double kLongestStep = 3.0;
// Below the efforts that search to the end: how far under the best so far,
// in dB, a file over the budget may decode before its search gives up, and
// the narrowest bracket it closes in on (about the near-enough band's width).
constexpr double kLosingMargin = 0.05;
constexpr double kSteepestGain = 8.0;
constexpr int kFullSearchEffort = 7;
constexpr double kNarrowestQuickBracket = 0.006;
// Trials a search spends with its steps held across a jump in size.
constexpr int kHeldStepRounds = 3;
// Near enough to a budget: half a percent under it. Below effort 7, when
// refinement rounds follow, the searches before them, which only choose the
// residual's multiplier, stop within a wider band: the rounds search again,
// from the answer's lambda, and close in to the narrow one.
constexpr double kNearBudget = 0.005;
constexpr double kNearBudgetComparing = 0.03;
// The last refinement round's band: the round is kept only when it beats
// the file before it, so its search need not chase the trials' noise in
// size (about 0.3 % between nearby lambdas) into the narrow band.
constexpr double kNearBudgetLastRound = 0.0075;
// The residual's step: this times the square root of its multiplier (near
// the uniform quantiser's best for an entropy-coded source), and the
// multipliers over the partition's tried for each picture: the partition's
// bits are weighed against the error of its collage, not of its decoding,
// and pictures differ in how far the two part; at 0.001 the partition
// keeps little more than the means of large blocks and the residual carries
// the rest, which text and faces favour. Over the photographs at 0.27 and
// 0.5 bits a pixel 1, 0.3 and 0.001 did better than 1, 0.45 and 0.15, than
// 1 and 0.3, and than 0.3 and 0.001; 0.1 between the last two lifts text.
constexpr double kResidualStepFactor = 2.7;
constexpr double kResidualRatios[] = {1.0, 0.3, 0.1, 0.001};
constexpr int kAllRatiosEffort = 7;
// Below that effort, for a budget, the smallest ratio is tried only when the
// one before it gained at least this much, in dB: over the photographs at
// 0.5 and 0.27 bits a pixel it gained at most 0.4 times that (0.29 then
// 0.11 dB, 0.15 then 0.04), and after gains of 0.1 dB or less it lost.
constexpr double kLeastRatioGain = 0.12;

bool quick_search(const Stream2Settings& s) {
  return s.quick_search && s.effort < kFullSearchEffort;
}

int top_log2_for(int width, int height) {
  const int side = std::min(width, height);
  if (side >= 512) return 6;
  if (side >= 64) return 5;
  if (side >= 16) return 4;
  return 3;
}

// The mean step for a multiplier: coarser means pay as bits grow dear
// (measured over photographs at 0.27 to 0.5 bits a pixel).
int mean_step_for(double lambda, int fixed) {
  if (fixed != 0) return fixed;
  return static_cast<int>(std::max(1L, std::min(static_cast<long>(kMaxDcStep), std::lround(std::sqrt(lambda) / 2.5))));
}

// One encoding: the stream and what it decodes to.
struct Trial {
  std::vector<std::uint8_t> bytes;
  Stream2Header header;
  double lambda = 0.0;
  double psnr = -1.0;
  int residual_step = 0;   // the residual's step, when it has one
  PaddedPicture2 decoded;  // the iterations' picture, before the filter, once measured
};

class Encoder2 {
 public:
  // The choice is shared by every round, so that its tables, as large as
  // the match table, are allocated once.
  // `model` and `leaves` are what the last write of an earlier encoder
  // ended with and wrote (leaves empty when there was none).
  // `residual_ratio` > 0: every trial gets a residual chosen at lambda
  // times it.
  Encoder2(const PixelRows& image, const Stream2Settings& settings, PartitionChoice2& choice,
           const Stream2Model& model, std::vector<Leaf2> leaves, double residual_ratio)
      : image_(image),
        settings_(settings),
        choice_(choice),
        model_(model),
        leaves_(std::move(leaves)),
        residual_ratio_(residual_ratio) {}

  // > 0: the residual's step for every trial, not the multiplier's own.
  void hold_residual_step(int step) { held_residual_step_ = step; }

  // The model the last write ended with, and the leaves it wrote.
  const Stream2Model& model() const { return model_; }
  std::vector<Leaf2>& leaves() { return leaves_; }

  // Chooses and writes at lambda. The bits are counted with the model the
  // last write ended with, recounted when `recount` or the mean step changed.
  Trial write(double lambda, const Stream2Header& header, bool recount) {
    if (recount || header.dc_step != counted_step_) {
      choice_.prepare(header, settings_.model_costs ? model_ : Stream2Model{},
                      settings_.model_costs ? &leaves_ : nullptr);
      counted_step_ = header.dc_step;
    }
    choice_.choose(lambda);
    Stream2Model after;
    Trial trial;
    payload_.write(header, choice_, &after, &leaves_);
    trial.bytes = assemble_stream2(header, payload_.finish(header));
    if (settings_.model_costs) model_ = after;
    trial.header = header;
    trial.lambda = lambda;
    if (residual_ratio_ > 0.0) add_residual(&trial);
    return trial;
  }

  // Decodes the trial, choosing its filter when asked; sets its PSNR and
  // keeps what the iterations decoded, before the filter. A trial with a
  // residual was measured when it was written.
  void measure(Trial* trial) {
    if (trial->psnr >= 0.0) return;
    Stream2Contents contents;
    parse_stream2(trial->bytes.data(), trial->bytes.size(), &contents);
    trial->decoded = iterate_stream2(contents, 1, kDecodeIterations);
    PaddedPicture2 filtered;
    choose_filter(contents.leaves, trial, &filtered);
  }

 private:
  // Chooses the filter for the trial's iterated picture, sets it in the
  // trial's header and bytes, and its PSNR; *filtered gets the picture.
  void choose_filter(const std::vector<Leaf2>& leaves, Trial* trial, PaddedPicture2* filtered) {
    const PaddedPicture2& iterated = trial->decoded;
    iterated_ = &iterated;
    int best_filter = 0;
    double best = padded_psnr(iterated);
    // The wide thresholds, when allowed, are the only ones tried: over
    // photographs they decoded better at every strength chosen.
    const bool wide = settings_.wide_filter;
    *filtered = iterated;
    if (settings_.choose_filter) {
      double psnrs[kStrongestFilter + 1];
      psnrs[0] = best;
      // Every strength the first time and at the efforts that search to the
      // end; else the last trial's and its neighbours, then on up or down
      // while the best is at an end (over photographs a strength's PSNR
      // rose to one peak and fell).
      int low = 0, high = kStrongestFilter;  // 0: unfiltered, measured above
      if (last_filter_ >= 0 && quick_search(settings_)) {
        low = std::max(0, last_filter_ - 1);
        high = std::min(kStrongestFilter, last_filter_ + 1);
      }
      try_filters(leaves, wide, std::max(1, low), high, psnrs);
      for (;;) {
        best_filter = low;
        for (int f = low + 1; f <= high; ++f) {
          if (psnrs[f] > psnrs[best_filter]) best_filter = f;
        }
        if (best_filter == high && high < kStrongestFilter) {
          const int to = std::min(kStrongestFilter, high + 2);
          try_filters(leaves, wide, high + 1, to, psnrs);
          high = to;
        } else if (best_filter == low && low > 0) {
          const int to = std::max(0, low - 2);
          try_filters(leaves, wide, std::max(1, to), low - 1, psnrs);
          low = to;
        } else {
          break;
        }
      }
      best = psnrs[best_filter];
      last_filter_ = best_filter;
      filtered->pixels.assign(iterated.pixels.begin(), iterated.pixels.end());
      filter_edges2(leaves, best_filter, wide, filtered, &scratch_[0]);
    }
    const bool best_wide = wide && best_filter > 0;
    set_stream2_filter(&trial->bytes, best_filter, best_wide);
    trial->header.filter = best_filter;
    trial->header.flags = best_wide ? trial->header.flags | kStream2WideFilter
                                    : trial->header.flags & ~kStream2WideFilter;
    trial->psnr = best;
  }

  // The PSNRs of the strengths `from` to `to` (from 1) of the iterated
  // picture choose_filter() was given, on the threads, each with its own
  // copy.
  void try_filters(const std::vector<Leaf2>& leaves, bool wide, int from, int to, double* psnrs) {
    const PaddedPicture2& iterated = *iterated_;
    const int count = to - from + 1;
    if (count <= 0) return;
    const int workers = worker_count(count, thread_count(settings_.threads));
    if (tried_.size() < static_cast<std::size_t>(workers)) tried_.resize(workers, iterated);
    if (scratch_.size() < static_cast<std::size_t>(workers)) scratch_.resize(workers);
    parallel_for(count, workers, [&](int index, int worker) {
      PaddedPicture2& tried = tried_[static_cast<std::size_t>(worker)];
      tried = iterated;
      filter_edges2(leaves, from + index, wide, &tried,
                    &scratch_[static_cast<std::size_t>(worker)]);
      psnrs[from + index] = padded_psnr(tried);
    });
  }

  // Decodes the trial's partition, chooses its filter, then the residual
  // for what that decodes to, and writes the stream again with it.
  void add_residual(Trial* trial) {
    Stream2Contents contents;
    contents.header = trial->header;
    contents.leaves = leaves_;
    trial->decoded = iterate_stream2(contents, 1, kDecodeIterations);
    PaddedPicture2 filtered;
    choose_filter(contents.leaves, trial, &filtered);
    const double lambda = trial->lambda * residual_ratio_;
    const int step = held_residual_step_ > 0 ? held_residual_step_
                                             : residual_step_for(lambda, kResidualStepFactor);
    Residual2 residual =
        choose_residual2(image_, filtered, trial->header, lambda, step, settings_.threads);
    if (residual.blocks.empty()) return;
    trial->residual_step = step;
    Stream2Header header = trial->header;
    header.flags |= kStream2Residual;
    add_residual2(residual, header, &filtered);
    trial->bytes = assemble_stream2(header, payload_.finish(header, &residual));
    trial->header = header;
    trial->psnr = padded_psnr(filtered);
  }

  const PixelRows& image_;
  const Stream2Settings& settings_;
  // The PSNR of the picture part of a decoded padded picture.
  double padded_psnr(const PaddedPicture2& p) const {
    return psnr_of_rows2(image_, p.pixels.data(), p.width);
  }

  PartitionChoice2& choice_;
  Stream2Model model_;
  // The edge filter's copies and the pictures it tries, one a thread, their
  // memory kept.
  std::vector<std::vector<std::uint8_t>> scratch_;
  std::vector<PaddedPicture2> tried_;
  std::vector<Leaf2> leaves_;  // what the last write collected, its memory kept
  int counted_step_ = -1;
  PartitionPayload2 payload_;  // the last write's partition, to finish with its residual
  int held_residual_step_ = 0;
  int last_filter_ = -1;                      // the strength the last trial chose
  const PaddedPicture2* iterated_ = nullptr;  // what choose_filter() filters
  double residual_ratio_ = 0.0;
};

std::int64_t byte_budget(const PixelRows& image, const Stream2Settings& s) {
  if (s.target_bytes > 0) return s.target_bytes;
  if (s.target_ratio > 0.0) {
    return static_cast<std::int64_t>(std::floor(static_cast<double>(image.width) * image.height / s.target_ratio));
  }
  return 0;
}

// The first setting out of its range, or kOk.
Status check_settings(const Stream2Settings& s) {
  const int targets = (s.target_bytes > 0) + (s.target_ratio > 0.0) + (s.target_psnr > 0.0);
  const int top = s.top_log2 != 0 ? s.top_log2 : kLargestTopBlockLog2;
  if (targets > 1) {
    return invalid_setting(s.target_psnr > 0.0 ? "target_psnr" : "target_ratio",
                           AllowedValues{AllowedValues::Kind::kAlone});
  }
  if (s.effort < kFewestEffort2 || s.effort > kMostEffort2) {
    return invalid_setting("effort", allowed_range(kFewestEffort2, kMostEffort2));
  }
  if (!(s.lambda > 0.0))
    return invalid_setting("lambda", AllowedValues{AllowedValues::Kind::kAboveZero});
  if (s.dc_step < 0 || s.dc_step > kMaxDcStep)
    return invalid_setting("dc_step", allowed_range(0, kMaxDcStep));
  if (s.residual_ratio < 0.0)
    return invalid_setting("residual_ratio", AllowedValues{AllowedValues::Kind::kFromZero});
  if (s.scale_bits < kFewestScaleBits || s.scale_bits > kMostScaleBits) {
    return invalid_setting("scale_bits", allowed_range(kFewestScaleBits, kMostScaleBits));
  }
  if (s.top_log2 != 0 &&
      (s.top_log2 < kSmallestTopBlockLog2 || s.top_log2 > kLargestTopBlockLog2)) {
    return invalid_setting("top_log2", allowed_range(kSmallestTopBlockLog2, kLargestTopBlockLog2));
  }
  if (s.min_log2 < kSmallestBlockLog2 || s.min_log2 > top) {
    return invalid_setting("min_log2", allowed_range(kSmallestBlockLog2, top));
  }
  return Status{};
}

// How far a search goes: the PSNR it must beat for a budget (<= 0: none),
// and how narrow, in log lambda, the bracket may close before it stops. The
// file's size jumps where the mean or residual step changes with lambda; a
// bracket across such a jump narrows without ever coming near.
struct SearchRules {
  double rival = -1.0;
  double narrowest = 0.002;
  // A bracket whose ends have different mean steps tries the edges of the
  // jump first (see jump_edge).
  bool probe_jumps = false;
  // Near enough to a budget: a file at most this much under it, in log size.
  double near_budget = kNearBudget;
  // > 0: the mean step and the residual's step of every trial, not the
  // multiplier's own.
  int mean_step = 0, residual_step = 0;
};

// The log lambda just on the `from` end's side of the change in the mean
// step that follows it towards `to` (log lambdas with different steps), or
// `from` itself when there is no such change.
double jump_edge(double from, double to, int fixed_step) {
  const int step = mean_step_for(std::exp(from), fixed_step);
  const int other = mean_step_for(std::exp(to), fixed_step);
  if (step == other) return from;
  // The step is sqrt(lambda) / 2.5 rounded: it changes where that is halfway.
  const int next = step + (other > step ? 1 : -1);
  const double half = 1.25 * (step + next);
  const double edge = std::log(half * half);
  const double nudge = (to > from ? -1.0 : 1.0) * 1e-6;
  double x = edge + nudge;
  for (int tries = 0; tries < 8 && mean_step_for(std::exp(x), fixed_step) != step; ++tries) {
    x += nudge;
  }
  if (mean_step_for(std::exp(x), fixed_step) != step) return from;
  return x;
}

// The trial for the target: the smallest lambda whose file fits the budget,
// or the largest whose decoded picture reaches the PSNR. Files grow and the
// PSNR rises as lambda falls. The search steps from `guess` along the
// margin's slope until it brackets the target, then closes in by false
// position on log lambda, halving the weight of an end that stays put.
Trial search_target(Encoder2& encoder, Stream2Header header, int fixed_step, std::int64_t budget,
                    double psnr_goal, double guess, int recounted_rounds, const SearchRules& rules,
                    const ProgressHook& step_done) {
  constexpr int kMostRounds = 24;
  // How far a trial is from the target, positive when it meets it.
  const auto margin = [&](Trial& t) {
    if (budget > 0) {
      return std::log(static_cast<double>(budget)) - std::log(static_cast<double>(t.bytes.size()));
    }
    encoder.measure(&t);
    return t.psnr - psnr_goal;
  };
  // Near enough: within the rules' share of the budget, or 0.02 dB of the PSNR.
  const auto close = [&](double m) {
    return m >= 0.0 && m < (budget > 0 ? rules.near_budget : 0.02);
  };
  int round = 0;
  int held_step = rules.mean_step;  // > 0: the mean step of every trial
  encoder.hold_residual_step(rules.residual_step);
  const auto trial_at = [&](double log_lambda) {
    const double lambda = std::exp(log_lambda);
    header.dc_step = held_step > 0 ? held_step : mean_step_for(lambda, fixed_step);
    // The model is recounted while lambda moves far, then kept.
    Trial t = encoder.write(lambda, header, round < recounted_rounds);
    ++round;
    if (step_done) step_done(std::min(1.0, round / 12.0));
    return t;
  };
  Trial best;
  bool have = false;
  double best_margin = 0.0;
  // The trial nearest the target that misses it, and its steps.
  bool have_near = false;
  double x_near = 0.0, m_near = 0.0;
  int near_step = 0, near_residual_step = 0;
  // A search that can only lose to the rival ends early: its PSNR at the
  // budget, as the files nearest on either side of it tell (between them
  // on log size; from one under it, at most kSteepestGain dB more for each
  // unit of log size left; from one over it, no more than its own), is
  // already below the rival's.
  bool lost = false;
  double near_psnr = -1.0;
  const auto consider = [&](Trial& t, double m) {
    if (m < 0.0 && (!have_near || m > m_near)) {
      have_near = true;
      x_near = std::log(t.lambda), m_near = m, near_psnr = t.psnr;
      near_step = t.header.dc_step, near_residual_step = t.residual_step;
    }
    if (m >= 0.0 && (!have || (budget > 0 ? t.bytes.size() > best.bytes.size()
                                          : t.bytes.size() < best.bytes.size()))) {
      best = t;
      have = true;
      best_margin = m;
    }
    if (budget <= 0 || rules.rival <= 0.0 || t.psnr < 0.0) return;
    double at_budget;
    if (have && have_near) {
      at_budget = best.psnr + (near_psnr - best.psnr) * best_margin / (best_margin - m_near);
    } else if (have) {
      at_budget = best.psnr + kSteepestGain * best_margin;
    } else {
      at_budget = near_psnr;
    }
    if (at_budget < rules.rival - kLosingMargin) {
      lost = true;
      if (!have) best = t;
    }
  };
  const double low_limit = std::log(kSmallestLambda), high_limit = std::log(kLargestLambda);
  // How the margin moves with log lambda: at first as over the photographs,
  // then as the last two trials on one side show.
  double slope = budget > 0 ? kBytesSlope : kPsnrSlope;
  // Where each step aims: inside the near-enough band, not at its edge.
  const double aim = budget > 0 ? 0.5 * rules.near_budget : 0.01;

  double x = std::max(low_limit, std::min(high_limit, std::log(guess)));
  Trial t = trial_at(x);
  double m = margin(t);
  consider(t, m);
  double x_meet = x, m_meet = m, x_miss = x, m_miss = m;
  bool bracketed = false;
  while (!close(m) && !lost && round < kMostRounds) {
    const double step = std::max(-kLongestStep, std::min(kLongestStep, (aim - m) / slope));
    const double next = std::max(low_limit, std::min(high_limit, x + step));
    if (next == x) break;  // at a limit: nothing further that way
    Trial tn = trial_at(next);
    const double mn = margin(tn);
    consider(tn, mn);
    if ((mn >= 0.0) != (m >= 0.0)) {
      if (mn >= 0.0) {
        x_meet = next, m_meet = mn, x_miss = x, m_miss = m;
      } else {
        x_meet = x, m_meet = m, x_miss = next, m_miss = mn;
      }
      bracketed = true;
      m = mn;
      break;
    }
    // A slope of the wrong sign (the trials' noise) or far from the usual
    // one is bounded, so that the next step neither turns back nor leaps.
    const double seen = (mn - m) / (next - x);
    const double usual = budget > 0 ? kBytesSlope : kPsnrSlope;
    slope = usual * std::max(0.25, std::min(4.0, seen / usual));
    x = next;
    m = mn;
  }
  int stayed = 0;  // 1: the meeting end stayed put last time, -1: the missing end
  while (bracketed && !close(m) && !lost && round < kMostRounds &&
         std::abs(x_meet - x_miss) > rules.narrowest) {
    const double lo = std::min(x_meet, x_miss), hi = std::max(x_meet, x_miss);
    double xn = x_meet - m_meet * (x_miss - x_meet) / (m_miss - m_meet);
    if (!(xn > lo && xn < hi)) xn = 0.5 * (lo + hi);
    if (rules.probe_jumps && stayed != 0) {
      // Across a jump in the mean step false position creeps along, one end
      // staying put: once it has, the edges of the jump are tried instead,
      // the missing end's side first. Should the target lie in the jump,
      // the bracket closes on it alone, and the held steps take over.
      const double ends[2] = {x_miss, x_meet};
      for (int e = 0; e < 2; ++e) {
        const double edge = jump_edge(ends[e], ends[1 - e], fixed_step);
        if (edge > lo && edge < hi && std::abs(edge - ends[e]) > rules.narrowest) {
          xn = edge;
          break;
        }
      }
    }
    Trial tn = trial_at(xn);
    m = margin(tn);
    consider(tn, m);
    if (m >= 0.0) {
      x_meet = xn, m_meet = m;
      if (stayed == -1) m_miss *= 0.5;
      stayed = -1;
    } else {
      x_miss = xn, m_miss = m;
      if (stayed == 1) m_meet *= 0.5;
      stayed = 1;
    }
  }
  // Where a step changes with lambda the size jumps, and a bracket across
  // the jump closes far from the target: the trial nearest it that misses
  // keeps its mean and residual steps while lambda moves on from there.
  if (have && have_near && !lost && !close(best_margin) &&
      (near_step != best.header.dc_step || near_residual_step != best.residual_step)) {
    held_step = near_step;
    encoder.hold_residual_step(near_residual_step);
    const double usual = budget > 0 ? kBytesSlope : kPsnrSlope;
    double hx = x_near, hm = m_near;
    for (int r = 0; r < kHeldStepRounds && !lost && round < kMostRounds; ++r) {
      const double step = std::max(-kLongestStep, std::min(kLongestStep, (aim - hm) / usual));
      const double next = std::max(low_limit, std::min(high_limit, hx + step));
      if (next == hx) break;
      Trial tn = trial_at(next);
      hm = margin(tn);
      hx = next;
      consider(tn, hm);
      if (close(hm)) break;
    }
    held_step = rules.mean_step;
    encoder.hold_residual_step(rules.residual_step);
  }
  if (!have && !lost) {
    // Nothing met the target: the trial nearest to it.
    const double lambda = budget > 0 ? kLargestLambda : kSmallestLambda;
    header.dc_step = mean_step_for(lambda, fixed_step);
    best = encoder.write(lambda, header, true);
  }
  if (best.psnr < 0.0) encoder.measure(&best);
  return best;
}

// The table without the halves of squares, so that the choice never uses them.
MatchTable2 squares_only(MatchTable2 table) {
  MatchTable2 squares;
  for (std::size_t s = 0; s < table.shapes.size(); ++s) {
    if (table.shapes[s].w_log2 != table.shapes[s].h_log2) continue;
    squares.shapes.push_back(table.shapes[s]);
    squares.matches.push_back(std::move(table.matches[s]));
  }
  return squares;
}

}  // namespace

double psnr_of2(const PixelRows& image, const std::vector<std::uint8_t>& decoded) {
  return psnr_of_rows2(image, decoded.data(), image.width);
}

double psnr_of_rows2(const PixelRows& image, const std::uint8_t* decoded, std::ptrdiff_t stride) {
  double sum = 0.0;
  for (int y = 0; y < image.height; ++y) {
    const std::uint8_t* a = image.rows[y];
    const std::uint8_t* b = decoded + static_cast<std::ptrdiff_t>(y) * stride;
    std::int64_t row = 0;
    for (int x = 0; x < image.width; ++x) {
      const int d = a[x] - b[x];
      row += d * d;
    }
    sum += static_cast<double>(row);
  }
  if (sum == 0.0) return std::numeric_limits<double>::infinity();
  const double mse = sum / (static_cast<double>(image.width) * image.height);
  return 10.0 * std::log10(255.0 * 255.0 / mse);
}

bool encode_stream2(const PixelRows& image, const Stream2Settings& settings,
                    Stream2Result* result) {
  result->status = check_settings(settings);
  if (!result->status.ok()) return false;
  try {
    Stream2Header header;
    header.width = image.width;
    header.height = image.height;
    header.top_log2 = settings.top_log2 != 0 ? settings.top_log2 : top_log2_for(image.width, image.height);
    header.min_log2 = std::min(settings.min_log2, header.top_log2);
    header.scale_bits = settings.scale_bits;
    header.flags = (settings.mean_steps_by_size ? kStream2MeanStepsBySize : 0) |
                   (settings.gradients ? kStream2Gradients : 0);

    // The padded picture, its rows contiguous.
    std::vector<std::uint8_t> rows(static_cast<std::size_t>(image.width) * image.height);
    for (int y = 0; y < image.height; ++y) {
      std::copy_n(image.rows[y], image.width, rows.data() + static_cast<std::size_t>(y) * image.width);
    }
    const Padded2 padded = pad_picture2(rows.data(), image.width, image.height, image.width, header.top_log2);
    MatchTable2 table =
        match_blocks2(padded, header.min_log2, header.top_log2, header.scale_bits,
                      search_effort2(settings.effort, settings.narrow_small_search,
                                     settings.few_small_turns, settings.coarse_large_step),
                      settings.threads);
    if (!settings.rectangles) table = squares_only(std::move(table));
    if (settings.progress) settings.progress(0.4);

    const std::int64_t budget = byte_budget(image, settings);
    const bool targeted = budget > 0 || settings.target_psnr > 0.0;
    const int rounds = 1 + settings.refine_rounds;
    // Where the search for lambda starts, and the model it counts bits with
    // at first: the last answer's, once there is one.
    double guess = 100.0;
    Stream2Model model;
    std::vector<Leaf2> leaves;
    // The choice reads the picture's own pixels, never its domains, and the
    // table, which later rounds change in place.
    PartitionChoice2 choice(table, padded, settings.threads);
    // `refined`, when given, is the answer a refinement round starts from.
    const auto encode_with = [&](int round, double residual_ratio, double rival,
                                 const Trial* refined) {
      Encoder2 encoder(image, settings, choice, model, std::move(leaves), residual_ratio);
      SearchRules rules;
      if (quick_search(settings)) {
        rules.rival = rival;
        rules.narrowest = kNarrowestQuickBracket;
        rules.probe_jumps = settings.probe_jumps;
        if (settings.coarse_ratio_searches && round == 0 && rounds > 1) {
          rules.near_budget = kNearBudgetComparing;
        }
        if (settings.hold_refined_steps && refined != nullptr) {
          guess = refined->lambda;
          rules.mean_step = refined->header.dc_step;
          rules.residual_step = refined->residual_step;
        }
        if (settings.wide_last_round && refined != nullptr && round == rounds - 1) {
          rules.near_budget = kNearBudgetLastRound;
        }
      }
      const double from = 0.4 + 0.6 * round / rounds, span = 0.6 / rounds;
      Trial t;
      if (targeted) {
        t = search_target(encoder, header, settings.dc_step, budget, settings.target_psnr, guess,
                          round == 0 ? kRecountedRounds : kRecountedRefinementRounds, rules,
                          [&](double f) {
                            if (settings.progress) settings.progress(from + span * f);
                          });
      } else {
        header.dc_step = mean_step_for(settings.lambda, settings.dc_step);
        encoder.write(settings.lambda, header, true);
        t = encoder.write(settings.lambda, header, true);
        encoder.measure(&t);
      }
      model = encoder.model();
      leaves = std::move(encoder.leaves());
      return t;
    };
    // Whether a trial beats the best so far at what was asked.
    const auto better = [&](const Trial& t, const Trial& best) {
      if (budget > 0) {
        return static_cast<std::int64_t>(t.bytes.size()) <= budget && t.psnr > best.psnr;
      }
      if (settings.target_psnr > 0.0) {
        return t.psnr >= settings.target_psnr &&
               (best.psnr < settings.target_psnr || t.bytes.size() < best.bytes.size());
      }
      const double pixels = static_cast<double>(image.width) * image.height;
      const auto cost = [&](const Trial& x) {
        return pixels * 65025.0 * std::pow(10.0, -x.psnr / 10.0) + settings.lambda * 8.0 * x.bytes.size();
      };
      return cost(t) < cost(best);
    };

    // The PSNR a later search must beat for the budget.
    const auto rival_of = [&](const Trial& t) {
      const bool fits = budget > 0 && static_cast<std::int64_t>(t.bytes.size()) <= budget;
      return fits ? t.psnr : -1.0;
    };
    // The residual's multiplier: the one asked for, or the best of a few.
    std::vector<double> ratios = {0.0};
    if (settings.residual) {
      ratios.assign(std::begin(kResidualRatios), std::end(kResidualRatios));
      if (settings.residual_ratio > 0.0) ratios = {settings.residual_ratio};
    }
    Trial best = encode_with(0, ratios[0], -1.0, nullptr);
    double ratio = ratios[0];
    // What the best's search ended with, to count bits from after a search
    // that lost: a loser's model (one for a far coarser partition, say)
    // misleads the next search.
    Stream2Model best_model = model;
    std::vector<Leaf2> best_leaves = leaves;
    double last_gain = std::numeric_limits<double>::infinity();  // the last ratio's, in dB
    for (std::size_t i = 1; i < ratios.size(); ++i) {
      if (settings.gaining_ratios && settings.effort < kAllRatiosEffort && budget > 0 &&
          i + 1 == ratios.size() && last_gain < kLeastRatioGain) {
        break;
      }
      // The next search starts near the last answer's residual multiplier:
      // the partition's moves against the ratio.
      guess = best.lambda * ratio / ratios[i];
      Trial t = encode_with(0, ratios[i], rival_of(best), nullptr);
      if (better(t, best)) {
        last_gain = t.psnr - best.psnr;
        best = std::move(t);
        ratio = ratios[i];
        best_model = model;
        best_leaves = leaves;
      } else {
        model = best_model;
        leaves = best_leaves;
        // The ratios fall in turn; once one loses to the ratio before it,
        // the smaller ones are only tried at the higher efforts.
        if (settings.effort < kAllRatiosEffort) break;
      }
    }
    guess = best.lambda;
    // Refinement: the maps were fitted to the picture's own domains, but the
    // decoder reads them from what it decodes. Fit them again to those.
    for (int round = 1; round < rounds; ++round) {
      const PaddedPicture2& decoded = best.decoded;  // measured by the search
      const Padded2 domains = with_domains_of2(padded, decoded.pixels.data(), decoded.width);
      // The table is changed in place: should the round not do better, the
      // best file is kept and no round follows.
      if (settings.refine_search) {
        table = MatchTable2{};  // freed before the new search
        table = match_blocks2(domains, header.min_log2, header.top_log2, header.scale_bits,
                              search_effort2(settings.effort, settings.narrow_small_search,
                                             settings.few_small_turns, settings.coarse_large_step),
                              settings.threads);
        if (!settings.rectangles) table = squares_only(std::move(table));
      } else {
        refit_blocks2(domains, header.scale_bits, settings.threads, &table);
      }
      choice.table_changed();
      Trial t = encode_with(round, ratio, rival_of(best), &best);
      if (!better(t, best)) break;
      best = std::move(t);
    }
    result->bytes = std::move(best.bytes);
    result->header = best.header;
    result->lambda = best.lambda;
    result->psnr = best.psnr;
    if (settings.progress) settings.progress(1.0);
    if (budget > 0 && static_cast<std::int64_t>(result->bytes.size()) > budget) {
      result->status = status_of(StatusCode::kTargetNotMet);
      result->status.setting = "target_bytes";
      result->status.target_bytes = budget;
      result->status.nearest_bytes = static_cast<std::int64_t>(result->bytes.size());
      return false;
    }
    if (settings.target_psnr > 0.0 && result->psnr < settings.target_psnr) {
      result->status = status_of(StatusCode::kTargetNotMet);
      result->status.setting = "target_psnr";
      result->status.target_psnr = settings.target_psnr;
      result->status.nearest_psnr = result->psnr;
      return false;
    }
    return true;
  } catch (const std::bad_alloc&) {
    result->status = status_of(StatusCode::kNoMemory);
    return false;
  }
}

}  // namespace qln
