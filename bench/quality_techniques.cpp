// The quality mode's techniques through the core: a fixed header, and each
// technique turned off or changed in turn, at one byte budget.
#include "bench/quality_techniques.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "encoder/quality/quality_search.h"
#include "library/reasons.h"

namespace bench {

namespace {

// Builds a list of encoder settings, each starting from the same thread count and byte budget, and
// registers one Google Benchmark case per variant. Nothing is encoded at registration: the
// settings are stored in a closure, and the encode happens when the harness runs it. Fixed headers
// come first, then, if asked for, the table of named changes, where each entry edits a fresh copy
// of the shared settings. Both paths end in the same helper, which times the encode and fills the
// counters and label.
struct Switch {
  const char* name;
  void (*apply)(qln::QualitySettings&);
};

// The lambdas capture nothing, so they convert to plain function pointers. The names end up in
// benchmark names, so renaming an entry changes what a benchmark filter must match.
const Switch kSwitches[] = {
    {"tolerance splits", [](qln::QualitySettings& s) { s.lagrangian_splits = false; }},
    {"rounded codes",
     [](qln::QualitySettings& s) { s.codes = qln::QualitySettings::Codes::kRounded; }},
    {"fitted codes",
     [](qln::QualitySettings& s) { s.codes = qln::QualitySettings::Codes::kFitted; }},
    {"scales <= 0.875", [](qln::QualitySettings& s) { s.largest_scale = 0.875; }},
    {"default header", [](qln::QualitySettings& s) { s.choose_header = false; }},
    {"no refinement", [](qln::QualitySettings& s) { s.refine_rounds = 0; }},
    {"refit only", [](qln::QualitySettings& s) { s.refine_search = false; }},
    {"one round", [](qln::QualitySettings& s) { s.refine_rounds = 1; }},
    {"+ decoded search", [](qln::QualitySettings& s) { s.decoded_searches = 1; }},
    {"+ dense domains", [](qln::QualitySettings& s) { s.dense_domains = true; }},
};

// Depths, domain step, step type and domain type of a header, and the codes:
// rounded (r) or fitted (f).
std::string header_text(const qln::QualityResult& result) {
  const qln::StreamHeader& h = result.header;
  char text[80];
  std::snprintf(text, sizeof text, "d%d-%d s%d t%d g%d %s L%.4g", h.min_depth, h.max_depth,
                h.domain_step, h.step_type, h.domain_type, result.fitted_codes ? "f" : "r",
                result.lambda);
  return text;
}

void register_one(const std::string& name, const qln::PixelRows* picture,
                  const qln::QualitySettings& settings, const double* mode_psnr, double seconds) {
  // Captures by value because the caller's settings are gone by the time this runs; the two
  // pointers are copied, not what they point to.
  benchmark::internal::Benchmark* timed =
      benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State& state) {
        // Declared outside the loop so that the counters below can read the last iteration's
        // result.
        qln::QualityResult result;
        for (auto _ : state) {
          if (!qln::encode_quality(*picture, settings, result)) {
            state.SkipWithError(qln::quality_failure(result.status, result.header).c_str());
            return;
          }
        }
        state.counters["PSNR"] = result.psnr;
        // Positive when this variant beats the mode: 32.5 against 32.1 gives 0.4. Dereferenced
        // here, not at registration, when the value may not be set yet.
        state.counters["dB"] = result.psnr - *mode_psnr;
        state.counters["bytes"] = static_cast<double>(result.bytes.size());
        state.SetLabel(header_text(result));
      });
  // Processor time is taken over the whole process, so the work of encoder threads is counted too.
  timed->Unit(benchmark::kSecond)->UseRealTime()->MeasureProcessCPUTime();
  if (seconds > 0) {
    timed->MinTime(seconds);
  } else {
    timed->Iterations(1);
  }
}

}  // namespace

bool parse_fixed_header(const char* text, FixedHeader* header) {
  // A short text such as "3,5" converts two fields and returns false, with both depths already
  // overwritten.
  return std::sscanf(text, "%d,%d,%d,%d,%d", &header->min_depth, &header->max_depth,
                     &header->domain_step, &header->step_type, &header->domain_type) == 5;
}

void register_quality_techniques(const std::string& name, const qln::PixelRows* picture,
                                 std::int64_t target_bytes, int threads,
                                 const std::vector<FixedHeader>& headers, bool ablation,
                                 const double* mode_psnr, double seconds) {
  qln::QualitySettings at_size;
  at_size.threads = threads;
  at_size.target_bytes = target_bytes;
  for (const FixedHeader& h : headers) {
    qln::QualitySettings settings = at_size;
    settings.choose_header = false;
    settings.fixed_header.min_depth = h.min_depth;
    settings.fixed_header.max_depth = h.max_depth;
    settings.fixed_header.domain_step = h.domain_step;
    settings.fixed_header.step_type = h.step_type;
    settings.fixed_header.domain_type = h.domain_type;
    char text[64];
    std::snprintf(text, sizeof text, "/header:d%d-%d_s%d_t%d_g%d", h.min_depth, h.max_depth,
                  h.domain_step, h.step_type, h.domain_type);
    register_one("quality/" + name + text, picture, settings, mode_psnr, seconds);
  }
  if (!ablation) return;
  for (const Switch& off : kSwitches) {
    // A fresh copy for each entry keeps the changes from piling up.
    qln::QualitySettings settings = at_size;
    off.apply(settings);
    std::string technique = off.name;
    for (char& c : technique) c = c == ' ' ? '_' : c;
    register_one("quality/" + name + "/technique:" + technique, picture, settings, mode_psnr,
                 seconds);
  }
}

}  // namespace bench
