// The public API against the codec's own entry points: bytes, pixels, texts, errors and threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "decoder/decompress_image.h"
#include "encoder/encode_stream.h"
#include "encoder/quality/quality_search.h"
#include "library/chosen_text.h"
#include "quilloran/quilloran.h"
#include "stream/warnings.h"

namespace {

// A grey picture held with `margin` spare bytes at the end of every row.
struct Picture {
  int width;
  int height;
  // Bytes from one row's start to the next, width plus margin: 97 pixels and a margin of 13 give
  // 110.
  int stride;
  std::vector<std::uint8_t> bytes;
  // Pointers into `bytes`, one per row, for the codec's row-pointer interface. They stay right
  // only while `bytes` keeps its buffer, and a copied Picture would still point into the buffer of
  // the one it was copied from, so the tests build each picture in place and hand out views.
  std::vector<std::uint8_t*> rows;

  Picture(int w, int h, int margin, unsigned seed) : width(w), height(h), stride(w + margin) {
    // The whole buffer, margins included, starts as 0xEE and the loop below overwrites just the
    // first w bytes of a row. A reader that ignores the stride would therefore take in 0xEE bytes
    // and give another stream. The cast comes before the multiplication so that the size is
    // computed in std::size_t.
    bytes.assign(static_cast<std::size_t>(stride) * h, 0xEE);
    unsigned state = seed;
    for (int y = 0; y < h; ++y) {
      rows.push_back(bytes.data() + static_cast<std::size_t>(y) * stride);
      for (int x = 0; x < w; ++x) {
        // A linear congruential step on an unsigned value, which wraps without undefined
        // behaviour, so a seed gives the same noise on each run. The noise is taken from bit 16
        // up, as the low bits of such a generator repeat after short cycles.
        state = state * 1103515245u + 12345u;
        const double shade = 120 + 70 * std::sin(x * 0.09 + seed) * std::cos(y * 0.06);
        // The waves span 50 to 190 and the noise adds -5 to 5, so the sum stays within 45 to 195
        // and the cast to a byte cannot overflow. The seed also shifts the horizontal wave, so two
        // seeds differ in more than noise.
        rows[y][x] = static_cast<std::uint8_t>(shade + static_cast<int>((state >> 16) % 11) - 5);
      }
    }
  }
  // Borrows the pixels without copying them: the Picture has to outlive the view, and so must not
  // be a temporary that ends before the call using it.
  quilloran::GreyView view() const { return {bytes.data(), width, height, stride}; }
  // The same pixels by row pointers instead of a stride, which lets a test give one picture to
  // both the public API and the codec.
  qln::PixelRows pixel_rows() const { return {width, height, rows.data()}; }
};

// The codec's own encode in memory: the stream's bytes and what it printed.
std::vector<std::uint8_t> codec_stream(const Picture& picture, const qln::EncoderSettings& settings,
                                       std::string* lines) {
  std::vector<std::uint8_t> bytes;
  // The codec prints to stdout, so the capture has to be open before the encode and be closed
  // before a caller opens its own: GoogleTest allows one stdout capture at a time.
  testing::internal::CaptureStdout();
  const bool written = qln::encode_stream(picture.pixel_rows(), settings, bytes);
  *lines = testing::internal::GetCapturedStdout();
  // EXPECT and not ASSERT, because an ASSERT macro returns without a value and does not compile in
  // a function that returns one. After a failed encode the caller still gets whatever bytes there
  // are.
  EXPECT_TRUE(written);
  return bytes;
}

// Each case is encoded twice from one picture, first by the codec with its printed lines captured,
// then by the public API with the lines taken by the observer. Bytes and lines must both agree,
// and the API call itself must leave stdout and stderr empty.
TEST(PublicApi, EncodeGivesTheCodecsStreamAndLinesForEverySetting) {
  // (width, height, row margin, settings)
  struct Case {
    int width;
    int height;
    int margin;
    quilloran::EncoderSettings settings;
  };
  // Changes the depths, step and domain type from their defaults together, so that a field lost on
  // its way from the public settings to the codec's would show as another stream.
  quilloran::EncoderSettings deep;
  deep.min_depth = 2;
  deep.max_depth = 7;
  deep.domain_step = 2;
  deep.step_type = 1;
  deep.domain_type = 1;
  // Covers the tolerance and the three search switches, again away from the defaults, together
  // with a thread count.
  quilloran::EncoderSettings searching;
  searching.tolerance = 3.5;
  searching.only_positive = true;
  searching.subclass_search = true;
  searching.fullclass_search = true;
  searching.domain_type = 2;
  searching.threads = 3;
  const Case cases[] = {
      {64, 64, 0, {}}, {97, 70, 13, {}}, {128, 80, 1, deep}, {50, 90, 7, searching},
  };
  // Raised before use, so the first picture has seed 2 and each case gets pixels of its own.
  unsigned seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height) + " + " +
                 std::to_string(c.margin));
    const Picture picture(c.width, c.height, c.margin, ++seed);
    // Copied field by field because the two settings types are separate. A setting added to the
    // public type has to be added here too, or the two encodes would differ as soon as a case sets
    // it. The thread count is not carried over: the case with 3 threads must give the bytes of the
    // codec's run without that setting.
    qln::EncoderSettings internal;
    internal.min_depth = c.settings.min_depth;
    internal.max_depth = c.settings.max_depth;
    internal.tolerance = c.settings.tolerance;
    internal.domain_step = c.settings.domain_step;
    internal.step_type = c.settings.step_type;
    internal.domain_type = c.settings.domain_type;
    internal.only_positive = c.settings.only_positive;
    internal.subclass_search = c.settings.subclass_search;
    internal.fullclass_search = c.settings.fullclass_search;
    std::string codec_lines;
    const std::vector<std::uint8_t> file = codec_stream(picture, internal, &codec_lines);

    std::string lines;
    quilloran::Observer observer;
    // Pieces are joined as they come, so the comparison is on the whole text and does not depend
    // on how it was cut into calls.
    observer.lines = [&](const char* text) { lines += text; };
    double last_fraction = 0.0;
    // Equal fractions in a row are accepted, a step back is not. That the last report is exactly
    // 1.0 is checked after the call.
    observer.progress = [&](double fraction) {
      EXPECT_GE(fraction, last_fraction);
      last_fraction = fraction;
    };
    // Opened only now, since codec_stream() has closed its own stdout capture by this point.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const quilloran::EncodeResult result = quilloran::encode(picture.view(), c.settings, observer);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(result.ok()) << result.error.message;
    EXPECT_EQ(result.data, file);
    EXPECT_EQ(last_fraction, 1.0);
    EXPECT_EQ(codec_lines, lines);
  }
}

// One stream is decoded three ways for each scale and iteration count: by the codec's
// decompress_buffer() as the reference, by decode() into a picture it returns, and by
// decode_into() into memory of the caller. The odd shapes of the last target show where writing
// must end.
TEST(PublicApi, DecodeGivesTheProgramsPixelsAtEveryScaleAndIntoACallersPicture) {
  const Picture source(90, 70, 0, 5);
  const quilloran::EncodeResult encoded = quilloran::encode(source.view());
  ASSERT_TRUE(encoded.ok());
  for (const int scale : {1, 2, 4}) {
    for (const int iterations : {1, 10}) {
      SCOPED_TRACE("scale " + std::to_string(scale) + ", " + std::to_string(iterations));
      const int width = 90 * scale;
      const int height = 70 * scale;
      // Packed rows, with the stride equal to the width, so the buffer can be compared as a whole
      // with the pixels decode() returns.
      std::vector<std::uint8_t> expected(static_cast<std::size_t>(width) * height);
      std::vector<std::uint8_t*> rows;
      for (int y = 0; y < height; ++y) rows.push_back(expected.data() + static_cast<std::size_t>(y) * width);
      // The reference decode prints its lines, which are kept to compare with the observer's. Mind
      // the argument order: DecodeControls takes the iterations first and then the scale, while
      // the public DecodeOptions takes the scale first.
      testing::internal::CaptureStdout();
      ASSERT_TRUE(qln::decompress_buffer(qln::PixelRows{width, height, rows.data()},
                                         encoded.data.data(), encoded.data.size(),
                                         qln::DecodeControls{iterations, scale, {}}));
      const std::string program_lines = testing::internal::GetCapturedStdout();

      std::string lines;
      quilloran::Observer observer;
      observer.lines = [&](const char* text) { lines += text; };
      // A second capture around the public call alone: its text has to reach the observer and
      // nothing may reach stdout.
      testing::internal::CaptureStdout();
      const quilloran::DecodeResult decoded = quilloran::decode(
          encoded.data.data(), encoded.data.size(), {scale, iterations}, observer);
      EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
      ASSERT_TRUE(decoded.ok()) << decoded.error.message;
      EXPECT_EQ(decoded.picture.width, width);
      EXPECT_EQ(decoded.picture.height, height);
      EXPECT_EQ(decoded.picture.pixels, expected);
      EXPECT_EQ(lines, program_lines);

      // Into a picture wider and lower than the decoded one, with a stride:
      // the shared part is written, the rest kept.
      const int target_width = width + 5;
      // Three rows fewer than decoded, so writing the full height would run past the buffer. At
      // scale 1 the target is 95 x 67 with a stride of 98: columns 0 to 89 take pixels, 90 to 94
      // are picture but not decoded, and 95 to 97 are row margin.
      const int target_height = height - 3;
      const int stride = target_width + 3;
      // 0x5A marks bytes that were not written; the margins hold it as well as the picture.
      std::vector<std::uint8_t> target(static_cast<std::size_t>(stride) * target_height, 0x5A);
      const quilloran::Error error =
          quilloran::decode_into(encoded.data.data(), encoded.data.size(),
                                 {target.data(), target_width, target_height, stride},
                                 {scale, iterations});
      // ASSERT, so that a refused call ends the test here instead of giving a failure for the
      // first pixel that was never written.
      ASSERT_EQ(error.status, quilloran::Status::kOk) << error.message;
      for (int y = 0; y < target_height; ++y) {
        // Runs to the stride and not to the target's width, so the margin bytes are checked too.
        // From column `width` on, the fill value has to be still there.
        for (int x = 0; x < stride; ++x) {
          const std::uint8_t want = x < width ? expected[static_cast<std::size_t>(y) * width + x] : 0x5A;
          ASSERT_EQ(target[static_cast<std::size_t>(y) * stride + x], want) << x << ", " << y;
        }
      }
    }
  }
}

// Tables of refused calls, each wrong in one way, with the status, the setting and the exact
// message expected. The messages are compared whole, so a change of wording in the library needs a
// change here.
TEST(PublicApi, FailuresComeBackAsErrorsWithTheProgramsReasons) {
  const Picture picture(64, 64, 0, 3);
  // The smaller side, 20, is below the 32 the default depths need, yet large enough for a lower
  // max_depth, which is why the expected message can offer one.
  const Picture small(20, 40, 0, 3);
  quilloran::EncoderSettings too_deep;
  // One above the highest value taken, 15.
  too_deep.max_depth = 16;
  quilloran::EncoderSettings negative_tolerance;
  negative_tolerance.tolerance = -1.0;
  struct EncodeCase {
    const char* name;
    // Views into the pictures above, which live to the end of the test. The bad views change one
    // thing each: the one without width still has a real pointer, and the short stride of 63 is
    // just one below the width.
    quilloran::GreyView view;
    quilloran::EncoderSettings settings;
    quilloran::Status status;
    // Name of the setting at fault, empty when the picture and not a setting is refused.
    std::string setting;
    std::string message;
  };
  const EncodeCase encode_cases[] = {
      {"no pixels", {nullptr, 64, 64, 64}, {}, quilloran::Status::kInvalidArgument, "",
       "the picture has no pixels"},
      {"no width", {picture.bytes.data(), 0, 64, 64}, {}, quilloran::Status::kInvalidArgument, "",
       "the picture is 0 x 64 pixels; it needs at least one each way"},
      {"short stride", {picture.bytes.data(), 64, 64, 63}, {}, quilloran::Status::kInvalidArgument,
       "", "the row stride 63 is below the width 64"},
      {"max_depth", picture.view(), too_deep, quilloran::Status::kInvalidSetting, "max_depth",
       "max_depth may be 1 to 15"},
      {"tolerance", picture.view(), negative_tolerance, quilloran::Status::kInvalidSetting,
       "tolerance", "tolerance may be a number from 0 up"},
      {"small", small.view(), {}, quilloran::Status::kPictureSize, "",
       "the picture is 20 x 40 pixels; with these settings its smaller side must be at least 32 "
       "(or max_depth may be 4 to 5 for this picture)"},
  };
  for (const EncodeCase& c : encode_cases) {
    SCOPED_TRACE(c.name);
    const quilloran::EncodeResult result = quilloran::encode(c.view, c.settings);
    EXPECT_FALSE(result.ok());
    EXPECT_EQ(result.error.status, c.status);
    EXPECT_EQ(result.error.setting, c.setting);
    EXPECT_EQ(result.error.message, c.message);
    // A refusal must not leave a partial stream behind.
    EXPECT_TRUE(result.data.empty());
  }

  const quilloran::EncodeResult encoded = quilloran::encode(picture.view());
  ASSERT_TRUE(encoded.ok());
  const std::vector<std::uint8_t>& good = encoded.data;
  // Half of the bytes keeps the header whole and loses blocks, so the decode has to fail after the
  // header was accepted.
  const std::vector<std::uint8_t> truncated(good.begin(), good.begin() + good.size() / 2);
  // The eight signature bytes of a PNG and two more, enough for the decoder to name the kind of
  // file instead of calling it damaged.
  const std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0};
  struct DecodeCase {
    const char* name;
    std::vector<std::uint8_t> data;
    quilloran::DecodeOptions options;
    quilloran::Status status;
    std::string setting;
    std::string message;
  };
  const DecodeCase decode_cases[] = {
      {"empty", {}, {}, quilloran::Status::kInvalidStream, "",
       "not a valid compressed picture: it ends inside its header after 0 bytes"},
      {"png", png, {}, quilloran::Status::kInvalidStream, "", "not a .qln file: it is a PNG picture"},
      {"truncated", truncated, {}, quilloran::Status::kInvalidStream, "",
       "This file is not a valid compressed picture: the file ends before the last block of the "
       "picture"},
      {"scale", good, {3, 10}, quilloran::Status::kInvalidSetting, "scale",
       "scale may be 1, 2, 4 or 8"},
      {"iterations", good, {1, 0}, quilloran::Status::kInvalidSetting, "iterations",
       "iterations may be 1 to 100"},
  };
  for (const DecodeCase& c : decode_cases) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // For the empty case data() may be a null pointer, so this also covers a null pointer with
    // size 0, which must give the error and not a crash.
    const quilloran::DecodeResult result = quilloran::decode(c.data.data(), c.data.size(), c.options);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(result.error.status, c.status);
    EXPECT_EQ(result.error.setting, c.setting);
    EXPECT_EQ(result.error.message, c.message);
    EXPECT_TRUE(result.picture.pixels.empty());
    // The cases with refused options, {3, 10} and {1, 0}, hold a good stream and are left out. Of
    // the others only the truncated one has a readable header. The name is compared through
    // std::string because == on two char pointers would compare addresses.
    if (c.options.scale == 1 && c.options.iterations == 10) {
      EXPECT_EQ(quilloran::read_header(c.data.data(), c.data.size()).ok(), c.name == std::string("truncated"));
    }
  }

  // A hook that throws ends the call with an error, not an exception.
  quilloran::Observer throwing;
  // `lines` is the hook chosen because both encode and decode report text through it, so one
  // observer serves both calls.
  throwing.lines = [](const char*) { throw std::runtime_error("hook"); };
  EXPECT_EQ(quilloran::encode(picture.view(), {}, throwing).error.status, quilloran::Status::kFailed);
  EXPECT_EQ(quilloran::decode(good.data(), good.size(), {}, throwing).error.status,
            quilloran::Status::kFailed);
}

// Takes the targets as optionals so that absent and 0 stay different: {} gives no target, while 0
// is a target that must be refused. More than one may be given, which the refusal cases use.
quilloran::QualitySettings quality_settings(std::optional<long long> size,
                                           std::optional<double> ratio,
                                           std::optional<double> psnr, int threads) {
  quilloran::QualitySettings settings;
  settings.target_size = size;
  settings.target_ratio = ratio;
  settings.target_psnr = psnr;
  settings.threads = threads;
  return settings;
}

// Each kind of encode runs three times: without hooks, with a stop() that always says no, and with
// one that always says yes. The first two must agree in bytes and status, and the third must end
// early and empty.
TEST(PublicApi, StopEndsALongCallAndOneThatNeverStopsChangesNoByte) {
  const Picture picture(96, 64, 3, 17);
  quilloran::EncoderSettings format1;
  format1.max_depth = 7;
  format1.threads = 2;
  quilloran::EncoderSettings format2;
  format2.format = quilloran::kFormat2;
  format2.threads = 2;
  quilloran::QualitySettings quality = quality_settings({}, 8.0, {}, 2);
  // Each call with an observer: its bytes, or empty and the status.
  using Call = std::function<std::pair<std::vector<std::uint8_t>, quilloran::Status>(
      const quilloran::Observer&)>;
  // Wraps encode() so that the loop below treats it like encode_quality(). The settings are
  // captured by value, because the returned function is called after the parameter they came
  // through has gone; the picture is captured by reference and lives as long as the test.
  const auto encoding = [&](const quilloran::EncoderSettings& settings) -> Call {
    return [&picture, settings](const quilloran::Observer& observer) {
      quilloran::EncodeResult r = quilloran::encode(picture.view(), settings, observer);
      return std::make_pair(std::move(r.data), r.error.status);
    };
  };
  const struct {
    const char* name;
    Call call;
  } cases[] = {
      {"format 1", encoding(format1)},
      {"format 2", encoding(format2)},
      {"quality mode", [&](const quilloran::Observer& observer) {
         quilloran::QualityResult r = quilloran::encode_quality(picture.view(), quality, observer);
         return std::make_pair(std::move(r.data), r.error.status);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto plain = c.call(quilloran::Observer{});
    ASSERT_EQ(plain.second, quilloran::Status::kOk);

    std::atomic<int> asked{0};
    quilloran::Observer never;
    // The count goes 1, 2, 3 and so on and is never below 0, so the answer is always false while
    // the calls are counted. It is atomic so that the count holds if several threads ask.
    never.stop = [&asked] { return ++asked < 0; };
    // Compares the pair, so both the bytes and the status must equal those of the run without
    // hooks.
    EXPECT_EQ(c.call(never), plain);
    EXPECT_GT(asked.load(), 0) << "stop() was never asked";

    // Stopped at the first report: the call ends without bytes, and sooner
    // than the whole work would take (fewer reports than the full run).
    std::atomic<int> reports{0};
    quilloran::Observer stopping;
    stopping.progress = [&reports](double) { ++reports; };
    // True from the first time it is asked, so the call may end at the first point where it asks.
    stopping.stop = [] { return true; };
    const auto stopped = c.call(stopping);
    EXPECT_EQ(stopped.second, quilloran::Status::kStopped);
    EXPECT_TRUE(stopped.first.empty());
    // The measure is how often the full run asked stop(), which is known from the run before; its
    // progress reports were not counted. A call that ignored the answer until the end would be
    // likely to reach that number.
    EXPECT_LT(reports.load(), asked.load());
  }
}


// before_search is tried with both answers for both formats. True must lead to the same bytes as
// an encode without hooks, false to kStopped without bytes.
TEST(PublicApi, BeforeSearchComesOnceBeforeTheSearchAndCanEndTheEncode) {
  const Picture picture(96, 64, 3, 23);
  quilloran::EncoderSettings format2;
  format2.format = quilloran::kFormat2;
  for (const quilloran::EncoderSettings& settings : {quilloran::EncoderSettings{}, format2}) {
    SCOPED_TRACE(settings.format == quilloran::kFormat2 ? "format 2" : "format 1");
    const quilloran::EncodeResult plain = quilloran::encode(picture.view(), settings);
    ASSERT_TRUE(plain.ok()) << plain.error.message;
    for (const bool go_on : {true, false}) {
      SCOPED_TRACE(go_on ? "goes on" : "ends");
      std::string lines;
      std::string lines_before;
      int calls = 0;
      bool searched_before = false;
      quilloran::Observer observer;
      observer.lines = [&lines](const char* text) { lines += text; };
      // Progress that comes while `calls` is still 0 came before the hook, and the |= keeps that
      // fact through the later reports.
      observer.progress = [&calls, &searched_before](double) { searched_before |= calls == 0; };
      // Takes a copy of the text so far. It serves two checks: that no search line came earlier,
      // and, when the answer is false, that nothing was added later.
      observer.before_search = [&] {
        ++calls;
        lines_before = lines;
        return go_on;
      };
      const quilloran::EncodeResult result = quilloran::encode(picture.view(), settings, observer);
      EXPECT_EQ(calls, 1);
      EXPECT_FALSE(searched_before) << "progress was reported before it";
      // Nothing of the search is printed before it.
      EXPECT_EQ(lines_before.find("Encoding Image"), std::string::npos) << lines_before;
      if (go_on) {
        ASSERT_TRUE(result.ok()) << result.error.message;
        EXPECT_EQ(result.data, plain.data);
      } else {
        EXPECT_EQ(result.error.status, quilloran::Status::kStopped);
        EXPECT_TRUE(result.data.empty());
        EXPECT_EQ(lines, lines_before) << "the encode went on after it";
      }
    }
  }
}
// For one target of each kind, the public result is compared with the codec's own quality search,
// then read back, decoded and measured, so that the reported header and PSNR are checked against
// the file itself.
TEST(PublicApi, QualityModeGivesTheEncodersFileAndWhatItChose) {
  // Rows with spare bytes after them, which must not be read as pixels.
  const Picture picture(80, 56, 7, 21);
  struct TargetCase {
    const char* name;
    std::optional<long long> size;
    std::optional<double> ratio;
    std::optional<double> psnr;
    int threads;
  };
  const TargetCase cases[] = {{"size", 700, {}, {}, 0},
                              {"ratio", {}, 9.5, {}, 0},
                              {"psnr", {}, {}, 29.0, 1}};
  for (const TargetCase& c : cases) {
    SCOPED_TRACE(c.name);
    const quilloran::QualitySettings settings = quality_settings(c.size, c.ratio, c.psnr, c.threads);
    qln::QualitySettings internal;
    // The codec's settings hold plain numbers, and 0 stands in for a target that was not given.
    // That works here because no case uses 0 as a real target.
    internal.target_bytes = c.size.value_or(0);
    internal.target_ratio = c.ratio.value_or(0.0);
    internal.target_psnr = c.psnr.value_or(0.0);
    std::string lines;
    std::vector<double> fractions;
    std::atomic<int> inside{0};
    bool overlapped = false;
    quilloran::Observer observer;
    observer.lines = [&lines](const char* text) { lines += text; };
    observer.progress = [&](double fraction) {
      // fetch_add returns the value before the addition: 0 when no other report is under way, more
      // when one is. The counter is atomic so that overlapping calls would be seen, and it is
      // lowered again as the last step of the hook.
      overlapped |= inside.fetch_add(1) != 0;
      fractions.push_back(fraction);
      inside.fetch_sub(1);
    };
    const quilloran::QualityResult result = quilloran::encode_quality(picture.view(), settings, observer);
    ASSERT_TRUE(result.ok()) << result.error.message;
    // Several steps, never back, never two at once, ending with all done.
    EXPECT_FALSE(overlapped);
    // Stops the test when there are fewer than three reports, which also guards front() and back()
    // below, as these must not be called on an empty vector.
    ASSERT_GT(fractions.size(), 2u);
    EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
    EXPECT_GT(fractions.front(), 0.0);
    EXPECT_EQ(fractions.back(), 1.0);

    qln::QualityResult expected;
    ASSERT_TRUE(qln::encode_quality(picture.pixel_rows(), internal, expected));
    EXPECT_EQ(result.data, expected.bytes);
    EXPECT_EQ(result.chosen, qln::quality_settings_text(expected));
    // The observer gets the text of the chosen settings once, after an empty line, and nothing
    // else.
    EXPECT_EQ(lines, "\n" + result.chosen);

    // What the result says of the file is what the file holds and decodes to.
    const quilloran::HeaderResult header = quilloran::read_header(result.data.data(), result.data.size());
    ASSERT_TRUE(header.ok());
    EXPECT_EQ(header.header.width, 80);
    EXPECT_EQ(header.header.height, 56);
    EXPECT_EQ(header.header.min_depth, result.header.min_depth);
    EXPECT_EQ(header.header.max_depth, result.header.max_depth);
    EXPECT_EQ(header.header.domain_step, result.header.domain_step);
    EXPECT_EQ(header.header.step_type, result.header.step_type);
    EXPECT_EQ(header.header.domain_type, result.header.domain_type);
    const quilloran::DecodeResult decoded = quilloran::decode(result.data.data(), result.data.size());
    ASSERT_TRUE(decoded.ok());
    // The picture's view has 7 spare bytes a row and the decoded one has its own stride, so the
    // comparison has to follow each stride separately.
    const quilloran::CompareResult compared = quilloran::compare(picture.view(), decoded.picture.view());
    ASSERT_TRUE(compared.ok());
    // Ties the reported PSNR to a decode with the default options; other iteration counts could
    // give another figure. EXPECT_DOUBLE_EQ allows only a difference of a few units in the last
    // place.
    EXPECT_DOUBLE_EQ(compared.comparison.psnr, result.psnr);
    if (c.size) {
      EXPECT_LE(result.data.size(), 700u);
    }
    if (c.ratio) {
      // A ratio of 9.5 is 19/2, so the limit is 4480 pixels times 2 divided by 19. Whole-number
      // division gives 471, the largest whole size not above 471.6, without any rounding in
      // floating point.
      EXPECT_LE(result.data.size(), 80u * 56u * 2u / 19u);
    }
    if (c.psnr) {
      EXPECT_GE(result.psnr, 29.0);
    }
  }
}

// Covers wrong targets, wrong pictures and targets out of reach. Each refusal is also put to
// check_quality_settings(), which sees no picture and so can refuse only what is wrong in the
// settings alone.
TEST(PublicApi, QualityModeRefusesTargetsItCannotTakeOrMeet) {
  const Picture picture(64, 48, 0, 5);
  const Picture one_row(64, 1, 0, 5);
  // NaN compares false with everything, so a check written as "refuse if 0 or less" would let it
  // through; infinity would pass a check for above 0. Both need a case of their own.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double infinity = std::numeric_limits<double>::infinity();
  struct RefusalCase {
    const char* name;
    quilloran::GreyView view;
    std::optional<long long> size;
    std::optional<double> ratio;
    std::optional<double> psnr;
    int threads;
    quilloran::Status status;
    std::string setting;
    // Only the start, because the last two cases go on with a figure found by the search, which
    // the test does not fix.
    std::string message;  // the start of the message
  };
  using quilloran::Status;
  // With two targets the error names the later one, target_psnr; with none it names target_size.
  // The last two cases have valid settings and a valid picture, so they are refused only after the
  // search has found its limits.
  const RefusalCase cases[] = {
      {"no target", picture.view(), {}, {}, {}, 0, Status::kInvalidSetting, "target_size",
       "give one target: target_size, target_ratio or target_psnr"},
      {"two targets", picture.view(), 500, {}, 30.0, 0, Status::kInvalidSetting, "target_psnr",
       "target_size and target_psnr cannot be used together"},
      {"size 0", picture.view(), 0, {}, {}, 0, Status::kInvalidSetting, "target_size",
       "target_size may be 1 byte or more"},
      {"negative ratio", picture.view(), {}, -2.0, {}, 0, Status::kInvalidSetting, "target_ratio",
       "target_ratio may be a number above 0"},
      {"NaN psnr", picture.view(), {}, {}, nan, 0, Status::kInvalidSetting, "target_psnr",
       "target_psnr may be a number of decibels above 0"},
      {"infinite psnr", picture.view(), {}, {}, infinity, 0, Status::kInvalidSetting,
       "target_psnr", "target_psnr may be a number of decibels above 0"},
      {"threads", picture.view(), 500, {}, {}, -1, Status::kInvalidSetting, "threads",
       "threads may be 0 to 1024"},
      {"no pixels", {nullptr, 64, 48, 64}, 500, {}, {}, 0, Status::kInvalidArgument, "",
       "the picture has no pixels"},
      {"one row", one_row.view(), 500, {}, {}, 0, Status::kPictureSize, "",
       "The picture must be 2 to 4095 pixels each way for the quality mode"},
      {"too small a file", picture.view(), 12, {}, {}, 0, Status::kTargetNotMet, "",
       "No setting fits the picture in 12 bytes: the smallest file is "},
      {"too high a PSNR", picture.view(), {}, {}, 90.0, 0, Status::kTargetNotMet, "",
       "No setting reaches 90.00 dB: the best this encoder can do is "},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStdout();
    const quilloran::QualityResult result =
        quilloran::encode_quality(c.view, quality_settings(c.size, c.ratio, c.psnr, c.threads));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(result.error.status, c.status);
    EXPECT_EQ(result.error.setting, c.setting);
    // When the message is shorter than expected, substr() returns what there is and the comparison
    // fails as it should.
    EXPECT_EQ(result.error.message.substr(0, c.message.size()), c.message) << result.error.message;
    EXPECT_NE(result.error.message.back(), '.');
    EXPECT_TRUE(result.data.empty());
    EXPECT_TRUE(result.chosen.empty());
    // Without a picture, the check refuses the settings encode_quality refuses
    // for them, in the same words, and takes the rest.
    const quilloran::Error checked =
        quilloran::check_quality_settings(quality_settings(c.size, c.ratio, c.psnr, c.threads));
    // The statuses kInvalidArgument, kPictureSize and kTargetNotMet depend on the picture, so for
    // those cases the settings alone must be accepted.
    if (c.status == Status::kInvalidSetting) {
      EXPECT_EQ(checked.status, c.status);
      EXPECT_EQ(checked.setting, result.error.setting);
      EXPECT_EQ(checked.message, result.error.message);
    } else {
      EXPECT_EQ(checked.status, Status::kOk) << checked.message;
    }
  }
}

TEST(PublicApi, WarningsOfASuccessfulEncodeComeWithTheBytes) {
  // A 32-pixel picture has squares of 32 at most: depth 6 ranges are single pixels.
  const Picture picture(32, 32, 0, 9);
  const quilloran::EncodeResult result = quilloran::encode(picture.view());
  ASSERT_TRUE(result.ok()) << result.error.message;
  // Comparing the whole vector also shows that the warning comes once and with no other beside it.
  EXPECT_EQ(result.warnings,
            std::vector<std::string>{"Reduce maximum number of quadtree partitions"});
  EXPECT_FALSE(result.data.empty());
}

TEST(PublicApi, HeaderAndComparisonFigures) {
  const Picture picture(128, 96, 0, 4);
  quilloran::EncoderSettings settings;
  settings.min_depth = 3;
  settings.domain_step = 2;
  settings.domain_type = 1;
  const quilloran::EncodeResult encoded = quilloran::encode(picture.view(), settings);
  ASSERT_TRUE(encoded.ok()) << encoded.error.message;
  // Only 5 bytes are passed, so the header must be readable from the start of a stream without the
  // rest of it.
  const quilloran::HeaderResult header = quilloran::read_header(encoded.data.data(), 5);
  ASSERT_TRUE(header.ok()) << header.error.message;
  EXPECT_EQ(header.header.width, 128);
  EXPECT_EQ(header.header.height, 96);
  EXPECT_EQ(header.header.min_depth, 3);
  // The maximum depth and the step type were not set above: 6 and 0 are the defaults, carried
  // through the file.
  EXPECT_EQ(header.header.max_depth, 6);
  EXPECT_EQ(header.header.domain_step, 2);
  EXPECT_EQ(header.header.step_type, 0);
  EXPECT_EQ(header.header.domain_type, 1);

  // Two 16 x 12 pictures differing by 3 in 4 pixels and by 10 in one.
  std::vector<std::uint8_t> a(16 * 12, 100);
  std::vector<std::uint8_t> b = a;
  // Steps of 17 in a picture 16 wide go down the diagonal: indices 0, 17, 34 and 51 are the pixels
  // (0, 0) to (3, 3).
  for (int i = 0; i < 4; ++i) b[static_cast<std::size_t>(i) * 17] = 103;
  // Row 6, column 4, apart from the four above. It is darker while they are lighter, so the
  // largest difference has to be taken without its sign.
  b[100] = 90;
  const quilloran::CompareResult compared =
      quilloran::compare({a.data(), 16, 12, 16}, {b.data(), 16, 12, 16});
  ASSERT_TRUE(compared.ok());
  // The squares add up to 4 * 9 + 10 * 10 = 136, over 192 pixels: about 0.708, which makes a PSNR
  // of about 49.63 dB.
  const double mse = (4 * 9 + 100) / 192.0;
  EXPECT_DOUBLE_EQ(compared.comparison.mse, mse);
  EXPECT_NEAR(compared.comparison.psnr, 10 * std::log10(255.0 * 255.0 / mse), 1e-9);
  EXPECT_EQ(compared.comparison.max_difference, 10);
  EXPECT_TRUE(compared.comparison.has_ssim);
  EXPECT_LT(compared.comparison.ssim, 1.0);
  const quilloran::CompareResult same = quilloran::compare({a.data(), 16, 12, 16}, {a.data(), 16, 12, 16});
  // Equal pictures have an error of 0, for which the PSNR is infinite, and the call must give that
  // instead of failing.
  EXPECT_EQ(same.comparison.psnr, std::numeric_limits<double>::infinity());
  EXPECT_EQ(same.comparison.ssim, 1.0);
  // Both pictures have 192 pixels, so a check of the pixel count alone would miss the difference;
  // the sides have to be compared one by one.
  const quilloran::CompareResult sizes = quilloran::compare({a.data(), 16, 12, 16}, {b.data(), 12, 16, 12});
  EXPECT_EQ(sizes.error.status, quilloran::Status::kPictureSize);
  EXPECT_EQ(sizes.error.message, "the pictures are 16 x 12 and 12 x 16 pixels");
}

// Eight encodes run at once, even ones on a large picture without warnings and odd ones on a tiny
// picture with one. A line or warning that strayed into another call would change that call's text
// or count.
TEST(PublicApi, CallsOnSeveralThreadsKeepTheirOwnLinesAndWarnings) {
  // Another host's warning sink is left alone, and no call's text reaches another's.
  static std::vector<qln::Status> sunk;
  qln::set_warning_sink([](const qln::Status& status) { sunk.push_back(status); });
  const Picture large(96, 96, 0, 11);
  const Picture tiny(32, 32, 0, 12);
  // Made one after the other before the threads start, as the reference for their bytes. The sink
  // is already set, so these two calls must not reach it either.
  const std::vector<std::uint8_t> expected_large = quilloran::encode(large.view()).data;
  const std::vector<std::uint8_t> expected_tiny = quilloran::encode(tiny.view()).data;
  // Both vectors have their full size before the threads start. Each thread then writes its own
  // element only, and no growth can move the elements meanwhile.
  std::vector<std::string> lines(8);
  std::vector<quilloran::EncodeResult> results(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // `i` is captured by value, since the loop changes it while the threads run; the rest is
    // shared by reference and outlives them because of the joins.
    threads.emplace_back([&, i] {
      quilloran::Observer observer;
      observer.lines = [&lines, i](const char* text) { lines[i] += text; };
      quilloran::EncoderSettings settings;
      settings.threads = 1;
      results[i] = quilloran::encode(i % 2 == 0 ? large.view() : tiny.view(), settings, observer);
    });
  }
  // All threads have to end before the sink is reset and before their results are read without a
  // lock.
  for (std::thread& thread : threads) thread.join();
  // Comes before the checks, so that a failed ASSERT cannot leave the sink set for the tests that
  // follow.
  qln::set_warning_sink(nullptr);
  EXPECT_TRUE(sunk.empty());
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(results[i].ok());
    EXPECT_EQ(results[i].data, i % 2 == 0 ? expected_large : expected_tiny);
    EXPECT_EQ(results[i].warnings.size(), i % 2 == 0 ? 0u : 1u);
    // Compares with the first call on the same picture: call 5 with call 1, call 6 with call 0.
    // Calls 0 and 1 are compared with themselves and serve as the references.
    EXPECT_EQ(lines[i], lines[i % 2]);
  }
}

}  // namespace

TEST(PublicApi, DomainGridsFollowTheHeaderAndRefuseWhatReadHeaderRefuses) {
  const Picture picture(48, 40, 0, 3);
  const quilloran::EncodeResult encoded = quilloran::encode(picture.view());
  ASSERT_TRUE(encoded.ok());
  const quilloran::HeaderResult read =
      quilloran::read_header(encoded.data.data(), encoded.data.size());
  ASSERT_TRUE(read.ok());
  const quilloran::GridsResult layout = quilloran::domain_grids(read.header);
  ASSERT_TRUE(layout.ok());
  EXPECT_EQ(layout.top_exponent, 5);  // min(floor(log2 40), floor(log2 48))
  // With the default depths of 4 to 6 this gives 3 grids, one for each depth, in rising order.
  const int depths = read.header.max_depth - read.header.min_depth + 1;
  ASSERT_EQ(layout.grids.size(), static_cast<std::size_t>(depths));
  for (std::size_t i = 0; i < layout.grids.size(); ++i) {
    EXPECT_EQ(layout.grids[i].depth, read.header.min_depth + static_cast<int>(i));
  }

  quilloran::Header reversed = read.header;
  // Turns 4 and 6 into 6 and 4, a header no successful read gives, so domain_grids() has to check
  // what it is given.
  std::swap(reversed.min_depth, reversed.max_depth);
  const quilloran::GridsResult refused = quilloran::domain_grids(reversed);
  EXPECT_EQ(refused.error.status, quilloran::Status::kInvalidStream);
  EXPECT_TRUE(refused.grids.empty());
  EXPECT_EQ(refused.error.message, "not a valid compressed picture: the minimum depth 6 is "
                                   "greater than the maximum depth 4");
}

// check_encoder_settings() sees only a width and a height. For each case encode() then gets a
// picture of that size, and the two must agree in status, message and setting.
TEST(PublicApi, SettingsCheckFromTheSizeAloneAgreesWithEncode) {
  quilloran::EncoderSettings too_deep;
  too_deep.max_depth = 16;
  quilloran::EncoderSettings negative_tolerance;
  negative_tolerance.tolerance = -1.0;
  quilloran::EncoderSettings inverted;
  inverted.min_depth = 7;
  inverted.max_depth = 5;
  struct Case {
    const char* name;
    int width;
    int height;
    quilloran::EncoderSettings settings;
    quilloran::Status status;
    // Empty unless changing one setting would let the picture through. The picture that is too
    // wide gets no suggestion.
    std::string suggested_setting;
  };
  const Case cases[] = {
      {"defaults", 64, 48, {}, quilloran::Status::kOk, ""},
      {"max_depth", 64, 64, too_deep, quilloran::Status::kInvalidSetting, ""},
      {"tolerance", 64, 64, negative_tolerance, quilloran::Status::kInvalidSetting, ""},
      {"depths inverted", 64, 64, inverted, quilloran::Status::kInvalidSetting, ""},
      {"too small, a shallower depth would do", 20, 40, {}, quilloran::Status::kPictureSize,
       "max_depth"},
      {"too wide", quilloran::kMaxPictureSide + 1, 40, {}, quilloran::Status::kPictureSize, ""},
      {"no width", 0, 40, {}, quilloran::Status::kInvalidArgument, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const quilloran::SettingsCheckResult checked =
        quilloran::check_encoder_settings(c.settings, c.width, c.height);
    EXPECT_EQ(checked.error.status, c.status);
    EXPECT_EQ(checked.suggested_setting, c.suggested_setting);
    // encode() refuses the picture of that size as the check does, or takes it.
    const Picture picture(std::max(c.width, 1), c.height, 0, 5);
    const quilloran::EncodeResult encoded = quilloran::encode(
        {picture.bytes.data(), c.width, c.height, picture.stride}, c.settings);
    EXPECT_EQ(encoded.error.status, checked.error.status);
    EXPECT_EQ(encoded.error.message, checked.error.message);
    EXPECT_EQ(encoded.error.setting, checked.error.setting);
    if (c.status == quilloran::Status::kOk) {
      EXPECT_FALSE(encoded.data.empty());
      EXPECT_TRUE(checked.error.message.empty());
    } else {
      EXPECT_FALSE(checked.error.message.empty());
    }
  }
  // The suggestion is the setting the message names as the way out.
  const quilloran::SettingsCheckResult small = quilloran::check_encoder_settings({}, 20, 40);
  EXPECT_NE(small.error.message.find("(or max_depth may be"), std::string::npos);
}

// Each set of options goes to check_decode_options() and then to decode() with a good stream, so a
// refusal can only come from the options, and both must word it alike.
TEST(PublicApi, DecodeOptionsCheckedWithoutAStreamAsDecodeChecksThem) {
  const Picture picture(32, 32, 0, 9);
  const quilloran::EncodeResult encoded = quilloran::encode(picture.view());
  ASSERT_TRUE(encoded.ok());
  struct Case {
    int scale;
    int iterations;
    int reduce;
    std::string setting;  // empty: the options are taken
    std::string message;
  };
  // The accepted rows use the limits: iterations 1 and 100, scale 8 and reduction 8. In the last
  // row the scale and the reduction are each valid alone and only the pair is refused, under the
  // name `reduce`.
  const Case cases[] = {
      {1, 1, 1, "", ""},
      {8, 100, 1, "", ""},
      {1, 10, 8, "", ""},
      {3, 10, 1, "scale", "scale may be 1, 2, 4 or 8"},
      {0, 10, 1, "scale", "scale may be 1, 2, 4 or 8"},
      {16, 10, 1, "scale", "scale may be 1, 2, 4 or 8"},
      {1, 0, 1, "iterations", "iterations may be 1 to 100"},
      {2, 101, 1, "iterations", "iterations may be 1 to 100"},
      {1, 10, 3, "reduce", "reduce may be 1, 2, 4 or 8"},
      {1, 10, 0, "reduce", "reduce may be 1, 2, 4 or 8"},
      {2, 10, 2, "reduce", "reduce may be 1 when the scale is not 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("scale " + std::to_string(c.scale) + ", iterations " +
                 std::to_string(c.iterations) + ", reduce " + std::to_string(c.reduce));
    const quilloran::DecodeOptions options{c.scale, c.iterations, c.reduce};
    const quilloran::Error checked = quilloran::check_decode_options(options);
    EXPECT_EQ(checked.setting, c.setting);
    EXPECT_EQ(checked.message, c.message);
    // The status is not in the table: a named setting means kInvalidSetting, an empty name means
    // the options were taken.
    EXPECT_EQ(checked.status, c.setting.empty() ? quilloran::Status::kOk
                                                : quilloran::Status::kInvalidSetting);
    const quilloran::DecodeResult decoded =
        quilloran::decode(encoded.data.data(), encoded.data.size(), options);
    EXPECT_EQ(decoded.error.status, checked.status);
    EXPECT_EQ(decoded.error.message, checked.message);
    EXPECT_EQ(decoded.error.setting, checked.setting);
    if (decoded.ok()) {  // the side times the scale, divided by the reduction
      // For the accepted rows this gives 32, 256 and 4. The multiplication comes first and the
      // divisions leave no remainder.
      EXPECT_EQ(decoded.picture.width, 32 * c.scale / c.reduce);
      EXPECT_EQ(decoded.picture.height, 32 * c.scale / c.reduce);
    }
  }
}
