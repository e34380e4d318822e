// Quilloran: the codec in memory. 8-bit grey pixels to .qln bytes and back, headers, and picture comparison.
//
//   quilloran::GreyView picture{pixels, width, height, stride};
//   quilloran::EncodeResult encoded = quilloran::encode(picture);
//   if (!encoded.ok()) { use encoded.error.message; }
//   quilloran::DecodeResult decoded = quilloran::decode(encoded.data.data(), encoded.data.size());
//   quilloran::CompareResult compared = quilloran::compare(picture, decoded.picture.view());
//
// Every call returns its result by value: the caller owns every buffer it
// gets back, and the library keeps no pointer to anything the caller passes
// once a call returns. Nothing is thrown and nothing is printed; failures
// come back as an Error whose message is the reason the quilloran program
// shows. Calls may run on several threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// This header's version, the library's: QUILLORAN_VERSION is
// "QUILLORAN_VERSION_MAJOR.QUILLORAN_VERSION_MINOR", the number version(),
// `qln --version` and the Python module's __version__ give.
#define QUILLORAN_VERSION_MAJOR 1
#define QUILLORAN_VERSION_MINOR 0
#define QUILLORAN_VERSION "1.0"

namespace quilloran {

// What kind of failure an Error reports.
enum class Status {
  kOk,
  kInvalidArgument,  // no pixels or data, a size or stride that does not describe a picture
  kInvalidSetting,   // a setting outside what it may be; Error::setting names it
  kPictureSize,      // the picture is too small or too large for the format and the settings
  kInvalidStream,    // the bytes are no valid .qln stream
  kNoMemory,         // the work did not fit in memory
  kTargetNotMet,     // no setting meets the quality mode's target; the message gives the nearest
  kFailed,           // any other failure of the codec
  kStopped,          // the observer's stop() asked the call to end
};

struct Error {
  Status status = Status::kOk;
  // One line without a final full stop, for example "max_depth may be 4 to 6"
  // or "not a valid compressed picture: the file ends before the last block
  // of the picture". Empty when status is kOk.
  std::string message;
  // For kInvalidSetting: the name of the setting at fault, as in
  // EncoderSettings or DecodeOptions ("max_depth", "scale").
  std::string setting;
};

// An 8-bit grey picture the caller owns: the grey level of pixel (x, y) is
// pixels[y * stride + x], 0 black to 255 white. stride >= width.
struct GreyView {
  const std::uint8_t* pixels = nullptr;
  int width = 0;
  int height = 0;
  std::ptrdiff_t stride = 0;
};

// The largest width and height, in pixels, of a picture a .qln stream holds.
constexpr int kMaxPictureSide = 4095;

// The stream formats. Format 1 is the program's, and the default everywhere;
// format 2 is a newer stream that keeps a picture in fewer bytes (range-coded
// blocks of several shapes, with a checksum), for pictures of any size from
// 1 x 1 up. Every decode, header and quality call reads both.
constexpr int kFormat1 = 1;
constexpr int kFormat2 = 2;

// A picture the library made and the caller now owns: pixel (x, y) is
// pixels[y * width + x].
struct GreyPicture {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;

  GreyView view() const { return GreyView{pixels.data(), width, height, width}; }
};

// The encoder's settings, named as the options of `qln encode`
// (max_depth is --max-depth). The defaults give the program's files.
// min_depth to fullclass_search shape format-1 files only: with format 2
// each must keep its default.
struct EncoderSettings {
  int min_depth = 4;        // shallowest quadtree depth searched, 1..15
  int max_depth = 6;        // deepest quadtree depth, min_depth..15
  double tolerance = 8.0;   // largest error a range keeps without being split, 0 or more
  int domain_step = 1;      // domain grid step factor, 1..15
  int step_type = 0;        // 0: domain_step divides the grid spacing, 1: multiplies it
  int domain_type = 0;      // domain grid: 0 by depth, 1 mirrored depths, 2 fixed step, 3 as 0
  bool only_positive = false;     // positive scales only
  bool subclass_search = false;   // search every subclass of the range's class
  bool fullclass_search = false;  // search every class
  int threads = 0;          // search threads, 0 for one per core; the bytes never depend on it
  int format = kFormat1;    // the stream written: 1 or 2
  int effort = 5;           // format 2 only: how widely domains are searched, 1..9
};

// Called with the share of a call's work done, 0 to 1, never decreasing.
using ProgressCallback = std::function<void(double fraction)>;

// What a caller may watch while a call works; empty functions are not called.
struct Observer {
  // The codec's progress and statistics lines as the program prints them
  // (a text may begin or end with a line break). Called on the calling thread.
  std::function<void(const char* text)> lines;
  // The share of the work done, 0 to 1, never decreasing. The encoder may
  // call it from its search threads, but never two calls at once.
  ProgressCallback progress;
  // Asked each time the call reports progress, on the thread that reports
  // it (never two at once); once it returns true the call ends soon after,
  // giving kStopped and nothing else. A call it never stops gives what it
  // gives without one.
  std::function<bool()> stop;
  // encode() only: called once, on the calling thread, when the encoder has
  // prepared the picture and is about to search and write the stream (for
  // format 1 once its domain pool is built), the moment the program makes
  // its output file. When it returns false the call ends at once with
  // kStopped and no stream.
  std::function<bool()> before_search;
};

struct EncodeResult {
  std::vector<std::uint8_t> data;     // the .qln stream, as `qln encode` writes it
  std::vector<std::string> warnings;  // the encoder's warnings, one line each
  Error error;
  bool ok() const { return error.status == Status::kOk; }
};

// Compresses the picture. The bytes equal the file `qln encode` writes for
// the same pixels and settings.
EncodeResult encode(const GreyView& picture, const EncoderSettings& settings = EncoderSettings{},
                    const Observer& observer = Observer{}) noexcept;

struct SettingsCheckResult {
  Error error;
  // For kPictureSize: the setting the message suggests changing, where a
  // change of it alone would let the picture be encoded ("max_depth");
  // otherwise empty.
  std::string suggested_setting;
  // For kPictureSize with a side too small for the settings: the smallest
  // side they take (32 pixels with the defaults); otherwise 0.
  int smallest_side = 0;
  bool ok() const { return error.status == Status::kOk; }
};

// Whether encode() takes these settings for a picture of width x height
// pixels, found from the size alone: the check encode() makes before it
// reads a pixel, with its status and message (kInvalidSetting naming the
// setting, kPictureSize, or kInvalidArgument for a side below 1). A caller
// may refuse a picture from its header before loading it.
SettingsCheckResult check_encoder_settings(const EncoderSettings& settings, int width,
                                           int height) noexcept;

// How a stream is decoded. The defaults decode as the program does.
struct DecodeOptions {
  // Zoom: the picture is decoded on a grid scale times finer, so it is
  // scale times the stream's width and height. 1, 2, 4 or 8.
  int scale = 1;
  // Times the maps are applied to the picture, from uniform grey, before the
  // range borders are smoothed. 1..100.
  int iterations = 10;
  // Reduction, for thumbnails and previews: the picture is decoded on a grid
  // reduce times coarser (its iterations about 1/reduce^2 of the work; reading
  // the stream costs the same), so it is
  // ceil(width / reduce) x ceil(height / reduce), each pixel standing for a
  // reduce x reduce square of the picture (cut by its right and bottom
  // edges). Every block and domain is divided by reduce; blocks smaller than
  // that are shrunk by area. Close to the full decode shrunk by area, not
  // equal to it. 1, 2, 4 or 8; with a reduction the scale must be 1.
  int reduce = 1;
};

struct DecodeResult {
  GreyPicture picture;
  Error error;
  bool ok() const { return error.status == Status::kOk; }
};

// Whether decode() and decode_into() take these options, found without a
// stream: kInvalidSetting naming the option, with the message they give once
// a stream's header has passed ("scale may be 1, 2, 4 or 8", "reduce may be
// 1 when the scale is not 1").
Error check_decode_options(const DecodeOptions& options) noexcept;

// Decodes a .qln stream into a new picture.
DecodeResult decode(const std::uint8_t* data, std::size_t size,
                    const DecodeOptions& options = DecodeOptions{},
                    const Observer& observer = Observer{}) noexcept;

// A picture the caller owns and lets the decoder write: pixel (x, y) is
// pixels[y * stride + x]. stride >= width.
struct GreyTarget {
  std::uint8_t* pixels = nullptr;
  int width = 0;
  int height = 0;
  std::ptrdiff_t stride = 0;
};

// Decodes into the caller's picture as the program's Decompress does: the
// part it shares with the decoded picture, from the top-left corner, is
// overwritten; the rest is left as it was, and so is all of it on failure.
Error decode_into(const std::uint8_t* data, std::size_t size, const GreyTarget& target,
                  const DecodeOptions& options = DecodeOptions{},
                  const Observer& observer = Observer{}) noexcept;

// The header of a .qln stream: the picture's size and the settings the
// decoder needs. The fields of the other format than `format` are 0.
struct Header {
  int width = 0;
  int height = 0;
  // Format 1.
  int min_depth = 0;
  int max_depth = 0;
  int domain_step = 0;
  int step_type = 0;
  int domain_type = 0;
  int format = kFormat1;  // 1 or 2
  // Format 2.
  int largest_block = 0;   // side of the largest blocks, in pixels: 8..64
  int smallest_block = 0;  // side of the smallest, in pixels: 2..largest_block
  int mean_step = 0;       // step of the block means' quantiser, 1..64
  int scale_bits = 0;      // fraction bits of a map's scale, 2..6
  int filter = 0;          // strength of the block-edge filter, 0 (none) to 15
};

struct HeaderResult {
  Header header;
  Error error;
  bool ok() const { return error.status == Status::kOk; }
};

// Reads and checks the header at the start of the bytes; the rest of the
// stream is not looked at. Either format: a format-2 header is its first 22
// bytes.
HeaderResult read_header(const std::uint8_t* data, std::size_t size) noexcept;

// Where the domains of one quadtree depth lie: the grid of squares, twice a
// range's side, that a range of that depth may be mapped from.
struct DomainGrid {
  int depth = 0;
  int range_size = 0;    // side of a range at this depth
  int domain_size = 0;   // side of a domain: twice the range's
  int row_step = 0;      // rows between neighbouring domains
  int column_step = 0;   // columns between neighbouring domains
  int row_count = 0;     // domains down the picture
  int column_count = 0;  // domains across it
  int index_bits = 0;    // bits a block record spends naming one of them
};

struct GridsResult {
  // min(floor(log2 height), floor(log2 width)): the covering's largest
  // squares are 2^top_exponent pixels on a side.
  int top_exponent = 0;
  std::vector<DomainGrid> grids;  // one per depth, min_depth to max_depth
  Error error;
  bool ok() const { return error.status == Status::kOk; }
};

// The domain grids of a stream with this header, as `qln info` lists them. A
// header read_header refuses is kInvalidStream, with read_header's message.
// Format-2 streams have none: their header is kInvalidArgument.
GridsResult domain_grids(const Header& header) noexcept;

// The quality mode: the encoder chooses every setting (depths, domain
// grid, splits, codes; for format 2 the block sizes, mean step and filter)
// for this picture to meet one target. Give exactly one of the three.
struct QualitySettings {
  std::optional<long long> target_size;  // the best picture in at most this many bytes, 1 or more
  std::optional<double> target_ratio;    // the same in at most width x height / ratio bytes, above 0
  std::optional<double> target_psnr;     // the smallest file whose decoded picture reaches this many dB
  int threads = 0;                       // 0 for one per core; the bytes never depend on it
  int format = kFormat1;                 // the stream written: 1 or 2
  int effort = 5;                        // format 2 only: how widely domains are searched, 1..9
};

struct QualityResult {
  std::vector<std::uint8_t> data;  // the .qln stream, as `qln encode --target-...` writes it
  Header header;                   // the settings chosen, as the stream's header carries them
  double psnr = 0.0;               // of the decoded stream against the picture; +infinity when equal
  // One line naming the settings chosen, the size and the PSNR, as qln prints
  // it: "Settings chosen: min depth 4, ...; 6675 bytes, PSNR 28.31 dB.", for
  // format 2 "Settings chosen: format 2, effort 5, mean step 2, ...".
  std::string chosen;
  Error error;
  bool ok() const { return error.status == Status::kOk; }
};

// Encodes the picture in the quality mode. The bytes equal the file
// `qln encode` writes with the same target; any decoder of .qln streams
// reads them. The observer's lines get the chosen settings' line, its
// progress the share of the searches and encodings done (in coarse steps).
// A target no setting meets is kTargetNotMet, the message giving the
// smallest file or the highest PSNR there is.
QualityResult encode_quality(const GreyView& picture, const QualitySettings& settings,
                             const Observer& observer = Observer{}) noexcept;

// Whether encode_quality() takes these settings, found without a picture:
// the check it makes before it reads a pixel, kInvalidSetting naming the
// setting at fault ("target_psnr may be a number of decibels above 0").
Error check_quality_settings(const QualitySettings& settings) noexcept;

// How far apart two pictures of one size are.
struct Comparison {
  double mse = 0.0;        // mean of the squared differences of grey levels
  double psnr = 0.0;       // 10 log10(255^2 / mse) dB; +infinity for identical pictures
  bool has_ssim = false;   // false when a side is below the SSIM window's 11 pixels
  double ssim = 0.0;       // single-scale SSIM: 11 x 11 Gaussian window, sigma 1.5, K1 0.01, K2 0.03
  int max_difference = 0;  // largest difference of grey levels
};

struct CompareResult {
  Comparison comparison;
  Error error;
  bool ok() const { return error.status == Status::kOk; }
};

// Compares two pictures of the same size; pictures of different sizes are
// refused with both sizes in the message.
CompareResult compare(const GreyView& a, const GreyView& b,
                      const Observer& observer = Observer{}) noexcept;

// The library's version, "major.minor", as `qln --version` prints it:
// QUILLORAN_VERSION of the header it was built with.
const char* version() noexcept;

}  // namespace quilloran
