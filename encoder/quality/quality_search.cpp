// Quality mode: leaf search per header, Lagrangian pruning, refinement
// against the decoder's own output, and the searches that meet a size or a
// PSNR target.
#include "encoder/quality/quality_search.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <mutex>
#include <new>

#include "decoder/decode_planes.h"
#include "encoder/quality/leaf_search.h"
#include "encoder/quality/rate_distortion.h"
#include "kernels/parallel_for.h"

namespace qln {
namespace {

constexpr double kLowestLambda = 1.0e-3;
constexpr double kHighestLambda = 1.0e9;
constexpr int kBisectionSteps = 40;
// Decoded trials per PSNR search, within a bracket of this ratio below the
// lambda the fitted errors suggest.
constexpr int kPsnrBisectionSteps = 7;
constexpr double kPsnrBracket = 64.0;
// Rounds of the cheap refinement that every trial encoding gets.
constexpr int kQuickRounds = 2;
// Ranges smaller than this get flat records only: a mapped record of 18 bits
// or more for 4 pixels never pays, and a depth of them still changes how the
// decoder smooths the borders of the depth above.
constexpr int kSmallestMappedRange = 4;
// Leaf search work allowed per pixel, in multiples of what a 512 x 512
// picture needs with non-overlapping domains: for the non-overlapping grid
// (or a sparser one) and for a grid of one step at every depth.
constexpr double kWorkAllowance = 4.0;
constexpr double kFixedStepAllowance = 3.5;
// Pictures of up to this many pixels get two encodings at a time: above,
// the planes of a second one would raise the peak memory by a third
// (2048 x 2048: 15.6 to 21.5 bytes a pixel).
constexpr std::int64_t kTwoEncodingsPixels = std::int64_t{1} << 20;
// Steps tried for the grid of one step at every depth, finest first.
constexpr int kFixedSteps[] = {8, 12, 15};

GrayPlane plane_of(const PixelRows& image) {
  GrayPlane plane(image.width, image.height);
  for (int x = 0; x < image.width; ++x) {
    std::uint8_t* line = plane.line(x);
    for (int y = 0; y < image.height; ++y) line[y] = image.rows[y][x];
  }
  return plane;
}

double squared_error(const GrayPlane& a, const GrayPlane& b) {
  double total = 0.0;
  for (int x = 0; x < a.width(); ++x) {
    const std::uint8_t* p = a.line(x);
    const std::uint8_t* q = b.line(x);
    std::int64_t line = 0;
    for (int y = 0; y < a.height(); ++y) {
      const int d = p[y] - q[y];
      line += d * d;
    }
    total += static_cast<double>(line);
  }
  return total;
}

double psnr_of(double squared, int pixels) {
  if (squared <= 0.0) return std::numeric_limits<double>::infinity();
  return 10.0 * std::log10(255.0 * 255.0 * pixels / squared);
}

// Work of the leaf search under a header, in products of a range pixel with
// a domain sample (at half resolution where ranges are screened so) plus a
// few per candidate for the screening.
double search_work(const StreamHeader& header) {
  double work = 0.0;
  for (const DomainGrid& grid : derive_domain_grid(header)) {
    const int side = grid.range_size;
    const double ranges = static_cast<double>(header.height / side) *
                          static_cast<double>(header.width / side);
    const double domains = static_cast<double>(grid.row_count) * grid.column_count;
    double area = static_cast<double>(side) * side;
    if (side >= kCoarseSide && side <= kLargestCoarseSide) area /= 4.0;
    work += ranges * domains * 8.0 * (area + 4.0);
  }
  return work;
}

// The search a 512 x 512 picture gets with non-overlapping domains and
// ranges of 64 down to 4 pixels, scaled to the picture's pixel count.
double reference_work(int height, int width) {
  StreamHeader reference;
  reference.min_depth = 3;
  reference.max_depth = 7;
  reference.height = 512;
  reference.width = 512;
  return search_work(reference) * (static_cast<double>(height) * width) / (512.0 * 512.0);
}

bool same_header(const StreamHeader& a, const StreamHeader& b) {
  return a.min_depth == b.min_depth && a.max_depth == b.max_depth &&
         a.domain_step == b.domain_step && a.step_type == b.step_type &&
         a.domain_type == b.domain_type;
}

// Headers worth a search for a picture: finest ranges of 4 or 8 pixels,
// largest of 64 or 32 (or the largest the picture has), and three domain
// grids: non-overlapping domains at every depth (sparser ones, a step of
// several domain sides, on large pictures, so that the time grows with the
// pixel count rather than its square); one step for every depth, which
// gives the larger ranges many more domains, when its search fits the
// budget; and, when asked, domains overlapping by half. Headers that share
// a depth's grid share its search.
std::vector<StreamHeader> candidate_headers(int height, int width, bool dense) {
  const int top = top_exponent(height, width);
  const double reference = reference_work(height, width);
  std::vector<StreamHeader> headers;
  const auto add = [&](const StreamHeader& header) {
    const bool known = std::any_of(headers.begin(), headers.end(), [&](const StreamHeader& h) {
      return same_header(h, header);
    });
    if (!known && check_stream_header(header).ok()) headers.push_back(header);
  };
  const auto shape = [&](int finest, int largest) {
    StreamHeader header;
    header.max_depth = std::max(1, top - finest);
    header.min_depth = std::max(1, std::min(header.max_depth, top - largest));
    header.height = height;
    header.width = width;
    return header;
  };

  // The one-step grid is chosen on the costliest shape so that every shape
  // shares its searches: the finest step whose search fits.
  int fixed_step = 0;
  for (const int step : kFixedSteps) {
    StreamHeader header = shape(2, 6);
    header.domain_type = 2;
    header.domain_step = step;
    if (check_stream_header(header).ok() &&
        search_work(header) <= kFixedStepAllowance * reference) {
      fixed_step = step;
      break;
    }
  }
  for (const int finest : {2, 3}) {
    for (const int largest : {6, 5}) {
      StreamHeader header = shape(finest, largest);
      if (dense) {
        StreamHeader overlapping = header;
        overlapping.domain_step = 2;
        add(overlapping);
      }
      if (fixed_step > 0) {
        StreamHeader fixed = header;
        fixed.domain_type = 2;
        fixed.domain_step = fixed_step;
        add(fixed);
      }
      // Steps of 1, 2, 3 ... domain sides until the search fits the budget.
      for (int step = 1; step < 16; ++step) {
        header.step_type = step == 1 ? 0 : 1;
        header.domain_step = step;
        if (!check_stream_header(header).ok()) break;
        if (search_work(header) <= kWorkAllowance * reference || step == 15) {
          add(header);
          break;
        }
      }
    }
  }
  return headers;
}

// A plan whose leaf choices are searched, and one encoding of it.
struct Encoding {
  CodingPlan plan;
  double lambda = 0.0;
  std::vector<std::uint8_t> bytes;
  GrayPlane iterate;  // the decoder's last iterate from `bytes`, before the smoothing
  double error = 0.0;
  int rounds_kept = 0;
};

// The share of a known number of steps done, told to a hook from any
// thread, one call at a time.
class StepProgress {
 public:
  StepProgress(const ProgressHook& hook, int steps) : hook_(hook), steps_(std::max(1, steps)) {}

  void step() {
    if (!hook_) return;
    const std::lock_guard<std::mutex> lock(mutex_);
    done_ = std::min(done_ + 1, steps_);
    hook_(static_cast<double>(done_) / steps_);
  }

  // Every step done, whatever was skipped.
  void finish() {
    if (!hook_) return;
    const std::lock_guard<std::mutex> lock(mutex_);
    done_ = steps_;
    hook_(1.0);
  }

 private:
  const ProgressHook& hook_;
  int steps_;
  int done_ = 0;
  std::mutex mutex_;
};

class QualityEncoder {
 public:
  QualityEncoder(const PixelRows& image, const QualitySettings& settings)
      : settings_(settings), picture_(plane_of(image)), threads_(thread_count(settings.threads)) {
    options_.choose_codes = settings.codes == QualitySettings::Codes::kFitted;
    options_.largest_scale = settings.largest_scale;
  }

  bool run(QualityResult& result);

 private:
  // Leaf choices already searched, by grid: headers that share a depth's
  // grid share its search, and its choices.
  struct SearchedGrid {
    DomainGrid grid;
    bool choose_codes;
    std::shared_ptr<DepthChoices> choices;
  };

  // Leaf choices of every depth, the domains read from `domains`.
  void search_plan(const GrayPlane& domains, const StreamHeader& header, CodingPlan& plan);
  // The leaf choices of both ways of finding codes for every depth of the
  // header, from one screening, into the searched grids; search_plan then
  // finds them there.
  void search_both_ways(const StreamHeader& header);
  const SearchedGrid* searched_grid(const DomainGrid& grid, bool choose_codes) const;
  PlanCost prune(CodingPlan& plan, double lambda) const {
    return settings_.lagrangian_splits ? prune_plan(plan, lambda) : prune_by_tolerance(plan, lambda);
  }
  // Larger values give smaller files under either rule.
  double lowest() const { return settings_.lagrangian_splits ? kLowestLambda : 0.0; }
  double highest() const { return settings_.lagrangian_splits ? kHighestLambda : 256.0; }
  double between(double low, double high) const {
    return settings_.lagrangian_splits ? std::sqrt(low * high) : 0.5 * (low + high);
  }

  // Decodes the encoding's bytes: its iterate and its error against the picture.
  bool decode(Encoding& encoding) const;
  // Prunes a copy of the searched plan, writes, decodes and refines it
  // cheaply. The encodings below refine on `threads` threads.
  bool encode_at(const CodingPlan& searched, double lambda, Encoding& encoding, int threads) const;
  // The refinement rounds that refit codes only, then those that search again.
  void quick_refinement(Encoding& encoding, int threads) const;
  void full_refinement(Encoding& encoding, int threads) const;
  bool refine_round(Encoding& encoding, bool search, int threads) const;

  bool best_within(const CodingPlan& searched, std::int64_t bytes, Encoding& encoding,
                   int threads) const;
  // The smallest lambda whose pruning fits in `bytes`, on one thread; false
  // when none does.
  bool lambda_within(const CodingPlan& searched, std::int64_t bytes, double& lambda) const;
  bool smallest_reaching(const CodingPlan& searched, double psnr, Encoding& encoding,
                         int threads) const;

  const QualitySettings& settings_;
  GrayPlane picture_;
  int threads_;
  LeafSearchOptions options_;
  std::vector<SearchedGrid> searched_grids_;
};

bool same_grid(const DomainGrid& a, const DomainGrid& b) {
  return a.range_size == b.range_size && a.row_step == b.row_step &&
         a.column_step == b.column_step && a.row_count == b.row_count &&
         a.column_count == b.column_count;
}

void QualityEncoder::search_plan(const GrayPlane& domains, const StreamHeader& header,
                                 CodingPlan& plan) {
  const bool original = &domains == &picture_;
  prepare_plan(picture_, header, plan);
  DomainTable table;
  for (int depth = header.min_depth; depth <= header.max_depth; ++depth) {
    const DomainGrid& grid = plan.grids[static_cast<std::size_t>(depth - header.min_depth)];
    const SearchedGrid* known = searched_grid(grid, options_.choose_codes);
    const std::size_t level = static_cast<std::size_t>(depth - header.min_depth);
    if (original && known != nullptr) {
      plan.depths[level] = known->choices;
      continue;
    }
    build_domain_table(domains, grid, table, threads_);
    LeafSearchOptions options = options_;
    options.flat_only = grid.range_size < kSmallestMappedRange;
    search_depth(picture_, table, options, threads_, plan.depth(depth));
    if (original) {
      searched_grids_.push_back(SearchedGrid{grid, options_.choose_codes, plan.depths[level]});
    }
  }
}

const QualityEncoder::SearchedGrid* QualityEncoder::searched_grid(const DomainGrid& grid,
                                                                  bool choose_codes) const {
  for (const SearchedGrid& entry : searched_grids_) {
    if (same_grid(entry.grid, grid) && entry.choose_codes == choose_codes) return &entry;
  }
  return nullptr;
}

void QualityEncoder::search_both_ways(const StreamHeader& header) {
  DomainTable table;
  for (const DomainGrid& grid : derive_domain_grid(header)) {
    if (searched_grid(grid, false) != nullptr || searched_grid(grid, true) != nullptr) continue;
    build_domain_table(picture_, grid, table, threads_);
    LeafSearchOptions options = options_;
    options.flat_only = grid.range_size < kSmallestMappedRange;
    auto rounded = std::make_shared<DepthChoices>();
    auto fitted = std::make_shared<DepthChoices>();
    search_depth_both_ways(picture_, table, options, threads_, *rounded, *fitted);
    searched_grids_.push_back(SearchedGrid{grid, false, std::move(rounded)});
    searched_grids_.push_back(SearchedGrid{grid, true, std::move(fitted)});
  }
}

bool QualityEncoder::decode(Encoding& encoding) const {
  DecodedPlanes planes;
  if (!decode_planes(encoding.bytes.data(), encoding.bytes.size(), planes)) return false;
  encoding.error = squared_error(planes.picture, picture_);
  encoding.iterate.swap(planes.iterate);
  return true;
}

bool QualityEncoder::encode_at(const CodingPlan& searched, double lambda, Encoding& encoding,
                               int threads) const {
  encoding.plan = searched;
  encoding.lambda = lambda;
  prune(encoding.plan, lambda);
  encoding.rounds_kept = 0;
  write_plan(encoding.plan, encoding.bytes);
  if (!decode(encoding)) return false;
  quick_refinement(encoding, threads);
  return true;
}

void QualityEncoder::quick_refinement(Encoding& encoding, int threads) const {
  const int rounds = settings_.refine_search ? std::min(settings_.refine_rounds, kQuickRounds)
                                             : settings_.refine_rounds;
  for (int round = 0; round < rounds; ++round) {
    if (!refine_round(encoding, false, threads)) break;
    ++encoding.rounds_kept;
  }
}

void QualityEncoder::full_refinement(Encoding& encoding, int threads) const {
  if (!settings_.refine_search) return;
  for (int round = 0; round < settings_.refine_rounds; ++round) {
    if (!refine_round(encoding, true, threads)) break;
    ++encoding.rounds_kept;
  }
}

// Refits every mapped block to the domains of the last decoded iterate and
// keeps the result when the decoded picture comes closer to the original.
// The decisions, and so the size, stay as they are.
bool QualityEncoder::refine_round(Encoding& encoding, bool search, int threads) const {
  const StreamHeader& header = encoding.plan.header;
  // A search needs every domain of the decoded picture; a refit only the
  // domain each block already has.
  std::vector<DomainTable> tables(search ? encoding.plan.grids.size() : 0);
  for (std::size_t i = 0; i < tables.size(); ++i) {
    build_domain_table(encoding.iterate, encoding.plan.grids[i], tables[i], threads);
  }
  struct Leaf {
    int depth, row, column;
  };
  std::vector<Leaf> leaves;
  for_each_mapped_leaf(encoding.plan, [&leaves](int depth, int row, int column) {
    leaves.push_back(Leaf{depth, row, column});
  });

  CodingPlan refined = encoding.plan;
  refined.refitted = mapped_records(encoding.plan);
  const int workers = worker_count(static_cast<int>(leaves.size()), threads);
  const int largest_side = encoding.plan.depth(header.min_depth).side;
  std::vector<OrientedRange> ranges(static_cast<std::size_t>(workers));
  std::vector<DomainTable> scratch(static_cast<std::size_t>(workers));
  for (int w = 0; w < workers; ++w) {
    ranges[static_cast<std::size_t>(w)].reserve(largest_side);
    reserve_single_domain(largest_side, scratch[static_cast<std::size_t>(w)]);
  }
  parallel_for(static_cast<int>(leaves.size()), workers, [&](int i, int worker) {
    const Leaf& leaf = leaves[static_cast<std::size_t>(i)];
    const std::size_t level = static_cast<std::size_t>(leaf.depth - header.min_depth);
    const DomainGrid& grid = encoding.plan.grids[level];
    OrientedRange& range = ranges[static_cast<std::size_t>(worker)];
    range.load(picture_, leaf.row, leaf.column, grid.range_size);
    LeafRecord& record = refined.refitted[static_cast<std::size_t>(i)];
    if (!search) {
      refit_mapped_record(range, encoding.iterate, grid, options_,
                          scratch[static_cast<std::size_t>(worker)], record);
      return;
    }
    record.error = mapped_record_error(range, tables[level], record);
    LeafRecord candidate;
    if (best_mapped_record(range, tables[level], options_, candidate) &&
        candidate.error < record.error) {
      record = candidate;
    }
  });

  Encoding next;
  next.plan = std::move(refined);
  write_plan(next.plan, next.bytes);
  if (!decode(next)) return false;
  if (!(next.error < encoding.error)) return false;
  encoding.plan = std::move(next.plan);
  encoding.bytes.swap(next.bytes);
  encoding.iterate.swap(next.iterate);
  encoding.error = next.error;
  return true;
}

// The smallest lambda whose pruning fits in `bytes`; refinement keeps the size.
bool QualityEncoder::best_within(const CodingPlan& searched, std::int64_t bytes, Encoding& encoding,
                                 int threads) const {
  double lambda = 0.0;
  return lambda_within(searched, bytes, lambda) && encode_at(searched, lambda, encoding, threads);
}

bool QualityEncoder::lambda_within(const CodingPlan& searched, std::int64_t bytes,
                                   double& lambda) const {
  CodingPlan plan = searched;
  double low = lowest();
  double high = highest();
  if (stream_bytes(prune(plan, high).bits) > bytes) return false;
  if (stream_bytes(prune(plan, low).bits) <= bytes) {
    high = low;
  } else {
    for (int step = 0; step < kBisectionSteps; ++step) {
      const double middle = between(low, high);
      if (stream_bytes(prune(plan, middle).bits) <= bytes) {
        high = middle;
      } else {
        low = middle;
      }
    }
  }
  lambda = high;
  return true;
}

// The largest lambda whose encoding, refined cheaply, reaches the PSNR. The
// search starts from the lambda whose fitted errors would give that PSNR,
// an optimistic guess since decoding adds to them. The full refinement
// afterwards only raises the PSNR.
bool QualityEncoder::smallest_reaching(const CodingPlan& searched, double psnr, Encoding& encoding,
                                       int threads) const {
  const int pixels = picture_.width() * picture_.height();
  const auto reaches = [&](const Encoding& e) { return psnr_of(e.error, pixels) >= psnr; };

  CodingPlan plan = searched;
  double low = lowest();
  double high = highest();
  for (int step = 0; step < kBisectionSteps; ++step) {
    const double middle = between(low, high);
    if (psnr_of(prune(plan, middle).distortion, pixels) >= psnr) {
      low = middle;
    } else {
      high = middle;
    }
  }
  Encoding best;
  Encoding trial;
  high = low;
  low = std::max(lowest(), high / kPsnrBracket);
  if (!encode_at(searched, low, best, threads) || !reaches(best)) {
    low = lowest();
    if (!encode_at(searched, low, best, threads)) return false;
    if (!reaches(best)) {
      // The finest plan falls short with the cheap refinement; the full one
      // may still reach the target.
      full_refinement(best, threads);
      if (!reaches(best)) return false;
      encoding = std::move(best);
      return true;
    }
    high = std::min(highest(), high * kPsnrBracket);
  }
  if (encode_at(searched, high, trial, threads) && reaches(trial)) {
    encoding = std::move(trial);
    return true;
  }
  for (int step = 0; step < kPsnrBisectionSteps; ++step) {
    const double middle = between(low, high);
    if (encode_at(searched, middle, trial, threads) && reaches(trial)) {
      low = middle;
      best = std::move(trial);
    } else {
      high = middle;
    }
  }
  encoding = std::move(best);
  return true;
}

bool QualityEncoder::run(QualityResult& result) {
  const int height = picture_.height();
  const int width = picture_.width();
  std::vector<StreamHeader> headers;
  if (settings_.choose_header) {
    headers = candidate_headers(height, width, settings_.dense_domains);
  } else {
    StreamHeader header = settings_.fixed_header;
    header.height = height;
    header.width = width;
    const bool fields_fit = header.min_depth >= 0 && header.min_depth < 16 &&
                            header.max_depth >= 0 && header.max_depth < 16 &&
                            header.domain_step >= 0 && header.domain_step < 16 &&
                            (header.step_type == 0 || header.step_type == 1) &&
                            header.domain_type >= 0 && header.domain_type < 4;
    if (!fields_fit || !check_stream_header(header).ok()) {
      // The fields' bits, or what check_stream_header says of the header.
      result.status =
          invalid_setting("fixed_header", fields_fit ? AllowedValues{} : allowed_range(0, 15));
      result.header = header;
      return false;
    }
    headers.push_back(header);
  }
  if (headers.empty()) {
    result.status = status_of(StatusCode::kPictureTooSmall);
    return false;
  }

  const bool by_size = settings_.target_bytes > 0 || settings_.target_ratio > 0.0;
  std::int64_t target_bytes = settings_.target_bytes;
  if (settings_.target_ratio > 0.0) {
    // A tiny ratio allows more bytes than any file has: capped well inside
    // the integer's range.
    const double allowed =
        std::floor(static_cast<double>(width) * height / settings_.target_ratio);
    target_bytes = static_cast<std::int64_t>(std::min(allowed, 1e15));
  }
  const int pixels = width * height;
  const auto cost = [this](const Encoding& e) {
    return e.error + settings_.lambda * 8.0 * static_cast<double>(e.bytes.size());
  };
  // One encoding of a searched plan for the target, cheaply refined.
  const auto encode_for_target = [&](const CodingPlan& plan, Encoding& encoding, int threads) {
    if (by_size) return best_within(plan, target_bytes, encoding, threads);
    if (settings_.target_psnr > 0.0) {
      return smallest_reaching(plan, settings_.target_psnr, encoding, threads);
    }
    return encode_at(plan, settings_.lambda, encoding, threads);
  };
  // Encodings of `count` plans (one or two) for the target, met[k] saying
  // whether plans[k] met it, and done(k) called for each in order once it is
  // made: both at once on half the threads each when there are two threads
  // and the picture is not large, since much of an encoding (its pruning and
  // decoding) runs on one. A large picture's are made one at a time, each
  // done with before the next (so that its planes are let go), the
  // prunings by bisection for a size both at once.
  const bool two_at_once = static_cast<std::int64_t>(width) * height <= kTwoEncodingsPixels;
  const auto encode_two = [&](const CodingPlan* const plans[2], int count, Encoding encodings[2],
                              bool met[2], auto&& done) {
    if (two_at_once && count == 2 && threads_ >= 2) {
      const int threads = threads_ / 2;
      parallel_for(
          2, 2, [&](int k, int) { met[k] = encode_for_target(*plans[k], encodings[k], threads); });
      done(0);
      done(1);
      return;
    }
    double lambdas[2];
    bool fits[2];
    const bool prune_first = by_size && count == 2 && threads_ >= 2;
    if (prune_first) {
      parallel_for(
          2, 2, [&](int k, int) { fits[k] = lambda_within(*plans[k], target_bytes, lambdas[k]); });
    }
    for (int k = 0; k < count; ++k) {
      met[k] = prune_first ? fits[k] && encode_at(*plans[k], lambdas[k], encodings[k], threads_)
                           : encode_for_target(*plans[k], encodings[k], threads_);
      done(k);
    }
  };
  const auto better = [&](const Encoding& a, const Encoding& b) {
    if (by_size) return a.error < b.error;
    if (settings_.target_psnr > 0.0) return a.bytes.size() < b.bytes.size();
    return cost(a) < cost(b);
  };
  // Steps: a search and an encoding for each way of finding codes tried,
  // for each header, and for each search on the decoded picture; then the
  // winner's full refinement.
  const bool either_way = settings_.codes == QualitySettings::Codes::kEitherWay;
  const int headers_count = static_cast<int>(headers.size());
  StepProgress progress(settings_.progress,
                        (either_way ? 4 : 0) + 2 * headers_count +
                            2 * std::max(0, settings_.decoded_searches) + 1);
  // The way of finding codes, tried on the header of the default's depths
  // (or the first) when either way is allowed.
  if (either_way) {
    const int top = top_exponent(height, width);
    const auto trial = std::find_if(headers.begin(), headers.end(), [top](const StreamHeader& h) {
      return h.max_depth == top - 3 && h.min_depth == top - 5 && h.domain_type == 0;
    });
    const StreamHeader& header = trial != headers.end() ? *trial : headers.front();
    search_both_ways(header);
    Encoding by_mode[2];
    bool met[2];
    CodingPlan plans[2];
    for (int mode = 0; mode < 2; ++mode) {
      options_.choose_codes = mode == 1;
      search_plan(picture_, header, plans[mode]);
      progress.step();
    }
    const CodingPlan* const both[2] = {&plans[0], &plans[1]};
    encode_two(both, 2, by_mode, met, [](int) {});
    progress.step();
    progress.step();
    options_.choose_codes = met[1] && (!met[0] || better(by_mode[1], by_mode[0]));
  }
  result.fitted_codes = options_.choose_codes;
  // The other way's searches are not needed again.
  searched_grids_.erase(std::remove_if(searched_grids_.begin(), searched_grids_.end(),
                                       [this](const SearchedGrid& entry) {
                                         return entry.choose_codes != options_.choose_codes;
                                       }),
                        searched_grids_.end());

  // Every header is compared after the cheap refinement; the winner gets the
  // full one. The searches use every thread; the headers' encodings are
  // made two at a time (encode_two) and compared in header order: only the
  // best so far is kept, without its planes (the winner's are decoded again
  // from its bytes).
  std::vector<CodingPlan> searched(headers.size());
  for (std::size_t h = 0; h < headers.size(); ++h) {
    search_plan(picture_, headers[h], searched[h]);
    progress.step();
  }
  Encoding best;
  bool found = false;
  std::int64_t smallest_possible = std::numeric_limits<std::int64_t>::max();
  for (std::size_t first = 0; first < headers.size(); first += 2) {
    const int count = static_cast<int>(std::min<std::size_t>(2, headers.size() - first));
    const CodingPlan* const plans[2] = {&searched[first],
                                        &searched[std::min(first + 1, headers.size() - 1)]};
    Encoding encodings[2];
    bool met[2];
    encode_two(plans, count, encodings, met, [&](int k) {
      const std::size_t h = first + static_cast<std::size_t>(k);
      // The encoding is let go here unless it is the best so far.
      Encoding encoding = std::move(encodings[k]);
      encodings[k] = Encoding{};
      try {
        progress.step();
      } catch (...) {
        // A hook that throws cannot end a job; the count goes on without it.
      }
      if (!met[k]) {
        if (by_size) {
          CodingPlan plan = searched[h];
          smallest_possible =
              std::min(smallest_possible, stream_bytes(prune(plan, highest()).bits));
        }
        return;
      }
      if (found && !better(encoding, best)) return;
      // Only the winner's iterate is needed, decoded again from its bytes.
      encoding.iterate = GrayPlane{};
      best = std::move(encoding);
      found = true;
    });
  }
  if (found && !decode(best)) found = false;
  // The decoder maps domains of its own picture, not of the original: the
  // winner's header searched again on the decoded picture, splits included.
  for (int round = 0; found && round < settings_.decoded_searches; ++round) {
    CodingPlan again;
    search_plan(best.iterate, best.plan.header, again);
    progress.step();
    Encoding encoding;
    const bool kept = encode_for_target(again, encoding, threads_) && better(encoding, best);
    progress.step();
    if (!kept) break;
    best = std::move(encoding);
    ++result.decoded_searches_kept;
  }

  if (!found) {
    result.status = status_of(StatusCode::kTargetNotMet);
    if (by_size) {
      result.status.setting = "target_bytes";
      result.status.target_bytes = target_bytes;
      result.status.nearest_bytes = smallest_possible;
    } else if (settings_.target_psnr > 0.0) {
      double highest_psnr = 0.0;
      for (const CodingPlan& plan : searched) {
        Encoding finest;
        if (!encode_at(plan, lowest(), finest, threads_)) continue;
        full_refinement(finest, threads_);
        highest_psnr = std::max(highest_psnr, psnr_of(finest.error, pixels));
      }
      result.status.setting = "target_psnr";
      result.status.target_psnr = settings_.target_psnr;
      result.status.nearest_psnr = highest_psnr;
    }
    return false;
  }
  full_refinement(best, threads_);
  progress.finish();
  result.header = best.plan.header;
  result.lambda = best.lambda;
  result.bytes = std::move(best.bytes);
  // The decoded picture, the smoothing included, from bytes already decoded
  // once (so accepted).
  best.iterate = GrayPlane{};
  DecodedPlanes decoded;
  decode_planes(result.bytes.data(), result.bytes.size(), decoded);
  result.decoded.swap(decoded.picture);
  result.psnr = psnr_of(best.error, pixels);
  result.refine_rounds_kept = best.rounds_kept;
  return true;
}

}  // namespace

bool encode_quality(const PixelRows& image, const QualitySettings& settings,
                    QualityResult& result) {
  result = QualityResult{};
  if (image.rows == nullptr || image.width < 2 || image.height < 2 ||
      image.width > kMaxPictureSide || image.height > kMaxPictureSide) {
    const StatusCode code = image.rows == nullptr                 ? StatusCode::kNoPixels
                            : image.width < 2 || image.height < 2 ? StatusCode::kPictureTooSmall
                                                                  : StatusCode::kPictureTooLarge;
    result.status = status_of(code);
    result.status.allowed = allowed_range(2, kMaxPictureSide);
    return false;
  }
  const bool sized = settings.target_bytes != 0;
  const bool ratio = settings.target_ratio != 0.0;
  const bool psnr = settings.target_psnr != 0.0;
  const AllowedValues above_zero{AllowedValues::Kind::kAboveZero};
  if (sized + ratio + psnr > 1) {
    // Named by the second target given.
    const char* second = sized && ratio ? "target_ratio" : "target_psnr";
    result.status = invalid_setting(second, AllowedValues{AllowedValues::Kind::kAlone});
  } else if (settings.target_bytes < 0) {
    result.status = invalid_setting("target_bytes", above_zero);
  } else if (!(settings.target_ratio >= 0.0) || std::isinf(settings.target_ratio)) {
    result.status = invalid_setting("target_ratio", above_zero);
  } else if (!(settings.target_psnr >= 0.0) || std::isinf(settings.target_psnr)) {
    result.status = invalid_setting("target_psnr", above_zero);
  } else if (!sized && !ratio && !psnr &&
             !(settings.lambda >= 0.0 && std::isfinite(settings.lambda))) {
    result.status = invalid_setting("lambda", AllowedValues{AllowedValues::Kind::kFromZero});
  }
  if (!result.status.ok()) return false;
  try {
    QualityEncoder encoder(image, settings);
    return encoder.run(result);
  } catch (const std::bad_alloc&) {
    result = QualityResult{};
    result.status = status_of(StatusCode::kNoMemory);
    return false;
  }
}

}  // namespace qln
