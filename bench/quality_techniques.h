// The quality mode's techniques measured through the core: at one picture's
// byte budget, the PSNR under a fixed header, and with each technique turned
// off or changed in turn.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "view/pixel_rows.h"

namespace bench {

// A header the quality mode is held to: depths, domain step, step type and
// domain type.
struct FixedHeader {
  int min_depth = 4;
  int max_depth = 6;
  int domain_step = 1;
  int step_type = 0;
  int domain_type = 0;
};

// Reads "MIN,MAX,STEP,STEP_TYPE,DOMAIN_TYPE".
bool parse_fixed_header(const char* text, FixedHeader* header);

// Registers the benchmarks quality/NAME/header:... (one per fixed header) and,
// with `ablation`, quality/NAME/technique:... (one per technique), each an
// encode of `picture` in at most `target_bytes` bytes on `threads` threads,
// with the counters PSNR, bytes and dB: the PSNR against *mode_psnr, the
// quality mode's as set at that size, read when they run (its benchmark is
// registered first). The picture and *mode_psnr must outlive the runs.
// `seconds` 0 runs each once, else for at least that long.
void register_quality_techniques(const std::string& name, const qln::PixelRows* picture,
                                 std::int64_t target_bytes, int threads,
                                 const std::vector<FixedHeader>& headers, bool ablation,
                                 const double* mode_psnr, double seconds);

}  // namespace bench
