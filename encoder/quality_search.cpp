// Quality mode: leaf search per header, Lagrangian pruning, refinement
// against the decoder's own output, and the searches that meet a size or a
// PSNR target.
#include "encoder/quality_search.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <new>

#include "decoder/decode_iterations.h"
#include "decoder/transform_reader.h"
#include "encoder/leaf_search.h"
#include "encoder/parallel_for.h"
#include "encoder/rate_distortion.h"
#include "stream/bit_reader.h"

namespace qln {
namespace {

constexpr double kLowestLambda = 1.0e-3;
constexpr double kHighestLambda = 1.0e9;
// A step of this search costs one pruning and no decoding, so 40 of them are affordable and leave
// the bounds practically equal.
constexpr int kBisectionSteps = 40;
// A step of this search encodes, decodes and refines, hence the smaller number. Fourteen halvings
// leave the lambda bounds about 0.17 % apart, or the tolerance bounds 256 / 16384 = 0.016 apart.
constexpr int kPsnrBisectionSteps = 14;

// The plane is held column by column: line(x) is a column indexed by y, whereas the input is
// indexed by row first.
GrayPlane plane_of(const PixelRows& image) {
  GrayPlane plane(image.width, image.height);
  for (int x = 0; x < image.width; ++x) {
    std::uint8_t* line = plane.line(x);
    for (int y = 0; y < image.height; ++y) line[y] = image.rows[y][x];
  }
  return plane;
}

// Both planes must have the same size. The terms are whole numbers, and even 4095 x 4095 pixels
// off by 255 sum to about 1.1e12, which a double holds exactly, so comparing two errors suffers no
// rounding.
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
  // The product starts in doubles, so it cannot overflow an int. 1000 pixels with a squared error
  // of 65025 give 10 * log10(1000) = 30 dB.
  return 10.0 * std::log10(255.0 * 255.0 * pixels / squared);
}

// The decoder's reading, iterations and smoothing, without its progress
// lines: `iterate` is the plane the last iteration made, `output` the
// smoothed picture the decoder hands out.
bool decode_stream(const std::vector<std::uint8_t>& bytes, GrayPlane& iterate, GrayPlane& output) {
  BitReader reader(bytes.data(), bytes.size());
  reader.start_reading();
  const StreamHeader header = read_stream_header(reader);
  // The header must be read whole and accepted before its sizes shape the grids and the planes.
  if (reader.overran() || !check_stream_header(header, nullptr)) return false;
  std::vector<TransformRecord> records;
  if (!read_transforms(reader, header, derive_domain_grid(header), records, nullptr)) return false;
  GrayPlane current(header.width, header.height, 128);
  GrayPlane next(header.width, header.height, 128);
  for (int i = 0; i < kDecoderSettings.iterations; ++i) {
    apply_transforms(records, current, next);
    // After the swap `current` is the newest picture and `next` the old one, to be overwritten by
    // the following pass.
    current.swap(next);
  }
  // Copied before the smoothing, because the iterations read their domains from unsmoothed
  // pictures and the refinement has to fit to those same domains.
  iterate = current;
  if (kDecoderSettings.postprocess != 0) smooth_borders(records, header.max_depth, current);
  output.swap(current);
  return true;
}

// Headers worth a search for a picture: finest ranges of 8 or 4 pixels,
// largest of 64 (or the largest the picture has), and non-overlapping or
// half-overlapping domains.
std::vector<StreamHeader> candidate_headers(int height, int width) {
  const int top = top_exponent(height, width);
  std::vector<StreamHeader> headers;
  for (const int finest : {3, 2}) {
    for (const int domain_step : {1, 2}) {
      StreamHeader header;
      // Depths count halvings from a side of 2^top: with top 9, the finest exponents 3 and 2 give
      // max_depth 6 and 7, and min_depth becomes 3, a side of 64.
      header.max_depth = std::max(1, top - finest);
      // Small pictures are clamped: top 4 with finest 3 gives max_depth 1, and top - 6 = -2 is
      // raised to min_depth 1.
      header.min_depth = std::max(1, std::min(header.max_depth, top - 6));
      header.domain_step = domain_step;
      header.step_type = 0;
      header.domain_type = 0;
      header.height = height;
      header.width = width;
      // Combinations the format does not accept are dropped. The list may end up empty, which run
      // reports as a picture that is too small.
      if (check_stream_header(header, nullptr)) headers.push_back(header);
    }
  }
  return headers;
}

// A plan whose leaf choices are searched, and one encoding of it.
struct Encoding {
  // Plan, bytes, iterate, decoded and error describe one and the same stream; refine_round
  // replaces all five or none.
  CodingPlan plan;
  // Holds the tolerance instead when splits are made by tolerance.
  double lambda = 0.0;
  std::vector<std::uint8_t> bytes;
  GrayPlane iterate;
  GrayPlane decoded;
  // Measured on `decoded`, not summed from the fitted errors in the plan, which do not see the
  // decoder's iterations or smoothing.
  double error = 0.0;
  int rounds_kept = 0;
};

// Finds the best encoding over the candidate headers. For each header, run has search_plan do the
// costly domain search once; best_within, smallest_reaching or encode_at then prune that one
// result at as many lambdas as they need. The working methods are const and hand their result back
// through the Encoding argument.
class QualityEncoder {
 public:
  QualityEncoder(const PixelRows& image, const QualitySettings& settings)
      : settings_(settings), picture_(plane_of(image)), threads_(thread_count(settings.threads)) {
    options_.choose_codes = settings.choose_codes;
  }

  bool run(QualityResult& result, std::string* failure);

 private:
  void search_plan(const StreamHeader& header, CodingPlan& plan) const;
  PlanCost prune(CodingPlan& plan, double lambda) const {
    return settings_.lagrangian_splits ? prune_plan(plan, lambda) : prune_by_tolerance(plan, lambda);
  }
  // Larger values give smaller files under either rule.
  double lowest() const { return settings_.lagrangian_splits ? kLowestLambda : 0.0; }
  double highest() const { return settings_.lagrangian_splits ? kHighestLambda : 256.0; }
  // Midpoint for the bisections. Lambda spans twelve decades, so its middle is geometric: 1e-3 and
  // 1e9 meet at 1000. The tolerance starts at 0, where a geometric mean would stay stuck at 0, so
  // it takes the plain average.
  double between(double low, double high) const {
    return settings_.lagrangian_splits ? std::sqrt(low * high) : 0.5 * (low + high);
  }

  bool encode_at(const CodingPlan& searched, double lambda, int rounds, bool search,
                 Encoding& encoding) const;
  bool finish(Encoding& encoding, int rounds, bool search) const;
  bool refine_round(Encoding& encoding, bool search) const;

  bool best_within(const CodingPlan& searched, std::int64_t bytes, Encoding& encoding) const;
  bool smallest_reaching(const CodingPlan& searched, double psnr, Encoding& encoding) const;

  // Kept by reference, so the settings must outlive the encoder; the picture is copied into a
  // plane of its own.
  const QualitySettings& settings_;
  GrayPlane picture_;
  int threads_;
  LeafSearchOptions options_;
};

// Depends on the picture and the header but not on lambda, which is why one search serves a whole
// bisection.
void QualityEncoder::search_plan(const StreamHeader& header, CodingPlan& plan) const {
  prepare_plan(picture_, header, plan);
  DomainTable table;
  for (int depth = header.min_depth; depth <= header.max_depth; ++depth) {
    // The domains come from the original picture here, as nothing has been decoded yet.
    // refine_round later replaces them with decoded ones.
    build_domain_table(picture_, plan.grids[static_cast<std::size_t>(depth - header.min_depth)],
                       table);
    search_depth(picture_, table, options_, threads_, plan.depth(depth));
  }
}

// Prunes a copy of the searched plan at lambda, writes and decodes it, then
// refines it.
bool QualityEncoder::encode_at(const CodingPlan& searched, double lambda, int rounds, bool search,
                               Encoding& encoding) const {
  // A copy, because pruning and refinement alter the plan while the caller goes on using the
  // searched one for other lambdas. All fields are set again on success, so a moved-from Encoding
  // may be passed in.
  encoding.plan = searched;
  encoding.lambda = lambda;
  prune(encoding.plan, lambda);
  encoding.rounds_kept = 0;
  return finish(encoding, rounds, search);
}

// Works from the decisions already in the plan. rounds_kept is added to and not reset, so a second
// call on the same encoding continues the count.
bool QualityEncoder::finish(Encoding& encoding, int rounds, bool search) const {
  write_plan(encoding.plan, encoding.bytes);
  if (!decode_stream(encoding.bytes, encoding.iterate, encoding.decoded)) return false;
  encoding.error = squared_error(encoding.decoded, picture_);
  for (int round = 0; round < rounds; ++round) {
    // A rejected round leaves the encoding as it was, so another one would start from the same
    // data and be rejected as well.
    if (!refine_round(encoding, search)) break;
    ++encoding.rounds_kept;
  }
  return true;
}

// Refits every mapped block to the domains of the last decoded iterate and
// keeps the result when the decoded picture comes closer to the original.
// The decisions, and so the size, stay as they are.
bool QualityEncoder::refine_round(Encoding& encoding, bool search) const {
  const StreamHeader& header = encoding.plan.header;
  std::vector<DomainTable> tables(encoding.plan.grids.size());
  for (std::size_t i = 0; i < tables.size(); ++i) {
    build_domain_table(encoding.iterate, encoding.plan.grids[i], tables[i]);
  }
  struct Leaf {
    int depth, row, column;
  };
  // The leaves are gathered in a list first so that parallel_for can hand them out by index.
  std::vector<Leaf> leaves;
  for_each_mapped_leaf(encoding.plan, [&leaves](int depth, int row, int column) {
    leaves.push_back(Leaf{depth, row, column});
  });

  // The refit goes into a copy, so a rejected round has nothing to undo.
  CodingPlan refined = encoding.plan;
  // At least one worker even when no leaf is mapped, and no more workers than leaves.
  const int workers = std::max(1, std::min(threads_, static_cast<int>(leaves.size())));
  std::vector<OrientedRange> ranges(static_cast<std::size_t>(workers));
  for (OrientedRange& range : ranges) {
    // The first load is done on the calling thread with the largest side a leaf can have, so the
    // loads inside the workers ask for no larger one.
    range.load(picture_, 0, 0, encoding.plan.depth(header.min_depth).side);
  }
  parallel_for(static_cast<int>(leaves.size()), workers, [&](int i, int worker) {
    const Leaf& leaf = leaves[static_cast<std::size_t>(i)];
    const DomainTable& table = tables[static_cast<std::size_t>(leaf.depth - header.min_depth)];
    OrientedRange& range = ranges[static_cast<std::size_t>(worker)];
    range.load(picture_, leaf.row, leaf.column, table.side);
    // Each leaf has its own record in `refined` and the tables are only read, so the workers need
    // no lock.
    LeafRecord& record = refined.depth(leaf.depth).at(leaf.row, leaf.column).mapped;
    // The stored error was measured against other domains. It is measured again on the new ones so
    // that the old record and the candidate compete on equal terms.
    record.error = mapped_record_error(range, table, record);
    LeafRecord candidate;
    const bool found = search ? best_mapped_record(range, table, options_, candidate)
                              : fit_mapped_record(range, table, record.domain_index,
                                                  record.orientation, options_, candidate);
    if (found && candidate.error < record.error) record = candidate;
  });

  Encoding next;
  next.plan = std::move(refined);
  write_plan(next.plan, next.bytes);
  if (!decode_stream(next.bytes, next.iterate, next.decoded)) return false;
  next.error = squared_error(next.decoded, picture_);
  // Every block may fit the old iterate better and the picture still get worse, since changed
  // blocks also change the domains that others copy from. Only the decoded error decides, and a
  // tie is rejected.
  if (!(next.error < encoding.error)) return false;
  encoding.plan = std::move(next.plan);
  encoding.bytes.swap(next.bytes);
  encoding.iterate.swap(next.iterate);
  encoding.decoded.swap(next.decoded);
  encoding.error = next.error;
  return true;
}

// The smallest lambda whose pruning fits in `bytes`, then refined.
bool QualityEncoder::best_within(const CodingPlan& searched, std::int64_t bytes,
                                 Encoding& encoding) const {
  // A scratch copy for the trial prunings; `searched` stays untouched for the final encoding.
  CodingPlan plan = searched;
  double low = lowest();
  double high = highest();
  // The largest value gives the smallest file, so if that does not fit, the header cannot meet the
  // target.
  if (stream_bytes(prune(plan, high).bits) > bytes) return false;
  if (stream_bytes(prune(plan, low).bits) <= bytes) {
    high = low;
  } else {
    // From here on `high` fits and `low` does not. Each step keeps that true, so the value used at
    // the end is one that was tested to fit.
    for (int step = 0; step < kBisectionSteps; ++step) {
      const double middle = between(low, high);
      if (stream_bytes(prune(plan, middle).bits) <= bytes) {
        high = middle;
      } else {
        low = middle;
      }
    }
  }
  // Refinement leaves the decisions and thus the bit count alone, so the file still fits
  // afterwards.
  return encode_at(searched, high, settings_.refine_rounds, settings_.refine_search, encoding);
}

// The largest lambda whose encoding, refined cheaply, reaches the PSNR;
// refined fully at the end, which only raises the PSNR.
bool QualityEncoder::smallest_reaching(const CodingPlan& searched, double psnr,
                                       Encoding& encoding) const {
  const int pixels = picture_.width() * picture_.height();
  // The trials use at most two rounds and no new domain search, to keep the many encodings of the
  // bisection cheap.
  const int quick_rounds = std::min(settings_.refine_rounds, 2);
  const auto reaches = [&](const Encoding& e) { return psnr_of(e.error, pixels) >= psnr; };
  Encoding best;
  double low = lowest();
  double high = highest();
  // The finest setting is tried first, so that `best` holds an encoding that reaches the PSNR
  // before the bisection starts.
  if (!encode_at(searched, low, quick_rounds, false, best) || !reaches(best)) {
    // Even the finest plan falls short with the cheap refinement; the full
    // one may still reach it.
    if (!encode_at(searched, low, settings_.refine_rounds, settings_.refine_search, best) ||
        !reaches(best)) {
      return false;
    }
    encoding = std::move(best);
    return true;
  }
  Encoding trial;
  // If even the coarsest setting reaches the PSNR, it gives the smallest file and no bisection is
  // needed.
  if (encode_at(searched, high, quick_rounds, false, trial) && reaches(trial)) {
    best = std::move(trial);
  } else {
    for (int step = 0; step < kPsnrBisectionSteps; ++step) {
      const double middle = between(low, high);
      // `low` reaches the target, with its encoding in `best`, and `high` does not. An encoding
      // that fails to decode counts as not reaching it.
      if (encode_at(searched, middle, quick_rounds, false, trial) && reaches(trial)) {
        low = middle;
        best = std::move(trial);
      } else {
        high = middle;
      }
    }
  }
  // The full refinement from the chosen plan; the quick rounds already kept
  // are part of it.
  if (settings_.refine_search) finish(best, settings_.refine_rounds, true);
  // The target is still met after the extra rounds, since a round is kept only when it lowers the
  // error, and the size does not change.
  encoding = std::move(best);
  return true;
}

bool QualityEncoder::run(QualityResult& result, std::string* failure) {
  const int height = picture_.height();
  const int width = picture_.width();
  std::vector<StreamHeader> headers;
  if (settings_.choose_header) {
    headers = candidate_headers(height, width);
  } else {
    StreamHeader header = settings_.fixed_header;
    // The fixed header takes its size from the picture, whatever the caller left in those fields.
    header.height = height;
    header.width = width;
    std::string reason;
    if (!check_stream_header(header, &reason)) {
      if (failure != nullptr) *failure = "The header settings cannot be used: " + reason + ".";
      return false;
    }
    headers.push_back(header);
  }
  if (headers.empty()) {
    if (failure != nullptr) *failure = "The picture is too small for the quality mode.";
    return false;
  }

  std::int64_t target_bytes = settings_.target_bytes;
  if (settings_.target_ratio > 0.0) {
    // Rounded down so that the ratio is reached in full: 512 x 512 at ratio 30 gives 8738 bytes,
    // not 8739. A ratio replaces target_bytes.
    target_bytes = static_cast<std::int64_t>(std::floor(static_cast<double>(width) * height /
                                                        settings_.target_ratio));
  }
  const int pixels = width * height;
  Encoding best;
  bool found = false;
  // This and highest_psnr only feed the failure message; they gather the nearest miss over the
  // headers.
  std::int64_t smallest_possible = std::numeric_limits<std::int64_t>::max();
  double highest_psnr = -1.0;
  for (const StreamHeader& header : headers) {
    ++result.headers_tried;
    CodingPlan searched;
    search_plan(header, searched);
    Encoding encoding;
    bool met = false;
    // A byte target takes precedence over a PSNR target, and lambda is used as given when neither
    // is set. The message below tests them in the same order.
    if (target_bytes > 0) {
      met = best_within(searched, target_bytes, encoding);
      if (!met) {
        CodingPlan plan = searched;
        smallest_possible = std::min(smallest_possible, stream_bytes(prune(plan, highest()).bits));
      }
      // Within the byte limit the smaller error wins, whatever the size. On a tie the earlier
      // header stays.
      if (met && found && !(encoding.error < best.error)) continue;
    } else if (settings_.target_psnr > 0.0) {
      met = smallest_reaching(searched, settings_.target_psnr, encoding);
      if (!met) {
        Encoding finest;
        if (encode_at(searched, lowest(), settings_.refine_rounds, settings_.refine_search, finest)) {
          highest_psnr = std::max(highest_psnr, psnr_of(finest.error, pixels));
        }
      }
      // All contenders reach the PSNR, so size alone decides between them.
      if (met && found && encoding.bytes.size() >= best.bytes.size()) continue;
    } else {
      met = encode_at(searched, settings_.lambda, settings_.refine_rounds, settings_.refine_search,
                      encoding);
      // Lambda is a price per bit, hence the factor 8 on bytes: at lambda 1000, a file 100 bytes
      // smaller may have up to 800000 more squared error and still win.
      if (met && found && !(encoding.error + settings_.lambda * 8.0 * encoding.bytes.size() <
                            best.error + settings_.lambda * 8.0 * best.bytes.size())) {
        continue;
      }
    }
    if (!met) continue;
    best = std::move(encoding);
    found = true;
  }

  if (!found) {
    if (failure != nullptr) {
      char text[200];
      if (target_bytes > 0) {
        std::snprintf(text, sizeof text,
                      "No setting fits the picture in %lld bytes: the smallest file is %lld bytes.",
                      static_cast<long long>(target_bytes), static_cast<long long>(smallest_possible));
      } else if (settings_.target_psnr > 0.0) {
        std::snprintf(text, sizeof text,
                      "No setting reaches %.2f dB: the best this encoder can do is %.2f dB.",
                      settings_.target_psnr, highest_psnr);
      } else {
        std::snprintf(text, sizeof text, "The picture could not be encoded.");
      }
      *failure = text;
    }
    return false;
  }
  result.header = best.plan.header;
  result.lambda = best.lambda;
  result.bytes = std::move(best.bytes);
  result.decoded.swap(best.decoded);
  // best.error is a plain number and is still valid after the bytes and the picture have been
  // moved out.
  result.psnr = psnr_of(best.error, pixels);
  result.refine_rounds_kept = best.rounds_kept;
  return true;
}

}  // namespace

double plane_psnr(const GrayPlane& a, const GrayPlane& b) {
  return psnr_of(squared_error(a, b), a.width() * a.height());
}

bool encode_quality(const PixelRows& image, const QualitySettings& settings,
                    QualityResult& result, std::string* failure) {
  // Clears whatever an earlier call left, so a failed call does not return an old stream.
  result = QualityResult{};
  // Bounding the sides here also keeps the later products of width and height within an int.
  if (image.rows == nullptr || image.width < 2 || image.height < 2 ||
      image.width > kMaxPictureSide || image.height > kMaxPictureSide) {
    if (failure != nullptr) {
      *failure = "The picture must be 2 to 4095 pixels each way for the quality mode.";
    }
    return false;
  }
  try {
    QualityEncoder encoder(image, settings);
    return encoder.run(result, failure);
  } catch (const std::bad_alloc&) {
    // Memory may run out at any stage, so the result is emptied again. Other exceptions pass
    // through to the caller.
    result = QualityResult{};
    if (failure != nullptr) *failure = "There is not enough memory to encode the picture.";
    return false;
  }
}

}  // namespace qln
