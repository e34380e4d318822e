// Format 2 through the public API: round trips at many sizes, targets, damaged streams, the
// settings each format refuses, headers and zoom.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quilloran/quilloran.h"

namespace {

// Smooth shading, a bright disc with a sharp edge, and a fine texture: something of every
// kind of content a photograph has, the same on every run.
struct Synthetic {
  int width;
  int height;
  std::vector<std::uint8_t> pixels;

  // The size is cast before the multiplication so that it is done in size_t. Rows are stored top
  // to bottom with no padding, so pixel (x, y) sits at y * w + x and the row distance equals the
  // width.
  Synthetic(int w, int h) : width(w), height(h), pixels(static_cast<std::size_t>(w) * h) {
    // The seed mixes in the size, so pictures of different sizes get different textures while one
    // size repeats exactly: 1 x 1 starts from 12345 + 31 + 1 = 12377.
    unsigned state = 12345u + static_cast<unsigned>(w * 31 + h);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        // One step per pixel in row order, so swapping the loops would change the picture.
        // Unsigned arithmetic wraps by definition, which this generator relies on.
        state = state * 1103515245u + 12345u;
        double v = 90 + 0.25 * x + 0.15 * y + 40 * std::sin(x * 0.07) * std::cos(y * 0.05);
        const double dx = x - 0.6 * w, dy = y - 0.4 * h;
        // The disc is centred at 60 % of the width and 40 % of the height, with radius 0.3 *
        // sqrt(w * h). For 64 x 64 the limit is 368.64, a radius of 19.2 pixels.
        if (dx * dx + dy * dy < 0.09 * w * h) v += 60;
        // The remainder 0 to 8 becomes a texture of -4 to 4. The cast to int has to come before
        // the subtraction, since 0 - 4 in unsigned would wrap to a huge value. The shift takes
        // higher bits because the low bits of such a generator repeat quickly.
        v += static_cast<int>((state >> 16) % 9) - 4;
        // Clamping comes before the narrowing cast because the sum can pass 255: near the far
        // corner of 300 x 200 the gradient alone reaches about 194, and the wave, disc and texture
        // can add 104 more.
        pixels[static_cast<std::size_t>(y) * w + x] =
            static_cast<std::uint8_t>(std::lround(std::fmin(255.0, std::fmax(0.0, v))));
      }
    }
  }
  // The view points into the pixels vector and owns nothing, so the Synthetic has to outlive each
  // view taken from it.
  quilloran::GreyView view() const { return {pixels.data(), width, height, width}; }
};

// Identical pictures give infinity, which callers have to allow for. The check is an EXPECT
// because the ASSERT macros return void and cannot stand in a function that returns a value, so a
// failed comparison still returns a number.
double psnr_between(const quilloran::GreyView& a, const quilloran::GreyView& b) {
  const quilloran::CompareResult compared = quilloran::compare(a, b);
  EXPECT_TRUE(compared.ok()) << compared.error.message;
  return compared.comparison.psnr;
}

// Changes the format and the effort and leaves the rest at its defaults. The refusal test depends
// on this: each of its cases adds its own change to otherwise acceptable settings.
quilloran::EncoderSettings format2(int effort = 1) {
  quilloran::EncoderSettings settings;
  settings.format = quilloran::kFormat2;
  settings.effort = effort;
  return settings;
}

// A failed encode is recorded but does not stop the caller, which then goes on with whatever data
// came back. Tests that index into the bytes check the size first.
std::vector<std::uint8_t> encoded2(const Synthetic& picture, int effort = 1) {
  const quilloran::EncodeResult encoded = quilloran::encode(picture.view(), format2(effort));
  EXPECT_TRUE(encoded.ok()) << encoded.error.message;
  return encoded.data;
}

TEST(Format2Api, RoundTripAtEverySizeDecodesWhatTheTargetPromised) {
  const struct {
    int width;
    int height;
  } sizes[] = {{1, 1}, {31, 17}, {33, 65}, {64, 64}, {300, 200}};
  // The sizes take in a single pixel, sides just below and just above powers of two (31, 17, 33,
  // 65), exact powers, and a larger picture whose sides are neither.
  for (const auto& size : sizes) {
    SCOPED_TRACE(std::to_string(size.width) + " x " + std::to_string(size.height));
    const Synthetic picture(size.width, size.height);
    quilloran::QualitySettings quality;
    quality.format = quilloran::kFormat2;
    quality.effort = 2;
    quality.target_psnr = 30.0;
    const quilloran::QualityResult best = quilloran::encode_quality(picture.view(), quality);
    ASSERT_TRUE(best.ok()) << best.error.message;

    const quilloran::HeaderResult read = quilloran::read_header(best.data.data(), best.data.size());
    ASSERT_TRUE(read.ok()) << read.error.message;
    EXPECT_EQ(read.header.format, 2);
    EXPECT_EQ(read.header.width, size.width);
    EXPECT_EQ(read.header.height, size.height);
    // The header parsed back from the bytes has to agree with the one the encoder handed out
    // beside them, so a caller may use either.
    EXPECT_EQ(read.header.mean_step, best.header.mean_step);
    EXPECT_EQ(read.header.filter, best.header.filter);
    // min_depth is a format 1 setting, so a format 2 header reports it as 0.
    EXPECT_EQ(read.header.min_depth, 0);

    const quilloran::DecodeResult decoded = quilloran::decode(best.data.data(), best.data.size());
    ASSERT_TRUE(decoded.ok()) << decoded.error.message;
    EXPECT_EQ(decoded.picture.width, size.width);
    EXPECT_EQ(decoded.picture.height, size.height);
    // Measured afresh from the decoded pixels, so the figure the encoder reported is checked
    // against what a reader of the file really gets.
    const double psnr = psnr_between(picture.view(), decoded.picture.view());
    EXPECT_GE(psnr, 30.0);
    // A lossless result has infinite PSNR, and infinity minus infinity is NaN, so a tolerance
    // cannot compare the two. That case is checked by asking for infinity on both sides.
    if (std::isfinite(best.psnr)) {
      EXPECT_NEAR(psnr, best.psnr, 1e-9);
    } else {
      EXPECT_TRUE(std::isinf(psnr));
    }

    // Into a caller's larger picture: the shared corner written, the rest kept.
    const int wide = size.width + 3;
    // The target is 3 columns and 2 rows larger and filled with 7, so stray writes show up. For 31
    // x 17 it has rows of 34 and 19 of them, and mixing up the two row distances would shift each
    // row after the first.
    std::vector<std::uint8_t> target(static_cast<std::size_t>(wide) * (size.height + 2), 7);
    const quilloran::Error into =
        quilloran::decode_into(best.data.data(), best.data.size(),
                               quilloran::GreyTarget{target.data(), wide, size.height + 2, wide});
    ASSERT_EQ(into.status, quilloran::Status::kOk) << into.message;
    for (int y = 0; y < size.height + 2; ++y) {
      for (int x = 0; x < wide; ++x) {
        // The decoded picture is indexed with its own width and the target with the wider row,
        // since the two differ by 3 bytes per row.
        const std::uint8_t expected =
            x < size.width && y < size.height
                ? decoded.picture.pixels[static_cast<std::size_t>(y) * size.width + x]
                : 7;
        ASSERT_EQ(target[static_cast<std::size_t>(y) * wide + x], expected) << x << ", " << y;
      }
    }
  }
}

TEST(Format2Api, EncodeAtTheDefaultMultiplierIsSmallerThanFormat1AndDecodesWell) {
  const Synthetic picture(128, 96);
  const std::vector<std::uint8_t> data = encoded2(picture, 5);
  // Encoded with the default settings, this is the format 1 size that the format 2 bytes have to
  // beat.
  const quilloran::EncodeResult first = quilloran::encode(picture.view());
  ASSERT_TRUE(first.ok()) << first.error.message;
  const quilloran::DecodeResult decoded = quilloran::decode(data.data(), data.size());
  ASSERT_TRUE(decoded.ok()) << decoded.error.message;
  EXPECT_GT(psnr_between(picture.view(), decoded.picture.view()), 28.0);
  EXPECT_LT(data.size(), first.data.size());
  // The bytes depend on the settings alone, never on the threads.
  quilloran::EncoderSettings one_thread = format2(5);
  // The first encode left the thread count at its default. Comparing whole byte vectors also
  // catches a failed encode here, since a refused one returns no data.
  one_thread.threads = 1;
  EXPECT_EQ(quilloran::encode(picture.view(), one_thread).data, data);
}

TEST(Format2Api, ObserverSeesTheLinesAndTheProgressOfBothDirections) {
  const Synthetic picture(40, 24);
  std::string lines;
  std::vector<double> shares;
  quilloran::Observer observer;
  // Text may arrive in pieces, so it is appended and judged as a whole. Both callbacks capture by
  // reference, which is why clearing the two containers below is enough to reuse the same observer
  // for decoding.
  observer.lines = [&](const char* text) { lines += text; };
  observer.progress = [&](double share) { shares.push_back(share); };
  const quilloran::EncodeResult encoded = quilloran::encode(picture.view(), format2(), observer);
  ASSERT_TRUE(encoded.ok()) << encoded.error.message;
  EXPECT_EQ(lines, "\nEncoding Image.....Done.");
  ASSERT_FALSE(shares.empty());
  EXPECT_EQ(shares.back(), 1.0);

  lines.clear();
  shares.clear();
  // The braces give scale 1 and 3 iterations. Progress is then expected once per iteration, as
  // 1/3, 2/3 and 1.
  const quilloran::DecodeResult decoded =
      quilloran::decode(encoded.data.data(), encoded.data.size(), {1, 3}, observer);
  ASSERT_TRUE(decoded.ok()) << decoded.error.message;
  const quilloran::Header header =
      quilloran::read_header(encoded.data.data(), encoded.data.size()).header;
  // Searching backwards from position 0 can match only at the very start, so this is a test for a
  // prefix.
  EXPECT_EQ(lines.rfind("\nReading transformations.....Done.\n", 0), 0u) << lines;
  EXPECT_NE(lines.find(" transformations applied.\n", 0), std::string::npos) << lines;
  // Both sides are booleans: the postprocessing line has to appear when the header carries a
  // filter and be absent when it does not.
  EXPECT_EQ(lines.find("Postprocessing") != std::string::npos, header.filter > 0) << lines;
  // 960 is 40 * 24, the full pixel count at scale 1.
  EXPECT_NE(lines.find("\n960 pixels written to output file.\n"), std::string::npos) << lines;
  EXPECT_EQ(shares, (std::vector<double>{1.0 / 3, 2.0 / 3, 1.0}));
}

TEST(Format2Api, TargetsAreMetOrRefusedWithTheNearestResult) {
  const Synthetic picture(96, 64);
  quilloran::QualitySettings by_size;
  by_size.format = quilloran::kFormat2;
  by_size.effort = 1;
  by_size.target_size = 700;
  std::string lines;
  quilloran::Observer observer;
  observer.lines = [&](const char* text) { lines += text; };
  const quilloran::QualityResult sized =
      quilloran::encode_quality(picture.view(), by_size, observer);
  ASSERT_TRUE(sized.ok()) << sized.error.message;
  EXPECT_LE(sized.data.size(), 700u);
  EXPECT_GT(sized.data.size(), 500u);  // the budget is used, not left idle
  EXPECT_EQ(sized.header.format, 2);
  char expected[200];
  // The summary is rebuilt from the returned header, size and PSNR, so the sentence cannot drift
  // from the result it describes. Rewording it in the library means changing it here too.
  std::snprintf(expected, sizeof expected,
                "Settings chosen: format 2, effort 1, mean step %d, blocks %d to %d, filter %d; "
                "%zu bytes, PSNR %.2f dB.",
                sized.header.mean_step, sized.header.smallest_block, sized.header.largest_block,
                sized.header.filter, sized.data.size(), sized.psnr);
  EXPECT_EQ(sized.chosen, expected);
  // The whole output is the one summary line, so the encodes tried during the search must not pass
  // their own "Encoding Image" text to the observer.
  EXPECT_EQ(lines, "\n" + sized.chosen);
  const quilloran::DecodeResult decoded = quilloran::decode(sized.data.data(), sized.data.size());
  ASSERT_TRUE(decoded.ok());
  EXPECT_NEAR(psnr_between(picture.view(), decoded.picture.view()), sized.psnr, 1e-9);

  // A ratio is the size it allows.
  quilloran::QualitySettings by_ratio = by_size;
  // The copied size target is cleared so that the ratio alone decides; the PSNR case below does
  // the same.
  by_ratio.target_size.reset();
  // The picture has 96 * 64 = 6144 one-byte pixels, so the ratio is about 8.78 and allows 700
  // bytes again. The 96.0 keeps the division in floating point; with integers the ratio would be 8
  // and the allowance 768.
  by_ratio.target_ratio = 96.0 * 64 / 700;
  EXPECT_EQ(quilloran::encode_quality(picture.view(), by_ratio).data, sized.data);

  quilloran::QualitySettings by_psnr = by_size;
  by_psnr.target_size.reset();
  by_psnr.target_psnr = 30.0;
  const quilloran::QualityResult reached = quilloran::encode_quality(picture.view(), by_psnr);
  ASSERT_TRUE(reached.ok()) << reached.error.message;
  EXPECT_GE(reached.psnr, 30.0);
  EXPECT_LT(reached.psnr, 34.0);  // the smallest file that reaches it, not a far better one

  const struct {
    std::optional<long long> size;
    std::optional<double> psnr;
    const char* message_start;
  } unmet[] = {
      {30, std::nullopt, "No setting fits the picture in 30 bytes: the smallest file is "},
      {std::nullopt, 99.0, "No setting reaches 99.00 dB: the best this encoder can do is "},
  };
  // Both targets are overwritten in each pass, one of them with nullopt, so the 700 bytes copied
  // from by_size do not linger beside the PSNR target.
  for (const auto& target : unmet) {
    quilloran::QualitySettings settings = by_size;
    settings.target_size = target.size;
    settings.target_psnr = target.psnr;
    const quilloran::QualityResult refused = quilloran::encode_quality(picture.view(), settings);
    EXPECT_EQ(refused.error.status, quilloran::Status::kTargetNotMet);
    // Only the start is compared, because the message goes on with figures that depend on the
    // encoder. Although it describes the nearest result, no data is handed out.
    EXPECT_EQ(refused.error.message.rfind(target.message_start, 0), 0u) << refused.error.message;
    EXPECT_TRUE(refused.data.empty());
  }
}

TEST(Format2Api, DamagedStreamsAreRefusedWithTheirReasons) {
  const Synthetic picture(48, 40);
  const std::vector<std::uint8_t> good = encoded2(picture);
  // Guards the edits below, which index byte 30 and cut 5 bytes off the end.
  ASSERT_GT(good.size(), 40u);
  std::vector<std::uint8_t> flipped = good;
  // Byte 30 lies past the 22-byte header, so the header still reads well and the checksum has to
  // catch the change.
  flipped[30] ^= 0x10;
  std::vector<std::uint8_t> version = good;
  // The version byte follows the 8-byte signature.
  version[8] = 3;
  std::vector<std::uint8_t> longer = good;
  longer.push_back(0);
  const std::vector<std::uint8_t> cut(good.begin(), good.end() - 5);
  const std::vector<std::uint8_t> signature_only(good.begin(), good.begin() + 8);
  std::vector<std::uint8_t> wide = good;
  // Byte 9 is the high byte of the width. Width 48 is 0x0030, so this makes it 0x1030 = 4144, the
  // number in the expected message.
  wide[9] = 0x10;  // width 4096 and more

  const std::string kNotValid = "not a valid compressed picture: ";
  const struct {
    const char* name;
    // A reference, so the table copies no bytes; the vectors above have to stay alive and
    // unchanged while the cases run.
    const std::vector<std::uint8_t>& bytes;
    std::string reason;
    bool header_refused;  // read_header refuses it as well
  } cases[] = {
      {"a payload byte flipped", flipped, "its checksum does not match (the file is damaged)",
       false},
      {"cut short", cut, "the file is shorter than its header says (it may have been cut off)",
       false},
      {"a byte too many", longer, "the file has bytes after its end", false},
      {"version 3", version, "its format version 3 is not one this decoder reads", true},
      {"the signature alone", signature_only, "it ends inside its header after 8 bytes", true},
      {"too wide", wide, "the picture size 4144 x 40 is outside 1 to 4095 pixels each way", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const quilloran::DecodeResult decoded = quilloran::decode(c.bytes.data(), c.bytes.size());
    EXPECT_EQ(decoded.error.status, quilloran::Status::kInvalidStream);
    // Exact messages also fix which check speaks first: a wrong version, an impossible size or a
    // wrong length is reported as itself and not as a checksum mismatch.
    EXPECT_EQ(decoded.error.message, kNotValid + c.reason);
    EXPECT_TRUE(decoded.picture.pixels.empty());

    // The buffer fits the picture exactly and is filled with 9. A refused stream must leave every
    // byte as it was, so nothing may be written before the stream has been accepted.
    std::vector<std::uint8_t> target(48 * 40, 9);
    const quilloran::Error into =
        quilloran::decode_into(c.bytes.data(), c.bytes.size(), {target.data(), 48, 40, 48});
    EXPECT_EQ(into.message, kNotValid + c.reason);
    EXPECT_EQ(target, std::vector<std::uint8_t>(48 * 40, 9));

    const quilloran::HeaderResult header = quilloran::read_header(c.bytes.data(), c.bytes.size());
    if (c.header_refused) {
      EXPECT_EQ(header.error.status, quilloran::Status::kInvalidStream);
      EXPECT_EQ(header.error.message, kNotValid + c.reason);
    } else {
      // read_header judges the header alone, so it accepts streams whose payload is damaged, cut
      // short or followed by extra bytes.
      EXPECT_TRUE(header.ok()) << header.error.message;
    }
  }
}

TEST(Format2Api, SettingsOfTheOtherFormatAreRefusedNamingThem) {
  const Synthetic picture(40, 40);
  const struct {
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture anything.
    void (*change)(quilloran::EncoderSettings&);
    const char* setting;
    const char* message;
  } cases[] = {
      {"format 3", [](quilloran::EncoderSettings& s) { s.format = 3; }, "format",
       "format may be 1 or 2"},
      {"format 0", [](quilloran::EncoderSettings& s) { s.format = 0; }, "format",
       "format may be 1 or 2"},
      {"effort 0", [](quilloran::EncoderSettings& s) { s.effort = 0; }, "effort",
       "effort may be 1 to 9"},
      {"effort 10", [](quilloran::EncoderSettings& s) { s.effort = 10; }, "effort",
       "effort may be 1 to 9"},
      {"effort with format 1",
       [](quilloran::EncoderSettings& s) {
         // The settings start as format 2, so the format has to change as well. Effort 3 is within
         // 1 to 9, which leaves the format as the reason for the refusal.
         s.format = 1;
         s.effort = 3;
       },
       "effort", "effort applies to format 2 only"},
      {"max_depth", [](quilloran::EncoderSettings& s) { s.max_depth = 8; }, "max_depth",
       "max_depth applies to format 1 only"},
      {"min_depth", [](quilloran::EncoderSettings& s) { s.min_depth = 3; }, "min_depth",
       "min_depth applies to format 1 only"},
      {"tolerance", [](quilloran::EncoderSettings& s) { s.tolerance = NAN; }, "tolerance",
       "tolerance applies to format 1 only"},
      {"domain_type", [](quilloran::EncoderSettings& s) { s.domain_type = 2; }, "domain_type",
       "domain_type applies to format 1 only"},
      {"fullclass_search", [](quilloran::EncoderSettings& s) { s.fullclass_search = true; },
       "fullclass_search", "fullclass_search applies to format 1 only"},
      {"threads", [](quilloran::EncoderSettings& s) { s.threads = -1; }, "threads",
       "threads may be 0 to 1024"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    quilloran::EncoderSettings settings = format2();
    c.change(settings);
    const quilloran::EncodeResult encoded = quilloran::encode(picture.view(), settings);
    EXPECT_EQ(encoded.error.status, quilloran::Status::kInvalidSetting);
    EXPECT_EQ(encoded.error.setting, c.setting);
    EXPECT_EQ(encoded.error.message, c.message);
    EXPECT_TRUE(encoded.data.empty());
    // Checking settings without encoding has to give the same verdict as encode: status, message
    // and the setting named.
    const quilloran::SettingsCheckResult check =
        quilloran::check_encoder_settings(settings, picture.width, picture.height);
    EXPECT_EQ(check.error.status, encoded.error.status);
    EXPECT_EQ(check.error.message, encoded.error.message);
    EXPECT_EQ(check.error.setting, encoded.error.setting);
  }

  // The quality mode takes the format and the effort and checks them alike.
  quilloran::QualitySettings quality;
  // A valid target, so the refusals below come from the effort and then from the format. The
  // effort goes back into range before the format is spoilt, leaving one fault at a time.
  quality.target_size = 500;
  quality.format = 2;
  quality.effort = 12;
  EXPECT_EQ(quilloran::encode_quality(picture.view(), quality).error.message,
            "effort may be 1 to 9");
  quality.format = 5;
  quality.effort = 5;
  EXPECT_EQ(quilloran::encode_quality(picture.view(), quality).error.setting, "format");

  // Format 2 takes any side from 1 to the format's limit, whatever format 1 would need.
  for (const auto& size : {std::pair{1, 1}, std::pair{4095, 3}, std::pair{2, 4095}}) {
    // Sides are judged one by one, so 4095 x 3 passes although it is very narrow.
    EXPECT_TRUE(quilloran::check_encoder_settings(format2(), size.first, size.second).ok());
  }
  // One pixel past the limit is a fault of the picture and not of a setting, hence a status of its
  // own.
  const quilloran::SettingsCheckResult large =
      quilloran::check_encoder_settings(format2(), 4096, 10);
  EXPECT_EQ(large.error.status, quilloran::Status::kPictureSize);
  EXPECT_EQ(large.error.message, "the picture is 4096 x 10 pixels; each side may be at most 4095");
}

TEST(Format2Api, ZoomIterationsAndHeaderFollowTheOptions) {
  const Synthetic picture(37, 21);
  const std::vector<std::uint8_t> data = encoded2(picture);
  const quilloran::DecodeResult plain = quilloran::decode(data.data(), data.size());
  ASSERT_TRUE(plain.ok()) << plain.error.message;
  // The braces give scale 2 and 10 iterations.
  const quilloran::DecodeResult twice = quilloran::decode(data.data(), data.size(), {2, 10});
  ASSERT_TRUE(twice.ok()) << twice.error.message;
  EXPECT_EQ(twice.picture.width, 74);
  EXPECT_EQ(twice.picture.height, 42);
  // The zoomed picture, shrunk by 2 x 2 means, is near the plain decode.
  std::vector<std::uint8_t> shrunk(37 * 21);
  for (int y = 0; y < 21; ++y) {
    for (int x = 0; x < 37; ++x) {
      // Reads one of the four zoomed pixels that cover plain pixel (x, y). The zoomed rows are 74
      // wide, so (1, 1) of pixel (0, 0) is at 75.
      const auto at = [&](int dx, int dy) {
        return twice.picture.pixels[static_cast<std::size_t>(2 * y + dy) * 74 + 2 * x + dx];
      };
      // Bytes are summed as int, so four of them cannot overflow, and adding 2 rounds to nearest:
      // a sum of 10 gives 12 / 4 = 3.
      shrunk[static_cast<std::size_t>(y) * 37 + x] =
          static_cast<std::uint8_t>((at(0, 0) + at(1, 0) + at(0, 1) + at(1, 1) + 2) / 4);
    }
  }
  EXPECT_GT(psnr_between(plain.picture.view(), {shrunk.data(), 37, 21, 37}), 30.0);
  // 37 * 8 = 296, the largest scale accepted.
  EXPECT_EQ(quilloran::decode(data.data(), data.size(), {8, 10}).picture.width, 296);

  // One iteration from grey is far from ten.
  const quilloran::DecodeResult once = quilloran::decode(data.data(), data.size(), {1, 1});
  ASSERT_TRUE(once.ok());
  EXPECT_NE(once.picture.pixels, plain.picture.pixels);
  const quilloran::DecodeResult refused = quilloran::decode(data.data(), data.size(), {3, 10});
  EXPECT_EQ(refused.error.message, "scale may be 1, 2, 4 or 8");

  const quilloran::HeaderResult read = quilloran::read_header(data.data(), data.size());
  ASSERT_TRUE(read.ok());
  const quilloran::Header& header = read.header;
  EXPECT_EQ(header.format, 2);
  // The fields as the header's bytes hold them.
  EXPECT_EQ(header.largest_block, 1 << (data[13] >> 4));
  EXPECT_EQ(header.smallest_block, 1 << (data[13] & 15));
  EXPECT_EQ(header.mean_step, data[14]);
  EXPECT_EQ(header.scale_bits, data[15]);
  EXPECT_EQ(header.filter, data[16]);
  // These fields belong to format 1 and stay 0 for a format 2 stream.
  EXPECT_EQ(header.max_depth + header.domain_step + header.step_type + header.domain_type, 0);
  // The first 22 bytes hold the whole header.
  const quilloran::HeaderResult first22 = quilloran::read_header(data.data(), 22);
  // A caller can therefore read just 22 bytes of a file to learn its size and settings, although
  // read_header sees none of the payload.
  ASSERT_TRUE(first22.ok()) << first22.error.message;
  EXPECT_EQ(first22.header.filter, header.filter);

  // The header carries the format, so the refusal needs no stream data. It counts as an invalid
  // argument, not as an invalid stream, since the header itself is valid.
  const quilloran::GridsResult grids = quilloran::domain_grids(header);
  EXPECT_EQ(grids.error.status, quilloran::Status::kInvalidArgument);
  EXPECT_EQ(grids.error.message, "format-2 streams have no domain grids");
  EXPECT_TRUE(grids.grids.empty());
}

}  // namespace
