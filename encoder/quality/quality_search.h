// Quality mode of the encoder: the best picture within a size, or the
// smallest file that reaches a PSNR, in the ordinary stream format, every
// setting chosen per picture.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "stream/gray_plane.h"
#include "stream/progress.h"
#include "stream/status.h"
#include "stream/stream_format.h"
#include "view/pixel_rows.h"

namespace qln {

// What to reach. At most one target is set; with none, `lambda` is used as
// it is. The technique switches are set to what measured best; turning one
// over shows what it brings.
struct QualitySettings {
  std::int64_t target_bytes = 0;  // > 0: the best picture in at most this many bytes
  double target_ratio = 0.0;      // > 0: the same for width x height / ratio bytes
  double target_psnr = 0.0;       // > 0: the smallest file decoding to at least this PSNR
  double lambda = 1000.0;         // squared grey levels per bit, when no target is set
  int threads = 0;                // 0: one per core; the file never depends on it
  // Told the share of the searches and encodings done, a step at a time.
  ProgressHook progress;

  // Off: a range is split while its error exceeds a tolerance, the
  // tolerance searched for the target in place of lambda.
  bool lagrangian_splits = true;
  // How the scale and offset codes of a mapped block are found: the
  // least-squares fit rounded to the nearest codes, or the codes around it
  // that leave the least error against the picture on the few best domains.
  // Neither wins everywhere: on photographs the rounded fit decodes better
  // (the fitted codes lean to larger scales, which the decoder's ten
  // iterations from grey do not reach), on very smooth pictures the fitted
  // codes. Either way tries both on one small header and keeps the better.
  enum class Codes { kRounded, kFitted, kEitherWay };
  Codes codes = Codes::kEitherWay;
  // Largest scale magnitude of a mapped block (1: every scale code).
  double largest_scale = 1.0;
  // Off: the header of `fixed_header` (its size fields are ignored).
  bool choose_header = true;
  // Also try headers whose domains overlap by half: four times the search,
  // and measured better only on a picture of fine noise (+0.14 dB).
  bool dense_domains = false;
  StreamHeader fixed_header;
  // Rounds of decoding the stream and refitting every mapped block to the
  // domains as decoded; a round is kept only when it lowers the error.
  int refine_rounds = 3;
  // Off: the refinement only refits each block's codes to its own domain;
  // on: it searches every domain of the depth again.
  bool refine_search = true;
  // Searches of every range again, splits included, with the domains of the
  // decoded picture; one is kept only when it does better.
  int decoded_searches = 0;
};

// One encoding of the quality mode.
struct QualityResult {
  // Set when encode_quality returns false:
  //   kPictureTooSmall, kPictureTooLarge, kNoPixels: the picture cannot be
  //     encoded in the quality mode; `allowed` gives the sides it takes, or
  //     is kUnknown when no header suits a picture within them
  //   kInvalidSetting: a target or lambda outside what it may be, two
  //     targets (kAlone), or a fixed header the format cannot hold
  //     ("fixed_header", in `header`: kRange for fields outside their bits,
  //     else the fields check_stream_header refuses)
  //   kTargetNotMet: the target given and the nearest met (none without one)
  //   kNoMemory
  Status status;
  StreamHeader header;
  double lambda = 0.0;     // the multiplier chosen (the tolerance when splits are by tolerance)
  std::vector<std::uint8_t> bytes;  // the whole .qln stream
  GrayPlane decoded;       // what the decoder makes of `bytes`
  double psnr = 0.0;       // of `decoded` against the picture; infinity when equal
  bool fitted_codes = false;  // codes found by their error rather than rounded
  int refine_rounds_kept = 0;
  int decoded_searches_kept = 0;
};

// Encodes the picture by `settings`. Returns false, with result.status
// saying why, when the picture cannot be encoded or no setting meets the
// target; nothing is printed.
bool encode_quality(const PixelRows& image, const QualitySettings& settings, QualityResult& result);

}  // namespace qln
