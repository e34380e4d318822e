// The fast decoding path against the reference walk: the integer grey-level
// map, single iterations on arbitrary records, and whole decodes of encoded
// pictures of many sizes, contents and headers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "decoder/decode_iterations.h"
#include "decoder/decompress_image.h"
#include "decoder/fast_iterations.h"
#include "decoder/transform_reader.h"
#include "decoder_test_support.h"
#include "encoder/encode_stream.h"
#include "kernels/simd.h"
#include "library/reasons.h"
#include "stream/bit_reader.h"

namespace qln {
namespace {

using test::make_header;
using test::StreamBuilder;
using test::TestPicture;

// Evaluates a map held in sixteenths: scale16 is the scale times 16, and bias carries the offset
// together with the rounding half. With scale16 = 8 and bias = 8, which stand for scale 0.5 and
// offset 0, sample 3 gives 32 / 16 = 2. Floor and plain integer division differ only below zero,
// where the clamp gives 0 either way.
int integer_mapped(int sample, int scale16, int bias) {
  const int v = static_cast<int>(std::floor((sample * scale16 + bias) / 16.0));
  return v < 0 ? 0 : v > 255 ? 255 : v;
}

// Runs through all 32 x 128 code pairs with all 256 samples, about a million comparisons, so
// equality is shown for these maps by exhaustion and not by sampling.
TEST(FastDecodeMap, EveryCodedScaleAndOffsetHasAnIntegerMapEqualToTheDoubleMap) {
  for (int scale_code = 0; scale_code < 32; ++scale_code) {
    for (int offset_code = 0; offset_code < 128; ++offset_code) {
      const double scale = decode_scale(scale_code);
      const double offset = decode_offset(offset_code, scale);
      int scale16 = 0;
      int bias = 0;
      ASSERT_TRUE(TransformPlan::integer_map(scale, offset, &scale16, &bias))
          << "scale code " << scale_code << ", offset code " << offset_code;
      for (int sample = 0; sample < 256; ++sample) {
        ASSERT_EQ(integer_mapped(sample, scale16, bias), map_sample(sample, scale, offset))
            << "scale code " << scale_code << ", offset code " << offset_code << ", sample "
            << sample;
      }
    }
  }
}

struct MapCase {
  const char* name;
  double scale, offset;
  bool integer;  // whether an exact integer map is expected
};

TEST(FastDecodeMap, OnlyMapsProvablyEqualTakeTheIntegerForm) {
  // 16 * (offset + 0.5) = 16 * 7.3125 + 1e-13 lies just above an integer:
  // the two additions of the double map might land on either side of it.
  const double near_integer = 7.3125 + 1e-13 / 16.0;
  // Accepted and refused maps side by side. For offset 3.4999 and scale 0.25, 16 * 3.9999 =
  // 63.9984, and a sample adds a multiple of 4, so a bias of 63 gives the same whole result as the
  // doubles although the offset is no sixteenth.
  const std::vector<MapCase> cases = {
      {"scale 1, offset 0: every step exact", 1.0, 0.0, true},
      {"offsets of sixteenths are exact", -0.5, 100.0625, true},
      {"odd samples land exactly on integers", 0.5, 0.0, true},
      {"offset just left of a half-integer sum", 0.25, 3.4999, true},
      {"scale not a multiple of 1/16", 0.3, 10.0, false},
      {"scale beyond -1..1", 1.5, 0.0, false},
      {"offset beyond the limit", 0.5, 5000.0, false},
      {"offset sum within 1e-13 of an integer", 0.5, near_integer - 0.5, false},
      {"not a number", std::numeric_limits<double>::quiet_NaN(), 0.0, false},
      {"infinite offset", 0.5, std::numeric_limits<double>::infinity(), false},
  };
  for (const MapCase& c : cases) {
    SCOPED_TRACE(c.name);
    int scale16 = 99;
    int bias = 99;
    ASSERT_EQ(TransformPlan::integer_map(c.scale, c.offset, &scale16, &bias), c.integer);
    if (!c.integer) continue;
    for (int sample = 0; sample < 256; ++sample) {
      ASSERT_EQ(integer_mapped(sample, scale16, bias), map_sample(sample, c.scale, c.offset))
          << "sample " << sample;
    }
  }
}

// A plane of noise, fixed by its seed, with the decoder's distance between lines.
GrayPlane noise_plane(int width, int height, unsigned seed) {
  GrayPlane plane(width, height, 0, GrayPlane::spread_stride(height));
  std::mt19937 random(seed);
  for (int x = 0; x < width; ++x)
    for (int y = 0; y < height; ++y) plane.at(x, y) = static_cast<std::uint8_t>(random());
  return plane;
}

// The kernels the fast iterations may be held to.
struct KernelChoice {
  const char* name;
  RangeKernels kernels;
  // When set, expect_same_iterations holds a PortableKernelsOnly while the plan is built and
  // applied, whatever the kernels field says.
  bool portable;  // SIMD off altogether
};

constexpr KernelChoice kKernelChoices[] = {
    {"widest kernels (AVX2 where the processor has it)", RangeKernels::kWidest, false},
    {"SSE2 kernels", RangeKernels::kSse2, false},
    {"portable kernels", RangeKernels::kWidest, true},
};

// Applies the records a few times both ways from the same planes and
// reports the first pixel where they part; the fast way on `workers`
// threads, once with each choice of kernels.
void expect_same_iterations(const std::vector<TransformRecord>& records, int width, int height,
                            unsigned seed, int workers = 1) {
  for (const KernelChoice& choice : kKernelChoices) {
    SCOPED_TRACE(choice.name);
    // The optional gives the guard the lifetime of this loop pass: it is created before the plan
    // and destroyed at the end of the pass, and stays empty for the two SIMD choices.
    std::optional<PortableKernelsOnly> portable;
    if (choice.portable) portable.emplace();
    const RangeKernels kernels = choice.kernels;
    GrayPlane reference_current = noise_plane(width, height, seed);
    // The target planes start with noise too, as records need not cover the picture. A pixel
    // outside the ranges must then come out alike on both sides, which would show a kernel writing
    // past its range.
    GrayPlane reference_next = noise_plane(width, height, seed + 1);
    GrayPlane fast_current = reference_current;
    GrayPlane fast_next = reference_next;
    TransformPlan plan(records, workers, kernels);
    for (int round = 0; round < 3; ++round) {
      // Compares the return values as well as the planes. The two calls share no plane, so it does
      // not matter which runs first.
      ASSERT_EQ(plan.apply(fast_current, fast_next),
                apply_transforms(records, reference_current, reference_next));
      for (int x = 0; x < width; ++x) {
        for (int y = 0; y < height; ++y) {
          ASSERT_EQ(fast_next.at(x, y), reference_next.at(x, y))
              << "round " << round << ", row " << y << ", column " << x;
        }
      }
      // The result becomes the next input, so later rounds read mapped pixels and not the starting
      // noise alone, and the former input becomes the next target.
      fast_current.swap(fast_next);
      reference_current.swap(reference_next);
    }
  }
}

TEST(FastDecodeIterations, RangesOfEverySideOrientationAndMapMatchTheReference) {
  // Records placed at random, overlapping or not (both walks write them in
  // the same order), with sides that are no power of two, codes' maps and
  // maps of arbitrary doubles.
  constexpr int kWidth = 150;
  // The largest side, 64, has a domain of 128 x 128, which must fit: a height of 131 leaves domain
  // rows 0 to 3, and a width of 150 leaves columns 0 to 22.
  constexpr int kHeight = 131;
  std::mt19937 random(3);
  const auto pick = [&](int count) { return static_cast<int>(random() % static_cast<unsigned>(count)); };
  std::vector<TransformRecord> records;
  for (int side : {1, 2, 3, 4, 5, 7, 8, 9, 12, 15, 16, 17, 24, 31, 32, 40, 48, 64}) {
    for (int orientation = 0; orientation < 8; ++orientation) {
      TransformRecord record;
      // The + 1 lets a range touch the far edge: for side 64, rows run from 0 to 67, and 67 + 64
      // is the full height of 131.
      record.row = pick(kHeight - side + 1);
      record.column = pick(kWidth - side + 1);
      record.row_end = record.row + side;
      record.column_end = record.column + side;
      record.domain_row = pick(kHeight - 2 * side + 1);
      record.domain_column = pick(kWidth - 2 * side + 1);
      record.orientation = orientation;
      // About a third of the records take arbitrary doubles, with scales also beyond -1..1, where
      // integer_map gives no integer form; the rest use decoded codes, which have one. A single
      // plan thus holds both kinds.
      if (pick(3) == 0) {
        record.scale = std::uniform_real_distribution<double>(-1.2, 1.2)(random);
        record.offset = std::uniform_real_distribution<double>(-300.0, 600.0)(random);
      } else {
        record.scale = decode_scale(pick(32));
        record.offset = decode_offset(pick(128), record.scale);
      }
      records.push_back(record);
    }
  }
  // Leaves workers at 1: these ranges may overlap, so the result depends on records being written
  // in order.
  expect_same_iterations(records, kWidth, kHeight, 11);
}

TEST(FastDecodeIterations, RecordsReadFromRandomStreamsMatchTheReference) {
  const std::vector<StreamHeader> headers = {
      make_header(64, 64),           make_header(96, 32, 1, 5),
      make_header(40, 36, 1, 2),     make_header(33, 33, 1, 1),
      make_header(3, 5, 1, 2),       make_header(64, 96, 1, 4, 2, 1, 1),
      make_header(50, 70, 2, 5, 3, 0, 2), make_header(256, 200, 1, 7, 2, 0, 0),
  };
  unsigned seed = 1;
  for (const StreamHeader& header : headers) {
    SCOPED_TRACE(testing::Message() << header.height << " x " << header.width);
    ASSERT_TRUE(check_stream_header(header).ok());
    const std::vector<DomainGrid> grids = derive_domain_grid(header);
    std::mt19937 random(++seed);
    auto split = [&](int, int, int side, int) { return side > 1 && (random() & 1u) != 0; };
    auto leaf = [&](StreamBuilder& builder, int, int, int, int depth) {
      // Tested before the grid is looked up, because a square deeper than max_depth gets no domain
      // to choose from.
      if (depth > header.max_depth || random() % 6 == 0) {
        builder.flat(static_cast<int>(random() % 128));
        return;
      }
      const DomainGrid& grid = grids[static_cast<std::size_t>(depth - header.min_depth)];
      int scale_code = static_cast<int>(random() % 32);
      // 16 marks a flat record, which carries no orientation or index, so a block written with it
      // would put the reader out of step. Moving on to 17 stays within the five bits.
      if (scale_code == test::kFlatScale) ++scale_code;
      // The language does not fix the order in which these arguments are evaluated, so one seed
      // can give other streams with another compiler. The test compares two decoders on the same
      // records and does not rely on particular values.
      builder.block(scale_code, static_cast<int>(random() % 128),
                    static_cast<int>(random() % 8),
                    random() % static_cast<unsigned>(grid.row_count * grid.column_count),
                    grid.index_bits);
    };
    const std::vector<std::uint8_t> bytes = test::write_stream(header, split, leaf);
    BitReader reader(bytes.data(), bytes.size());
    reader.start_reading();
    // Moves the reader past the header; the result is not needed, as the test wrote the header
    // itself.
    read_stream_header(reader);
    std::vector<TransformRecord> records;
    const Status read = read_transforms(reader, header, grids, records);
    ASSERT_TRUE(read.ok()) << stream_fault_text(read.fault);
    // A stream's ranges never overlap, so they may be shared out among
    // threads: fewer than the records, and more (some threads then idle).
    for (int workers : {1, 3, 64}) {
      SCOPED_TRACE(testing::Message() << workers << " workers");
      expect_same_iterations(records, header.width, header.height, seed, workers);
    }
  }
}

// Pictures to encode, row by row.
std::vector<std::uint8_t> picture_pixels(const std::string& kind, int width, int height,
                                         unsigned seed) {
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height);
  std::mt19937 random(seed);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      int v = 0;
      // Kinds other than the three named here, such as "natural", take the last branch.
      if (kind == "flat") {
        v = 93;
      } else if (kind == "noise") {
        v = static_cast<int>(random() % 256);
      } else if (kind == "two levels") {
        // A fine pattern of black and white: at (0, 0) the remainder is 0, giving 0, and at (1, 1)
        // it is 4, giving 255.
        v = (x * x + 3 * y * y) % 7 < 3 ? 0 : 255;
      } else {  // shaded, with a soft blob, an edge and mild noise
        // The shading rises by less than 90 across and less than 40 down, and the noise adds -4 to
        // 4.
        v = 70 + 90 * x / width + 40 * y / height + static_cast<int>(random() % 9) - 4;
        const double dx = x - width * 0.4;
        const double dy = y - height * 0.6;
        // The blob peaks at 60, at 40 % of the width and 60 % of the height, and its radius grows
        // with the square root of the width.
        v += static_cast<int>(60.0 * std::exp(-(dx * dx + dy * dy) / (width * 3.0)));
        // A slanting edge: with width 64, row 0 is darkened from column 33 and row 20 from column
        // 23.
        if (2 * x + y > width) v -= 45;
      }
      pixels[static_cast<std::size_t>(y) * width + x] =
          static_cast<std::uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
    }
  }
  return pixels;
}

EncoderSettings settings_with(int min_depth, int max_depth, int domain_step, int step_type,
                              int domain_type) {
  EncoderSettings settings;
  settings.min_depth = min_depth;
  settings.max_depth = max_depth;
  settings.domain_step = domain_step;
  settings.step_type = step_type;
  settings.domain_type = domain_type;
  return settings;
}

struct EncodedCase {
  const char* kind;
  int width, height;
  EncoderSettings settings;
};

TEST(FastDecode, WholeDecodesOfEncodedPicturesMatchTheReference) {
  const EncoderSettings defaults;
  const std::vector<EncodedCase> cases = {
      {"natural", 64, 64, defaults},
      {"natural", 70, 33, defaults},
      {"natural", 130, 129, defaults},
      {"natural", 37, 100, settings_with(2, 6, 2, 1, 1)},
      {"natural", 96, 72, settings_with(3, 5, 3, 0, 2)},
      {"natural", 128, 128, settings_with(1, 6, 2, 0, 3)},
      {"natural", 200, 160, settings_with(1, 7, 2, 0, 0)},
      {"natural", 72, 256, defaults},  // lines spread apart
      // Large enough for the iterations and the copy-out to be shared among
      // threads where the test may use two processors or more.
      {"natural", 1030, 521, defaults},
      {"flat", 64, 48, defaults},
      {"noise", 80, 80, settings_with(2, 7, 1, 0, 0)},
      {"noise", 45, 61, defaults},
      {"two levels", 64, 64, settings_with(3, 6, 1, 1, 1)},
  };
  unsigned seed = 0;
  for (const EncodedCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.kind << " " << c.width << " x " << c.height << ", depths "
                                    << c.settings.min_depth << ".." << c.settings.max_depth
                                    << ", step " << c.settings.domain_step << " type "
                                    << c.settings.step_type << ", domain type "
                                    << c.settings.domain_type);
    const std::vector<std::uint8_t> source_pixels = picture_pixels(c.kind, c.width, c.height, ++seed);
    TestPicture source(c.width, c.height);
    for (int y = 0; y < c.height; ++y)
      for (int x = 0; x < c.width; ++x)
        source.at(x, y) = source_pixels[static_cast<std::size_t>(y) * c.width + x];
    std::vector<std::uint8_t> bytes;
    bool encoded = false;
    {
      // Depths beyond a small picture's squares only draw a warning.
      const test::WarningRecorder warnings;
      // The encoder's own output is captured and dropped. The capture ends inside the block,
      // before the assertion that may leave the test.
      testing::internal::CaptureStdout();
      encoded = encode_stream(source.rows(), c.settings, bytes);
      testing::internal::GetCapturedStdout();
    }
    ASSERT_TRUE(encoded);

    // The file's size, and pictures a few pixels larger and smaller, so that
    // the copy-out meets edges of every width.
    const int sizes[3][2] = {{c.width, c.height}, {c.width + 5, c.height + 3},
                             {c.width - 3, c.height - 7}};
    // For the 64 x 48 picture the targets are 64 x 48, 69 x 51 and 61 x 41.
    for (const auto& size : sizes) {
      SCOPED_TRACE(testing::Message() << "into " << size[0] << " x " << size[1]);
      TestPicture reference(size[0], size[1]);
      TestPicture fast(size[0], size[1]);
      // Both pictures get the same pattern: in the larger size some pixels lie outside the decoded
      // picture, and the comparison covers them too.
      reference.fill_pattern();
      fast.fill_pattern();
      DecodeControls reference_controls;
      // Selects the reference by name; the second decode passes no controls and so takes the
      // default method and settings.
      reference_controls.method = DecodeMethod::kReference;
      testing::internal::CaptureStdout();
      ASSERT_TRUE(decompress_buffer(reference.rows(), bytes.data(), bytes.size(),
                                    reference_controls));
      const std::string reference_lines = testing::internal::GetCapturedStdout();
      testing::internal::CaptureStdout();
      ASSERT_TRUE(decompress_buffer(fast.rows(), bytes.data(), bytes.size()));
      const std::string fast_lines = testing::internal::GetCapturedStdout();
      EXPECT_EQ(fast_lines, reference_lines);
      for (int y = 0; y < size[1]; ++y) {
        for (int x = 0; x < size[0]; ++x) {
          ASSERT_EQ(fast.at(x, y), reference.at(x, y)) << "row " << y << ", column " << x;
        }
      }
    }
  }
}

}  // namespace
}  // namespace qln
