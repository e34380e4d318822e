// The fast search against the reference walk: the same bytes for every
// setting, picture size and content, whatever the thread count.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "encoder/domain_pool.h"
#include "encoder/encode_stream.h"
#include "encoder/fast/fast_search.h"
#include "encoder/reference/reference_search.h"
#include "encoder/search_job.h"
#include "encoder_test_support.h"

namespace qln::test {
namespace {

// Each test builds a picture in memory, encodes it once with the reference walk and once with the
// fast search, and requires equal results. Two paths lead there. encode() goes through
// encode_stream and gathers success, warnings and bytes into an Outcome; search_body() loads the
// planes, builds the domain pool and calls either search directly, which lets a test choose the
// budget for copied samples. The pictures and settings come from seeded generators, and describe()
// turns a combination into the text that a failed comparison prints.
enum class Content { kNatural, kFlat, kTwoLevel, kNoise, kStripes };

const char* content_name(Content content) {
  switch (content) {
    case Content::kNatural: return "natural";
    case Content::kFlat: return "flat";
    case Content::kTwoLevel: return "two-level";
    case Content::kNoise: return "noise";
    default: return "stripes";
  }
}

// The seed matters to natural and noise pictures alone; the flat, two-level and stripe values
// depend on nothing but the position.
TestPicture make_picture(Content content, int width, int height, unsigned seed) {
  if (content == Content::kNatural) return natural_picture(width, height, seed);
  TestPicture picture(width, height);
  std::mt19937 random(seed);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      std::uint8_t v = 0;
      switch (content) {
        case Content::kFlat: v = 97; break;
        // Blocks of two levels: many domains with equal sums, spreads and
        // errors, so the tie rule decides most records.
        case Content::kTwoLevel: v = ((x / 3 + y / 5) % 2 != 0 || (x * y) % 7 == 0) ? 200 : 40; break;
        case Content::kNoise: v = static_cast<std::uint8_t>(random() & 0xFF); break;
        // A ramp of eight columns that repeats across the picture, with odd rows 7 brighter. The
        // largest value is 7 * 32 + 7 = 231, so the cast to a byte never wraps.
        default: v = static_cast<std::uint8_t>((x % 8) * 32 + (y % 2) * 7); break;
      }
      picture.at(x, y) = v;
    }
  }
  return picture;
}

struct Outcome {
  bool encoded = false;
  std::vector<std::uint8_t> bytes;
  std::vector<StatusCode> warnings;
};

// Runs one whole encoding. The recorder and the capture are set up before encode_stream so that
// they cover all of it, and the codes are read while the recorder still lives. Standard output is
// back in place once the function returns, so a mismatch reported by the caller is printed
// normally.
Outcome encode(TestPicture& picture, const EncoderSettings& settings, SearchMethod method) {
  Outcome outcome;
  WarningRecorder warnings;
  StdoutCapture quiet;
  outcome.encoded = encode_stream(picture.rows(), settings, outcome.bytes, method);
  outcome.warnings = warnings.codes();
  return outcome;
}

// Steps read as domain_step/step_type, and to_string gives the tolerance six decimals: "step 4/1",
// "tolerance 5.500000".
std::string describe(const EncoderSettings& s, Content content, int width, int height) {
  return std::string(content_name(content)) + " " + std::to_string(width) + "x" +
         std::to_string(height) + " depths " + std::to_string(s.min_depth) + ".." +
         std::to_string(s.max_depth) + " step " + std::to_string(s.domain_step) + "/" +
         std::to_string(s.step_type) + " type " + std::to_string(s.domain_type) +
         " positive " + std::to_string(s.only_positive) + " subclass " +
         std::to_string(s.subclass_search) + " fullclass " + std::to_string(s.fullclass_search) +
         " tolerance " + std::to_string(s.tolerance) + " threads " + std::to_string(s.threads);
}

// A picture that both methods refuse counts as agreement, provided the warnings and whatever bytes
// were left match too. The checks are EXPECT, so one mismatch doesn't stop the remaining
// combinations.
void expect_agreement(TestPicture& picture, const EncoderSettings& settings,
                      const std::string& what) {
  const Outcome reference = encode(picture, settings, SearchMethod::kReference);
  const Outcome fast = encode(picture, settings, SearchMethod::kFast);
  EXPECT_EQ(fast.encoded, reference.encoded) << what;
  EXPECT_EQ(fast.warnings, reference.warnings) << what;
  EXPECT_EQ(fast.bytes, reference.bytes) << what;
}

// Settings the format accepts for this picture, drawn at random.
EncoderSettings random_settings(std::mt19937& random, int width, int height) {
  const int top = top_exponent(height, width);
  const auto pick = [&random](int low, int high) {
    return std::uniform_int_distribution<int>(low, high)(random);
  };
  // Draws whole sets until the header check accepts one. Rejected sets use up random numbers too,
  // so a change to any pick alters the settings of all later rounds.
  for (;;) {
    EncoderSettings s;
    s.min_depth = pick(1, top);
    // The upper bound never falls below min_depth, because min_depth is at most top; the
    // distribution requires that. With top 6 and min_depth 4 the choice is 4 to min(7, 8) = 7.
    s.max_depth = pick(s.min_depth, std::min(top + 1, s.min_depth + 4));
    s.domain_step = pick(1, 8);
    s.step_type = pick(0, 1);
    s.domain_type = pick(0, 3);
    // One draw in four turns this on.
    s.only_positive = pick(0, 3) == 0 ? 1 : 0;
    s.subclass_search = pick(0, 1);
    s.fullclass_search = pick(0, 1);
    const double tolerances[] = {0.0, 2.0, 5.5, 8.0, 14.0, 40.0};
    s.tolerance = tolerances[pick(0, 5)];
    s.threads = pick(1, 3);
    if (check_stream_header(encoder_stream_header(s, height, width)).ok()) return s;
  }
}

TEST(FastSearchAgreement, RandomSettingsSizesAndContents) {
  std::mt19937 random(20261216);
  const Content contents[] = {Content::kNatural, Content::kFlat, Content::kTwoLevel,
                              Content::kNoise, Content::kStripes};
  // Odd sides, smaller sides of 32 to 63, non-square pictures.
  const std::pair<int, int> sizes[] = {{32, 32}, {33, 47}, {63, 40}, {64, 64},  {96, 64},
                                       {64, 100}, {80, 48}, {128, 72}, {57, 57}, {128, 128}};
  int encoded = 0;
  for (int round = 0; round < 60; ++round) {
    // Ten sizes against five contents give a fixed pairing: size 7, 128x72, meets content 2,
    // two-level, in rounds 7, 17, 27 and so on. Each pair comes up six times in the 60 rounds,
    // with a new picture seed and new settings each time.
    const auto size = sizes[round % (sizeof sizes / sizeof sizes[0])];
    const Content content = contents[static_cast<std::size_t>(round) % 5];
    TestPicture picture = make_picture(content, size.first, size.second, 100u + round);
    const EncoderSettings settings = random_settings(random, size.first, size.second);
    const std::string what = describe(settings, content, size.first, size.second);
    const Outcome reference = encode(picture, settings, SearchMethod::kReference);
    const Outcome fast = encode(picture, settings, SearchMethod::kFast);
    // The first difference in success or bytes ends the test, while differing warnings let it go
    // on.
    ASSERT_EQ(fast.encoded, reference.encoded) << what;
    EXPECT_EQ(fast.warnings, reference.warnings) << what;
    ASSERT_EQ(fast.bytes, reference.bytes) << what;
    // Counts the rounds that produced a stream, since two refusals also pass the comparisons
    // above.
    encoded += reference.encoded ? 1 : 0;
  }
  // The drawn settings are valid headers; a refusal of most of them would
  // mean the comparison above compared nothing.
  EXPECT_GT(encoded, 40);
}

TEST(FastSearchAgreement, EveryContentAtFixedSettings) {
  EncoderSettings dense;
  dense.max_depth = 7;
  dense.domain_step = 4;
  dense.subclass_search = 1;
  dense.fullclass_search = 1;
  // Copied after the fields of dense are set, so the two differ in only_positive alone.
  EncoderSettings positive_only = dense;
  positive_only.only_positive = 1;
  EncoderSettings exact_tolerance;
  exact_tolerance.tolerance = 0.0;  // every range split down to the deepest depth
  struct Case {
    const char* name;
    EncoderSettings settings;
    int width, height;
  };
  const Case cases[] = {
      {"defaults", EncoderSettings{}, 256, 256},   {"defaults", EncoderSettings{}, 300, 200},
      {"dense", dense, 128, 128},                  {"positive only", positive_only, 128, 96},
      {"tolerance 0", exact_tolerance, 192, 160},
  };
  for (const Case& c : cases) {
    for (const Content content : {Content::kNatural, Content::kTwoLevel, Content::kFlat,
                                  Content::kNoise}) {
      // Both methods run with the same thread count in each comparison.
      for (const int threads : {1, 4}) {
        EncoderSettings settings = c.settings;
        settings.threads = threads;
        TestPicture picture = make_picture(content, c.width, c.height, 7u);
        expect_agreement(picture, settings,
                         std::string(c.name) + ": " +
                             describe(settings, content, c.width, c.height));
      }
    }
  }
}

// The body of the stream from the reference walk, and from the fast search
// with at most `canonical_bytes` of copied samples (0: every depth read in
// place; otherwise the deepest depths copied and the others in place).
std::vector<std::uint8_t> search_body(TestPicture& picture, const EncoderSettings& settings,
                                      bool fast, std::size_t canonical_bytes) {
  const StreamHeader header = encoder_stream_header(settings, picture.height(), picture.width());
  EXPECT_TRUE(check_stream_header(header).ok());
  InputPlanes planes;
  DomainPool pool;
  StdoutCapture quiet;
  EXPECT_TRUE(load_input_planes(picture.rows(), planes));
  EXPECT_TRUE(build_domain_pool(planes, header, pool));
  std::vector<std::uint8_t> bytes;
  // The writer keeps a pointer to bytes, so bytes is declared first and outlives it.
  BitWriter writer(&bytes);
  if (fast) {
    encode_rectangle_fast(settings, planes, pool, zero_scale_code(), header.height, header.width,
                          writer, canonical_bytes);
  } else {
    const ProgressHook no_progress;
    reference_search(SearchJob{settings, planes, pool, zero_scale_code(), header.height,
                               header.width, no_progress},
                     writer);
  }
  // A flat leaf takes 12 bits and a split flag one, so a body can end inside a byte. Flushing
  // before the return brings those last bits into the comparison.
  writer.flush_bits();
  return bytes;
}

TEST(FastSearchAgreement, DomainsReadInPlaceOrCopied) {
  EncoderSettings full;
  full.subclass_search = 1;
  full.fullclass_search = 1;
  full.domain_step = 2;
  // Starts from full, so both class searches stay on while the step becomes 3.
  EncoderSettings positive_steps = full;
  positive_steps.only_positive = 1;
  positive_steps.domain_type = 2;
  positive_steps.domain_step = 3;
  positive_steps.min_depth = 2;
  positive_steps.max_depth = 5;
  for (const EncoderSettings& settings : {EncoderSettings{}, full, positive_steps}) {
    for (const Content content : {Content::kNatural, Content::kTwoLevel, Content::kNoise}) {
      TestPicture picture = make_picture(content, 80, 64, 11u);
      const std::string what = describe(settings, content, 80, 64);
      // One reference body serves all three budgets; the 0 passed here goes unused, as only the
      // fast branch reads it.
      const std::vector<std::uint8_t> reference = search_body(picture, settings, false, 0);
      // The list needs a single element type, hence size_t{0} and not a plain 0.
      for (const std::size_t budget : {std::size_t{0}, std::size_t{20000}, kCanonicalSampleBytes}) {
        EXPECT_EQ(search_body(picture, settings, true, budget), reference)
            << what << ", " << budget << " bytes of copied samples";
      }
    }
  }
}

}  // namespace
}  // namespace qln::test
