// Quality mode: targets met or refused with a reason, every file decoding
// with the ordinary decoder to the pixels reported, bit counts equal to the
// written streams, and leaf records whose errors are the decoder's.
#include "encoder/quality/quality_search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "decoder/decode_iterations.h"
#include "decoder/decompress_image.h"
#include "encoder/quality/leaf_search.h"
#include "encoder/quality/rate_distortion.h"
#include "encoder_test_support.h"
#include "kernels/orientation.h"
#include "kernels/simd.h"
#include "library/chosen_text.h"
#include "library/reasons.h"

namespace qln::test {
namespace {

// The reason of a failed encoding, as the library words it.
std::string failure_of(const QualityResult& result) {
  return quality_failure(result.status, result.header);
}

GrayPlane plane_of(const TestPicture& picture) {
  GrayPlane plane(picture.width(), picture.height());
  for (int x = 0; x < picture.width(); ++x) {
    for (int y = 0; y < picture.height(); ++y) plane.at(x, y) = picture.at(x, y);
  }
  return plane;
}

// Decodes with the decoder's entry point and compares with the reported
// pixels; returns the decoded picture's squared error against the original.
double check_decodes_as_reported(TestPicture& original, const QualityResult& result) {
  // Starting from zeros makes a pixel the decoder fails to write show up as a mismatch wherever
  // the reported value is not zero.
  TestPicture decoded(original.width(), original.height(), 0);
  {
    StdoutCapture quiet;
    // The decoder gets the bytes and nothing else from the result, so the file must carry all that
    // decoding needs. The capture ends with this block, before the comparisons report anything.
    EXPECT_TRUE(decompress_buffer(decoded.rows(), result.bytes.data(), result.bytes.size()));
  }
  double squared = 0.0;
  // Differing pixels are counted and reported once, so a wrong decode gives one failure rather
  // than thousands.
  int mismatches = 0;
  for (int y = 0; y < original.height(); ++y) {
    for (int x = 0; x < original.width(); ++x) {
      if (decoded.at(x, y) != result.decoded.at(x, y)) ++mismatches;
      // Two pictures are involved: mismatches compares the decode with what the encoder reported,
      // while this error compares it with the original. The returned sum therefore describes the
      // real file, not the encoder's claim.
      const double d = static_cast<double>(decoded.at(x, y)) - original.at(x, y);
      squared += d * d;
    }
  }
  EXPECT_EQ(mismatches, 0) << "pixels that differ from the reported decoding";
  return squared;
}

// Squared is a sum over the picture, so the pixel count enters here to make it a mean. A sum of
// 4096 over 4096 pixels is an MSE of 1, about 48.13 dB; a perfect decode gives infinity instead of
// a division by zero.
double psnr_from(double squared, int pixels) {
  return squared == 0.0 ? INFINITY : 10.0 * std::log10(255.0 * 255.0 * pixels / squared);
}

// A picture that no small file describes: independent noise over the whole range.
TestPicture noise_picture(int width, int height, unsigned seed) {
  TestPicture picture(width, height);
  std::mt19937 random(seed);
  for (int y = 0; y < height; ++y) {
    // The low eight bits of each draw cover 0 to 255 evenly, so neighbouring pixels share no
    // pattern that a domain could be mapped onto.
    for (int x = 0; x < width; ++x) picture.at(x, y) = static_cast<std::uint8_t>(random() & 255);
  }
  return picture;
}

struct Case {
  const char* name;
  int width;
  int height;
  double lowest_rate;  // bits per pixel of the smallest size target tried
};

// Square, non-square, and sides that leave squares deeper than the deepest
// depth along the right and bottom edges; those are flat records of 12 bits
// each, which puts the smallest file of that picture near 0.6 bits a pixel.
const Case kPictures[] = {{"square", 64, 64, 0.25}, {"wide", 96, 64, 0.25}, {"odd", 75, 53, 0.7}};

TEST(QualitySearch, SizeTargetsAreMetAndDecodeAsReported) {
  for (const Case& c : kPictures) {
    TestPicture picture = natural_picture(c.width, c.height, 7);
    for (const double bits_per_pixel : {c.lowest_rate, 2 * c.lowest_rate, 6 * c.lowest_rate}) {
      SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(bits_per_pixel) + " bpp");
      QualitySettings settings;
      settings.threads = 2;
      settings.target_bytes =
          static_cast<std::int64_t>(bits_per_pixel * c.width * c.height / 8.0);
      QualityResult result;
      ASSERT_TRUE(encode_quality(picture.rows(), settings, result)) << failure_of(result);
      EXPECT_LE(static_cast<std::int64_t>(result.bytes.size()), settings.target_bytes);
      // The header written is the one reported and fits the picture.
      const ParsedStream parsed = parse_stream(result.bytes);
      EXPECT_EQ(parsed.problem, "");
      EXPECT_FALSE(parsed.overran);
      EXPECT_EQ(parsed.header.min_depth, result.header.min_depth);
      EXPECT_EQ(parsed.header.max_depth, result.header.max_depth);
      EXPECT_EQ(parsed.header.width, c.width);
      EXPECT_EQ(parsed.header.height, c.height);
      // The line a front end prints names the settings in the file.
      char expected[120];
      std::snprintf(expected, sizeof expected,
                    "Settings chosen: min depth %d, max depth %d, domain step %d, step type %d, "
                    "domain type %d, %s codes, lambda ",
                    parsed.header.min_depth, parsed.header.max_depth, parsed.header.domain_step,
                    parsed.header.step_type, parsed.header.domain_type,
                    result.fitted_codes ? "fitted" : "rounded");
      const std::string text = quality_settings_text(result);
      EXPECT_EQ(text.rfind(expected, 0), 0u) << text;
      EXPECT_NE(text.find(std::to_string(result.bytes.size()) + " bytes"), std::string::npos) << text;
      const double squared = check_decodes_as_reported(picture, result);
      EXPECT_DOUBLE_EQ(psnr_from(squared, c.width * c.height), result.psnr);
    }
  }
}

TEST(QualitySearch, MoreBytesNeverGiveAWorsePicture) {
  TestPicture picture = natural_picture(80, 64, 3);
  double previous = 0.0;
  for (const std::int64_t bytes : {150, 300, 600, 1200}) {
    QualitySettings settings;
    settings.target_bytes = bytes;
    QualityResult result;
    ASSERT_TRUE(encode_quality(picture.rows(), settings, result)) << failure_of(result);
    EXPECT_GT(result.psnr, previous) << bytes << " bytes";
    previous = result.psnr;
  }
}

TEST(QualitySearch, RatioTargetIsTheSizeOfThatRatio) {
  TestPicture picture = natural_picture(64, 64, 11);
  QualitySettings by_ratio;
  by_ratio.target_ratio = 20.0;  // 4096 / 20 = 204.8: at most 204 bytes
  QualitySettings by_size;
  by_size.target_bytes = 204;
  QualityResult a, b;
  ASSERT_TRUE(encode_quality(picture.rows(), by_ratio, a)) << failure_of(a);
  ASSERT_TRUE(encode_quality(picture.rows(), by_size, b)) << failure_of(b);
  EXPECT_LE(a.bytes.size(), 204u);
  EXPECT_EQ(a.bytes, b.bytes);

  // A ratio so small that its size is beyond any integer is simply no limit.
  by_ratio.target_ratio = 1e-300;
  by_size.target_bytes = std::int64_t{1} << 62;
  ASSERT_TRUE(encode_quality(picture.rows(), by_ratio, a)) << failure_of(a);
  ASSERT_TRUE(encode_quality(picture.rows(), by_size, b)) << failure_of(b);
  EXPECT_EQ(a.bytes, b.bytes);
}

TEST(QualitySearch, PsnrTargetsAreReachedAndDecodeAsReported) {
  for (const Case& c : kPictures) {
    TestPicture picture = natural_picture(c.width, c.height, 5);
    std::size_t previous_size = 0;
    for (const double target : {26.0, 30.0, 34.0}) {
      SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(target) + " dB");
      QualitySettings settings;
      settings.target_psnr = target;
      QualityResult result;
      ASSERT_TRUE(encode_quality(picture.rows(), settings, result)) << failure_of(result);
      const double squared = check_decodes_as_reported(picture, result);
      EXPECT_GE(psnr_from(squared, c.width * c.height), target);
      // A higher target never buys a smaller file.
      EXPECT_GE(result.bytes.size(), previous_size);
      previous_size = result.bytes.size();
    }
  }
}

TEST(QualitySearch, UnreachableTargetsAreRefusedWithWhatIsPossible) {
  TestPicture noise = noise_picture(64, 64, 9);
  struct Refusal {
    const char* name;
    QualitySettings settings;
    StatusCode code;
    const char* message_start;
  };
  QualitySettings tiny;
  tiny.target_bytes = 10;  // below even one flat record per 16-pixel range
  QualitySettings no_bytes;
  no_bytes.target_ratio = 1e9;  // less than one byte
  QualitySettings sharp;
  sharp.target_psnr = 60.0;  // far beyond what any record can do with noise
  QualitySettings bad_header;
  bad_header.choose_header = false;
  bad_header.fixed_header.min_depth = 5;
  bad_header.fixed_header.max_depth = 3;
  QualitySettings wide_step = bad_header;
  wide_step.fixed_header.min_depth = 2;
  wide_step.fixed_header.max_depth = 4;
  wide_step.fixed_header.domain_type = 2;
  wide_step.fixed_header.domain_step = 16;  // does not fit its 4 bits
  const Refusal refusals[] = {
      {"field", wide_step, StatusCode::kInvalidSetting,
       "The header settings cannot be used: the depths and the domain step are 0 to 15"},
      {"size", tiny, StatusCode::kTargetNotMet,
       "No setting fits the picture in 10 bytes: the smallest file is "},
      {"ratio", no_bytes, StatusCode::kTargetNotMet,
       "No setting fits the picture in 0 bytes: the smallest file is "},
      {"psnr", sharp, StatusCode::kTargetNotMet,
       "No setting reaches 60.00 dB: the best this encoder can do is "},
      {"header", bad_header, StatusCode::kInvalidSetting,
       "The header settings cannot be used: the minimum depth 5 is greater"},
  };
  for (const Refusal& refusal : refusals) {
    SCOPED_TRACE(refusal.name);
    QualityResult result;
    EXPECT_FALSE(encode_quality(noise.rows(), refusal.settings, result));
    EXPECT_EQ(result.status.code, refusal.code);
    const std::string failure = failure_of(result);
    EXPECT_EQ(failure.rfind(refusal.message_start, 0), 0u) << failure;
    EXPECT_TRUE(result.bytes.empty());
  }

  // The smallest size named in the refusal is one that can be met.
  QualityResult result;
  ASSERT_FALSE(encode_quality(noise.rows(), tiny, result));
  const std::int64_t smallest = result.status.nearest_bytes;
  EXPECT_EQ(failure_of(result), "No setting fits the picture in 10 bytes: the smallest file is " +
                                    std::to_string(smallest) + " bytes.");
  QualitySettings just_enough;
  just_enough.target_bytes = smallest;
  EXPECT_TRUE(encode_quality(noise.rows(), just_enough, result)) << failure_of(result);
  EXPECT_EQ(static_cast<std::int64_t>(result.bytes.size()), smallest);
  QualitySettings one_less;
  one_less.target_bytes = smallest - 1;
  EXPECT_FALSE(encode_quality(noise.rows(), one_less, result));

  // So is the best PSNR named.
  ASSERT_FALSE(encode_quality(noise.rows(), sharp, result));
  const double best = result.status.nearest_psnr;
  char best_text[32];
  std::snprintf(best_text, sizeof best_text, "%.2f dB.", best);
  EXPECT_EQ(
      failure_of(result),
      std::string("No setting reaches 60.00 dB: the best this encoder can do is ") + best_text);
  QualitySettings reachable;
  reachable.target_psnr = best - 0.01;
  EXPECT_TRUE(encode_quality(noise.rows(), reachable, result)) << failure_of(result);

  // Settings that name no usable target.
  QualitySettings two_targets;
  two_targets.target_bytes = 300;
  two_targets.target_psnr = 30.0;
  QualitySettings negative_size;
  negative_size.target_bytes = -5;
  QualitySettings negative_ratio;
  negative_ratio.target_ratio = -2.0;
  QualitySettings unknown_psnr;
  unknown_psnr.target_psnr = NAN;
  struct Unusable {
    QualitySettings settings;
    const char* setting;
    const char* message;
  };
  const Unusable unusable[] = {
      {two_targets, "target_psnr", "Give one target: a size, a ratio or a PSNR."},
      {negative_size, "target_bytes", "The target size must be a positive number of bytes."},
      {negative_ratio, "target_ratio", "The target ratio must be a positive number."},
      {unknown_psnr, "target_psnr", "The target PSNR must be a positive number of decibels."},
  };
  for (const Unusable& u : unusable) {
    EXPECT_FALSE(encode_quality(noise.rows(), u.settings, result));
    EXPECT_EQ(result.status.code, StatusCode::kInvalidSetting);
    EXPECT_STREQ(result.status.setting, u.setting);
    EXPECT_EQ(failure_of(result), u.message);
  }

  // Pictures the mode does not take.
  const struct {
    int width, height;
    StatusCode code;
  } sizes[] = {{1, 1, StatusCode::kPictureTooSmall},
               {64, 1, StatusCode::kPictureTooSmall},
               {4096, 2, StatusCode::kPictureTooLarge}};
  QualitySettings any;
  any.target_bytes = 100;
  for (const auto& size : sizes) {
    TestPicture picture(size.width, size.height, 128);
    EXPECT_FALSE(encode_quality(picture.rows(), any, result));
    EXPECT_EQ(result.status.code, size.code);
    EXPECT_EQ(failure_of(result),
              "The picture must be 2 to 4095 pixels each way for the quality mode.");
  }
}

// The file is the same on one thread and on three: for a size and a PSNR
// target on a small picture, whose encodings are made two at a time, and
// for a size on a picture above 2^20 pixels, encoded one at a time with the
// prunings of two at once.
TEST(QualitySearch, SettingsChosenDoNotDependOnThreads) {
  struct Case {
    int width, height;
    std::int64_t bytes;
    double psnr;
  };
  const Case cases[] = {{75, 53, 400, 0.0}, {75, 53, 0, 30.0}, {1100, 960, 8000, 0.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
    TestPicture picture = natural_picture(c.width, c.height, 2);
    QualitySettings one;
    one.threads = 1;
    one.target_bytes = c.bytes;
    one.target_psnr = c.psnr;
    QualitySettings three = one;
    three.threads = 3;
    QualityResult a, b;
    ASSERT_TRUE(encode_quality(picture.rows(), one, a)) << failure_of(a);
    ASSERT_TRUE(encode_quality(picture.rows(), three, b)) << failure_of(b);
    EXPECT_EQ(a.bytes, b.bytes);
  }
}

// Every technique switched off in turn still gives files that meet the
// target and decode as reported.
TEST(QualitySearch, EachTechniqueOffStillMeetsTheTarget) {
  TestPicture picture = natural_picture(64, 64, 4);
  QualitySettings base;
  base.target_bytes = 300;
  std::vector<QualitySettings> variants(7, base);
  variants[6].codes = QualitySettings::Codes::kRounded;
  variants[0].lagrangian_splits = false;
  variants[1].codes = QualitySettings::Codes::kFitted;
  variants[2].choose_header = false;
  variants[2].fixed_header.min_depth = 2;
  variants[2].fixed_header.max_depth = 4;
  variants[3].refine_rounds = 0;
  variants[4].refine_search = false;
  variants[5].dense_domains = true;
  for (std::size_t i = 0; i < variants.size(); ++i) {
    SCOPED_TRACE("variant " + std::to_string(i));
    QualityResult result;
    ASSERT_TRUE(encode_quality(picture.rows(), variants[i], result)) << failure_of(result);
    EXPECT_LE(result.bytes.size(), 300u);
    check_decodes_as_reported(picture, result);
  }
}

// The header of a picture's stream at the given depths (the domain step as
// the header's default unless given).
StreamHeader header_of(int width, int height, int min_depth, int max_depth,
                       int domain_step = StreamHeader{}.domain_step) {
  StreamHeader header;
  header.min_depth = min_depth;
  header.max_depth = max_depth;
  header.domain_step = domain_step;
  header.height = height;
  header.width = width;
  return header;
}

// A plan searched for one header, as the quality mode makes it.
CodingPlan searched_plan(const GrayPlane& plane, const StreamHeader& header) {
  CodingPlan plan;
  // This has to come first, because the loop reads the grids it leaves in the plan.
  prepare_plan(plane, header, plan);
  DomainTable table;
  for (int depth = header.min_depth; depth <= header.max_depth; ++depth) {
    // Grids are numbered from the minimum depth: with depths 1 to 4, depth 3 uses grids[2]. The
    // one table is rebuilt for each depth before the search reads it, and the search writes its
    // records into the plan's entry for that depth.
    build_domain_table(plane, plan.grids[static_cast<std::size_t>(depth - header.min_depth)], table);
    search_depth(plane, table, LeafSearchOptions{}, 2, plan.depth(depth));
  }
  return plan;
}

TEST(RateDistortion, BitCountsAreTheWrittenStreams) {
  TestPicture picture = natural_picture(75, 53, 8);
  const GrayPlane plane = plane_of(picture);
  const StreamHeader header = header_of(75, 53, 1, 4, 2);
  CodingPlan plan = searched_plan(plane, header);
  std::int64_t previous_bits = -1;
  for (const double lambda : {1e6, 3000.0, 300.0, 30.0, 3.0, 0.01}) {
    SCOPED_TRACE("lambda " + std::to_string(lambda));
    const PlanCost pruned = prune_plan(plan, lambda);
    // A smaller lambda never buys fewer bits.
    EXPECT_GE(pruned.bits, previous_bits);
    previous_bits = pruned.bits;
    EXPECT_EQ(plan_cost(plan).bits, pruned.bits);
    std::vector<std::uint8_t> bytes;
    write_plan(plan, bytes);
    const ParsedStream parsed = parse_stream(bytes);
    EXPECT_EQ(parsed.problem, "");
    EXPECT_EQ(parsed.body_bits, pruned.bits);
    EXPECT_EQ(static_cast<std::int64_t>(bytes.size()), stream_bytes(pruned.bits));
  }
  for (const double tolerance : {40.0, 8.0, 1.0}) {
    const PlanCost pruned = prune_by_tolerance(plan, tolerance);
    std::vector<std::uint8_t> bytes;
    write_plan(plan, bytes);
    EXPECT_EQ(parse_stream(bytes).body_bits, pruned.bits) << "tolerance " << tolerance;
  }
}

// Refitted records stand in for the searched ones in the stream and in the
// cost, in stream order; pruning a copy drops them there and leaves the
// searched choices, which copies share, as they were.
TEST(RateDistortion, RefittedRecordsReplaceTheSearchedOnes) {
  TestPicture picture = natural_picture(64, 48, 5);
  const GrayPlane plane = plane_of(picture);
  const StreamHeader header = header_of(64, 48, 1, 4);
  CodingPlan plan = searched_plan(plane, header);
  const PlanCost pruned = prune_plan(plan, 30.0);
  std::vector<std::uint8_t> searched_bytes;
  write_plan(plan, searched_bytes);
  std::vector<LeafRecord> refitted = mapped_records(plan);
  ASSERT_GT(refitted.size(), 3u);
  for (LeafRecord& record : refitted) {
    record.offset_code = static_cast<std::uint8_t>((record.offset_code + 1) % 128);
    record.error += 1.0;
  }
  plan.refitted = refitted;
  EXPECT_DOUBLE_EQ(plan_cost(plan).distortion,
                   pruned.distortion + static_cast<double>(refitted.size()));
  std::vector<std::uint8_t> bytes;
  write_plan(plan, bytes);
  const ParsedStream parsed = parse_stream(bytes);
  ASSERT_EQ(parsed.problem, "");
  std::vector<int> offsets;
  for (const StreamLeaf& leaf : parsed.leaves) {
    if (leaf.scale_code != zero_scale_code()) offsets.push_back(leaf.offset_code);
  }
  ASSERT_EQ(offsets.size(), refitted.size());
  for (std::size_t i = 0; i < offsets.size(); ++i) EXPECT_EQ(offsets[i], refitted[i].offset_code);

  CodingPlan copy = plan;
  prune_plan(copy, 30.0);
  EXPECT_TRUE(copy.refitted.empty());
  std::vector<std::uint8_t> again;
  write_plan(copy, again);
  EXPECT_EQ(again, searched_bytes);
  EXPECT_EQ(plan.refitted.size(), refitted.size());
}

// One screening for both ways of finding codes gives each way's own search,
// record for record, at depths screened at half resolution and in full, with
// the SSE2 kernels and without.
TEST(LeafSearch, BothWaysAtOnceAreEachWaysOwnSearch) {
  TestPicture picture = natural_picture(96, 64, 21);
  const GrayPlane plane = plane_of(picture);
  const StreamHeader header = header_of(96, 64, 2, 5);
  const auto same = [](const LeafRecord& a, const LeafRecord& b) {
    return a.error == b.error && a.domain_index == b.domain_index && a.scale_code == b.scale_code &&
           a.offset_code == b.offset_code && a.orientation == b.orientation;
  };
  for (const bool portable : {false, true}) {
    std::optional<PortableKernelsOnly> kernels;
    if (portable) kernels.emplace();
    for (const DomainGrid& grid : derive_domain_grid(header)) {
      SCOPED_TRACE("side " + std::to_string(grid.range_size) + (portable ? ", portable" : ""));
      DomainTable table;
      build_domain_table(plane, grid, table);
      LeafSearchOptions options;
      options.flat_only = grid.range_size < 4;
      DepthChoices rounded, fitted, both_rounded, both_fitted;
      search_depth(plane, table, options, 2, rounded);
      options.choose_codes = true;
      search_depth(plane, table, options, 2, fitted);
      search_depth_both_ways(plane, table, options, 2, both_rounded, both_fitted);
      ASSERT_EQ(both_rounded.ranges.size(), rounded.ranges.size());
      ASSERT_EQ(both_fitted.ranges.size(), fitted.ranges.size());
      int mapped = 0;
      for (std::size_t i = 0; i < rounded.ranges.size(); ++i) {
        for (const auto& [own, shared] : {std::pair{&rounded.ranges[i], &both_rounded.ranges[i]},
                                          std::pair{&fitted.ranges[i], &both_fitted.ranges[i]}}) {
          ASSERT_EQ(own->has_mapped, shared->has_mapped) << "range " << i;
          EXPECT_TRUE(same(own->flat(), shared->flat())) << "range " << i;
          if (own->has_mapped) {
            ++mapped;
            EXPECT_TRUE(same(own->mapped, shared->mapped)) << "range " << i;
          }
        }
      }
      if (!options.flat_only) {
        EXPECT_GT(mapped, 0);
      }
    }
  }
}

// A picture of bright noise: the screening's products near their largest.
TestPicture bright_picture(int width, int height, unsigned seed) {
  TestPicture picture(width, height);
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> level(225, 255);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) picture.at(x, y) = static_cast<std::uint8_t>(level(random));
  }
  return picture;
}

// The screening's kernels keep the portable walk's lists, candidate for
// candidate, alone and with a second list filled from the same products, at
// depths screened in full and at half resolution, on grids whose last block
// of domains is partly empty, and with bright ranges of up to 128 pixels
// whose products come near 2^30.
TEST(LeafSearch, ScreeningKernelsKeepThePortableWalksLists) {
  struct Case {
    TestPicture picture;
    int min_depth, max_depth;
  };
  const Case cases[] = {{natural_picture(160, 136, 31), 2, 5}, {bright_picture(256, 256, 8), 1, 2}};
  bool partial_block = false;
  for (const Case& c : cases) {
    const int width = c.picture.width();
    const int height = c.picture.height();
    const GrayPlane plane = plane_of(c.picture);
    const StreamHeader header = header_of(width, height, c.min_depth, c.max_depth);
    const auto same = [](const std::vector<ScreenedCandidate>& a,
                         const std::vector<ScreenedCandidate>& b) {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].gain != b[i].gain || a[i].domain != b[i].domain ||
            a[i].orientation != b[i].orientation || a[i].product != b[i].product) {
          return false;
        }
      }
      return true;
    };
    for (const DomainGrid& grid : derive_domain_grid(header)) {
      if (grid.range_size < 4) continue;
      SCOPED_TRACE(std::to_string(width) + " x " + std::to_string(height) + ", side " +
                   std::to_string(grid.range_size));
      DomainTable table;
      build_domain_table(plane, grid, table);
      partial_block = partial_block || table.count() % kBlockDomains != 0;
      OrientedRange range;
      for (int row = 0; row + grid.range_size <= height; row += grid.range_size) {
        for (int column = 0; column + grid.range_size <= width; column += 3 * grid.range_size) {
          range.load(plane, row, column, grid.range_size);
          for (const auto& [first_size, second_size] :
               {std::pair{1, 0}, std::pair{4, 1}, std::pair{16, 4}}) {
            std::vector<ScreenedCandidate> first, second, portable_first, portable_second;
            screen_candidates(range, table, LeafSearchOptions{}, first_size, second_size, first,
                              second);
            {
              PortableKernelsOnly kernels;
              screen_candidates(range, table, LeafSearchOptions{}, first_size, second_size,
                                portable_first, portable_second);
            }
            ASSERT_EQ(first.size(),
                      static_cast<std::size_t>(std::min(first_size, 8 * table.count())));
            EXPECT_TRUE(same(first, portable_first))
                << "range at " << row << ", " << column << ", list of " << first_size;
            EXPECT_TRUE(same(second, portable_second))
                << "range at " << row << ", " << column << ", second list of " << second_size;
          }
        }
      }
    }
  }
  EXPECT_TRUE(partial_block);
}

// A domain table is the same built on one thread or on several, at depths
// screened in full and at half resolution, whose domains fill several jobs
// of sampling, the last one partly.
TEST(LeafSearch, DomainTablesDoNotDependOnThreads) {
  TestPicture picture = natural_picture(150, 130, 43);
  const GrayPlane plane = plane_of(picture);
  StreamHeader header = header_of(150, 130, 2, 5, 3);
  header.domain_type = 2;
  int several_jobs = 0;
  for (const DomainGrid& grid : derive_domain_grid(header)) {
    SCOPED_TRACE("side " + std::to_string(grid.range_size));
    DomainTable alone, shared;
    build_domain_table(plane, grid, alone, 1);
    build_domain_table(plane, grid, shared, 3);
    several_jobs += alone.count() > 64 * kBlockDomains && alone.count() % kBlockDomains != 0;
    EXPECT_EQ(alone.samples, shared.samples);
    EXPECT_EQ(alone.sums, shared.sums);
    EXPECT_EQ(alone.squares, shared.squares);
    EXPECT_EQ(alone.means, shared.means);
    EXPECT_EQ(alone.inverse_variances, shared.inverse_variances);
    EXPECT_EQ(alone.coarse_samples, shared.coarse_samples);
    EXPECT_EQ(alone.coarse_means, shared.coarse_means);
    EXPECT_EQ(alone.coarse_inverse_variances, shared.coarse_inverse_variances);
    EXPECT_EQ(alone.blocked_samples, shared.blocked_samples);
    EXPECT_EQ(alone.screening_weights, shared.screening_weights);
  }
  EXPECT_GE(several_jobs, 2);
}

// Tables of several stretches of blocked samples, their last stretch and
// block partly empty: the depth searches, which screen their ranges in
// groups a stretch at a time, keep the records that the portable walk finds
// for each range alone, both ways of finding codes.
TEST(LeafSearch, RangesScreenedInGroupsKeepThePortableRecords) {
  TestPicture picture = natural_picture(192, 160, 41);
  const GrayPlane plane = plane_of(picture);
  StreamHeader header = header_of(192, 160, 3, 5, 4);
  header.domain_type = 2;
  const auto same = [](const LeafRecord& a, const LeafRecord& b) {
    return a.error == b.error && a.domain_index == b.domain_index && a.scale_code == b.scale_code &&
           a.offset_code == b.offset_code && a.orientation == b.orientation;
  };
  int stretched = 0;
  for (const DomainGrid& grid : derive_domain_grid(header)) {
    const int n = grid.range_size;
    SCOPED_TRACE("side " + std::to_string(n));
    DomainTable table;
    build_domain_table(plane, grid, table);
    const int screened_area = table.has_coarse() ? n * n / 4 : n * n;
    const int blocked_bytes = table.count() * screened_area * 2;
    if (blocked_bytes > kStretchBytes && blocked_bytes % kStretchBytes != 0 &&
        table.count() % kBlockDomains != 0) {
      ++stretched;
    }
    LeafSearchOptions options;
    DepthChoices rounded, fitted, both_rounded, both_fitted;
    search_depth(plane, table, options, 2, rounded);
    search_depth_both_ways(plane, table, options, 2, both_rounded, both_fitted);
    options.choose_codes = true;
    search_depth(plane, table, options, 2, fitted);
    PortableKernelsOnly kernels;
    OrientedRange range;
    int mapped = 0;
    for (int i = 0; i < rounded.rows * rounded.columns; i += 5) {
      range.load(plane, (i / rounded.columns) * n, (i % rounded.columns) * n, n);
      for (const bool choose : {false, true}) {
        LeafSearchOptions alone;
        alone.choose_codes = choose;
        LeafRecord record;
        const bool found = best_mapped_record(range, table, alone, record);
        const std::size_t k = static_cast<std::size_t>(i);
        for (const DepthChoices* searched :
             choose ? std::vector{&fitted, &both_fitted} : std::vector{&rounded, &both_rounded}) {
          const RangeChoice& choice = searched->ranges[k];
          ASSERT_EQ(choice.has_mapped, found) << "range " << i;
          EXPECT_TRUE(same(choice.flat(), best_flat_record(range))) << "range " << i;
          if (found) EXPECT_TRUE(same(choice.mapped, record)) << "range " << i;
        }
        mapped += found ? 1 : 0;
      }
    }
    EXPECT_GT(mapped, 0);
  }
  EXPECT_EQ(stretched, 3);
}

// A range that is a domain's samples under an orientation code screens that
// domain and code first, for every code, in full and at half resolution.
TEST(LeafSearch, ScreeningFindsADomainUnderEachOrientation) {
  TestPicture picture = natural_picture(96, 96, 17);
  for (const int depth : {3, 4}) {
    const StreamHeader header = header_of(96, 96, depth, depth);
    const DomainGrid grid = derive_domain_grid(header).front();
    const int n = grid.range_size;
    SCOPED_TRACE("side " + std::to_string(n));
    GrayPlane plane = plane_of(picture);
    DomainTable table;
    build_domain_table(plane, grid, table);
    // The first domain lies at the top left; the range goes to the bottom right.
    const std::vector<std::int16_t> samples(table.domain(0), table.domain(0) + n * n);
    const int row = 96 - n;
    const int column = 96 - n;
    ASSERT_GE(row, 2 * n);
    for (int code = 0; code < 8; ++code) {
      SCOPED_TRACE("orientation " + std::to_string(code));
      for (int p = 0; p < n; ++p) {
        for (int q = 0; q < n; ++q) {
          const PixelPosition pixel = range_position(orientation_of(code), p, q, n - 1);
          plane.at(column + pixel.column, row + pixel.row) =
              static_cast<std::uint8_t>(samples[static_cast<std::size_t>(p * n + q)]);
        }
      }
      build_domain_table(plane, grid, table);
      ASSERT_TRUE(std::equal(samples.begin(), samples.end(), table.domain(0)));
      OrientedRange range;
      range.load(plane, row, column, n);
      std::vector<ScreenedCandidate> first, second;
      screen_candidates(range, table, LeafSearchOptions{}, 4, 1, first, second);
      ASSERT_FALSE(first.empty());
      ASSERT_FALSE(second.empty());
      EXPECT_EQ(first[0].domain, 0);
      EXPECT_EQ(first[0].orientation, code);
      EXPECT_EQ(second[0].domain, 0);
      EXPECT_EQ(second[0].orientation, code);
    }
  }
}

// The error a leaf record claims is what the decoder's own iteration makes of
// the domain it names: one iteration of a single-record picture.
TEST(LeafSearch, RecordErrorsAreTheDecodersErrors) {
  TestPicture picture = natural_picture(64, 64, 12);
  const GrayPlane plane = plane_of(picture);
  const StreamHeader header = header_of(64, 64, 2, 4, 2);
  const std::vector<DomainGrid> grids = derive_domain_grid(header);
  for (const DomainGrid& grid : grids) {
    DomainTable table;
    build_domain_table(plane, grid, table);
    OrientedRange range;
    for (const auto& [row, column] : {std::pair{0, 0}, std::pair{grid.range_size, 3 * grid.range_size},
                                      std::pair{64 - grid.range_size, 64 - grid.range_size}}) {
      SCOPED_TRACE("depth " + std::to_string(grid.depth) + " range at " + std::to_string(row) +
                   ", " + std::to_string(column));
      range.load(plane, row, column, grid.range_size);
      LeafRecord chosen, rounded;
      LeafSearchOptions choosing;
      choosing.choose_codes = true;
      ASSERT_TRUE(best_mapped_record(range, table, choosing, chosen));
      // Rounding the fit of the same domain can only leave more error.
      ASSERT_TRUE(fit_mapped_record(range, table, chosen.domain_index, chosen.orientation,
                                    LeafSearchOptions{}, rounded));
      EXPECT_LE(chosen.error, rounded.error);
      const LeafRecord flat = best_flat_record(range);
      for (const LeafRecord& record : {chosen, rounded, flat}) {
        TransformRecord transform;
        transform.row = row;
        transform.column = column;
        transform.row_end = row + grid.range_size;
        transform.column_end = column + grid.range_size;
        const int position = record.domain_index;
        transform.domain_row = (position % grid.row_count) * grid.row_step;
        transform.domain_column = (position / grid.row_count) * grid.column_step;
        transform.orientation = record.orientation;
        transform.scale = decode_scale(record.scale_code);
        transform.offset = decode_offset(record.offset_code, transform.scale);
        GrayPlane next(64, 64, 0);
        apply_transforms({transform}, plane, next);
        double squared = 0.0;
        for (int y = row; y < transform.row_end; ++y) {
          for (int x = column; x < transform.column_end; ++x) {
            const double d = static_cast<double>(next.at(x, y)) - plane.at(x, y);
            squared += d * d;
          }
        }
        EXPECT_EQ(record.error, squared);
      }
    }
  }
}

}  // namespace
}  // namespace qln::test
