// The format-2 encoder's driver: matching once, then partitions chosen and
// written for multipliers until the target is met, then the edge filter.
#include "encoder/format2/encode_stream2.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>

#include "decoder/decode_stream2.h"
#include "encoder/format2/block_matching.h"
#include "encoder/format2/partition_choice.h"

namespace qln {
namespace {

constexpr int kDecodeIterations = 10;
constexpr double kSmallestLambda = 0.05;
constexpr double kLargestLambda = 1.0e6;

int top_log2_for(int width, int height) {
  const int side = std::min(width, height);
  if (side >= 512) return 6;
  if (side >= 64) return 5;
  if (side >= 16) return 4;
  return 3;
}

// One encoding: the stream and what it decodes to.
struct Trial {
  std::vector<std::uint8_t> bytes;
  Stream2Header header;
  double lambda = 0.0;
  double psnr = -1.0;
};

class Encoder2 {
 public:
  Encoder2(const PixelRows& image, const Stream2Settings& settings, const Padded2& padded,
           const MatchTable2& table)
      : image_(image), settings_(settings), choice_(table, padded) {}

  // Chooses and writes at lambda; the model the costs are counted with is
  // the one the last write ended with.
  Trial write(double lambda, Stream2Header header) {
    const int passes = settings_.model_costs ? 2 : 1;
    Trial trial;
    for (int pass = 0; pass < passes; ++pass) {
      choice_.choose(lambda, header, settings_.model_costs ? model_ : Stream2Model{});
      Stream2Model after;
      std::vector<std::uint8_t> payload = write_payload2(header, choice_, &after);
      if (settings_.model_costs) model_ = after;
      trial.bytes = assemble_stream2(header, payload);
    }
    trial.header = header;
    trial.lambda = lambda;
    return trial;
  }

  // Decodes the trial, choosing its filter when asked; sets its PSNR.
  void measure(Trial* trial) {
    Stream2Contents contents;
    std::string reason;
    parse_stream2(trial->bytes.data(), trial->bytes.size(), &contents, &reason);
    PaddedPicture2 iterated = iterate_stream2(contents, 1, kDecodeIterations);
    int best_filter = 0;
    double best = psnr_of2(image_, crop2(iterated).pixels);
    if (settings_.choose_filter) {
      for (int f = 1; f <= kStrongestFilter; ++f) {
        PaddedPicture2 filtered = iterated;
        filter_edges2(contents.leaves, f, &filtered);
        const double psnr = psnr_of2(image_, crop2(filtered).pixels);
        if (psnr > best) {
          best = psnr;
          best_filter = f;
        }
      }
    }
    set_stream2_filter(&trial->bytes, best_filter);
    trial->header.filter = best_filter;
    trial->psnr = best;
  }

 private:
  const PixelRows& image_;
  const Stream2Settings& settings_;
  PartitionChoice2 choice_;
  Stream2Model model_;
};

std::int64_t byte_budget(const PixelRows& image, const Stream2Settings& s) {
  if (s.target_bytes > 0) return s.target_bytes;
  if (s.target_ratio > 0.0) {
    return static_cast<std::int64_t>(std::floor(static_cast<double>(image.width) * image.height / s.target_ratio));
  }
  return 0;
}

bool check_settings(const Stream2Settings& s, std::string* failure) {
  const int targets = (s.target_bytes > 0) + (s.target_ratio > 0.0) + (s.target_psnr > 0.0);
  if (targets > 1) *failure = "give at most one target";
  else if (s.effort < kFewestEffort2 || s.effort > kMostEffort2) *failure = "the effort may be 1 to 9";
  else if (!(s.lambda > 0.0)) *failure = "lambda must be above 0";
  else if (s.dc_step < 0 || s.dc_step > kMaxDcStep) *failure = "the mean step may be 0 to 64";
  else if (s.scale_bits < kFewestScaleBits || s.scale_bits > kMostScaleBits) *failure = "the scale bits may be 2 to 6";
  else if (s.top_log2 != 0 && (s.top_log2 < kSmallestTopBlockLog2 || s.top_log2 > kLargestTopBlockLog2)) *failure = "the top block may be 2^3 to 2^6";
  else if (s.min_log2 < kSmallestBlockLog2 || s.min_log2 > (s.top_log2 != 0 ? s.top_log2 : kLargestTopBlockLog2)) *failure = "the smallest block is out of range";
  else return true;
  return false;
}

// The best trial of one mean step for the target.
Trial search_target(Encoder2& encoder, Stream2Header header, std::int64_t budget, double psnr_goal,
                    const ProgressHook& step_done) {
  // Bits fall as lambda grows: find the smallest lambda that fits (size), or
  // the largest that still reaches the PSNR.
  double low = std::log(kSmallestLambda), high = std::log(kLargestLambda);
  Trial best;
  bool have = false;
  for (int round = 0; round < 24; ++round) {
    const double mid = 0.5 * (low + high);
    Trial t = encoder.write(std::exp(mid), header);
    bool good;
    if (budget > 0) {
      good = static_cast<std::int64_t>(t.bytes.size()) <= budget;
    } else {
      encoder.measure(&t);
      good = t.psnr >= psnr_goal;
    }
    if (good) {
      if (budget > 0) high = mid; else low = mid;
      best = std::move(t);
      have = true;
    } else {
      if (budget > 0) low = mid; else high = mid;
    }
    if (step_done) step_done((round + 1) / 24.0);
    if (high - low < 0.01) break;
  }
  if (!have) {
    // Nothing met the target: the trial nearest to it.
    best = encoder.write(budget > 0 ? kLargestLambda : kSmallestLambda, header);
  }
  if (best.psnr < 0.0) encoder.measure(&best);
  return best;
}

}  // namespace

double psnr_of2(const PixelRows& image, const std::vector<std::uint8_t>& decoded) {
  double sum = 0.0;
  for (int y = 0; y < image.height; ++y) {
    const std::uint8_t* a = image.rows[y];
    const std::uint8_t* b = decoded.data() + static_cast<std::size_t>(y) * image.width;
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

bool encode_stream2(const PixelRows& image, const Stream2Settings& settings, Stream2Result* result,
                    std::string* failure) {
  if (!check_settings(settings, failure)) {
    result->fault = Stream2Fault::kSettings;
    return false;
  }
  try {
    Stream2Header header;
    header.width = image.width;
    header.height = image.height;
    header.top_log2 = settings.top_log2 != 0 ? settings.top_log2 : top_log2_for(image.width, image.height);
    header.min_log2 = std::min(settings.min_log2, header.top_log2);
    header.scale_bits = settings.scale_bits;

    // The padded picture, its rows contiguous.
    std::vector<std::uint8_t> rows(static_cast<std::size_t>(image.width) * image.height);
    for (int y = 0; y < image.height; ++y) {
      std::copy_n(image.rows[y], image.width, rows.data() + static_cast<std::size_t>(y) * image.width);
    }
    const Padded2 padded = pad_picture2(rows.data(), image.width, image.height, image.width, header.top_log2);
    MatchTable2 table = match_blocks2(padded, header.min_log2, header.top_log2, header.scale_bits,
                                      search_effort2(settings.effort), settings.threads);
    if (!settings.rectangles) {
      // Only squares: drop the halves' matches so the choice never uses them.
      MatchTable2 squares;
      for (std::size_t s = 0; s < table.shapes.size(); ++s) {
        if (table.shapes[s].w_log2 != table.shapes[s].h_log2) continue;
        squares.shapes.push_back(table.shapes[s]);
        squares.matches.push_back(std::move(table.matches[s]));
      }
      table = std::move(squares);
    }
    if (settings.progress) settings.progress(0.5);
    Encoder2 encoder(image, settings, padded, table);

    const std::int64_t budget = byte_budget(image, settings);
    const bool targeted = budget > 0 || settings.target_psnr > 0.0;
    std::vector<int> steps;
    if (settings.dc_step != 0) steps.push_back(settings.dc_step);
    else if (targeted) steps = {1, 2, 4};
    else steps.push_back(2);

    Trial best;
    bool have = false, best_meets = false;
    for (std::size_t i = 0; i < steps.size(); ++i) {
      header.dc_step = steps[i];
      const auto step_done = [&](double f) {
        if (settings.progress) settings.progress(0.5 + 0.5 * (i + f) / steps.size());
      };
      Trial t;
      if (targeted) {
        t = search_target(encoder, header, budget, settings.target_psnr, step_done);
      } else {
        t = encoder.write(settings.lambda, header);
        encoder.measure(&t);
      }
      const bool meets = budget > 0 ? static_cast<std::int64_t>(t.bytes.size()) <= budget
                                    : settings.target_psnr <= 0.0 || t.psnr >= settings.target_psnr;
      bool better;
      if (!have) better = true;
      else if (meets != best_meets) better = meets;
      else if (settings.target_psnr > 0.0 && meets) better = t.bytes.size() < best.bytes.size();
      else better = t.psnr > best.psnr;
      if (better) {
        best = std::move(t);
        best_meets = meets;
        have = true;
      }
    }
    result->bytes = std::move(best.bytes);
    result->header = best.header;
    result->lambda = best.lambda;
    result->psnr = best.psnr;
    if (settings.progress) settings.progress(1.0);
    if (budget > 0 && static_cast<std::int64_t>(result->bytes.size()) > budget) {
      result->fault = Stream2Fault::kTargetNotMet;
      *failure = "the smallest file is " + std::to_string(result->bytes.size()) + " bytes";
      return false;
    }
    if (settings.target_psnr > 0.0 && result->psnr < settings.target_psnr) {
      result->fault = Stream2Fault::kTargetNotMet;
      char text[80];
      std::snprintf(text, sizeof text, "the highest PSNR is %.2f dB", result->psnr);
      *failure = text;
      return false;
    }
    return true;
  } catch (const std::bad_alloc&) {
    result->fault = Stream2Fault::kNoMemory;
    *failure = "there is not enough memory";
    return false;
  }
}

}  // namespace qln
