// decompress_buffer: the decoder's entry point, a .qln stream in memory in, pixels out.
#include "decoder/decompress_image.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include "decoder/decode_iterations.h"
#include "decoder/decode_stream2.h"
#include "decoder/fast_iterations.h"
#include "decoder/reduced_decode.h"
#include "decoder/residual2.h"
#include "decoder/transform_reader.h"
#include "kernels/byte_transpose.h"
#include "kernels/parallel_for.h"
#include "kernels/worker_team.h"
#include "stream/bit_reader.h"
#include "stream/gray_plane.h"
#include "stream/host_output.h"
#include "stream/stream2_format.h"
#include "stream/stream_format.h"
#include "stream/warnings.h"

namespace qln {
namespace {

constexpr std::uint8_t kStartingGrey = 128;

// Pixels an iteration thread is given at the least: a smaller share is
// over before a thread woken for it has run, more so on a busy machine. On
// two processors a 512 x 512 decode is done sooner on one thread (the
// second's start and ten rounds of waking it cost more than its half of the
// iterations saves); from about twice that many pixels on, two pay.
constexpr long kPixelsPerWorker = 1L << 18;

// Threads for the iterations of a width x height picture: one per core, or
// fewer for a small picture. The pixels are the same on any number.
int iteration_workers(int width, int height) {
  const long share = static_cast<long>(width) * height / kPixelsPerWorker;
  return static_cast<int>(std::max(1L, std::min<long>(thread_count(0), share)));
}

bool refuse(const Status& status) {
  show_warning(status);
  return false;
}

// Columns of the picture each piece of a shared copy-out turns: a multiple
// of 8, and of 64 so that no two pieces write into one cache line.
constexpr int kCopyColumns = 256;

// Writes columns first_x to end_x - 1 of the shared top-left part (width x
// height) of the decoded plane into the picture. Lines are picture
// columns: the plane is turned in 8 x 8 tiles, and pixel by pixel along the
// right and bottom edges that tiles do not fill.
void copy_columns(const GrayPlane& plane, const PixelRows& image, int width, int height,
                  int first_x, int end_x) {
  const int tiled_width = width - width % 8;
  const int tiled_height = height - height % 8;
  for (int x = first_x; x < std::min(end_x, tiled_width); x += 8) {
    for (int y = 0; y < tiled_height; y += 8) {
      const std::uint8_t* from[8];
      std::uint8_t* to[8];
      for (int i = 0; i < 8; ++i) {
        from[i] = plane.line(x + i) + y;
        to[i] = image.rows[y + i] + x;
      }
      transpose_8x8(from, to);
    }
  }
  for (int x = first_x; x < end_x; ++x) {
    const std::uint8_t* line = plane.line(x);
    const int first_y = x < tiled_width ? tiled_height : 0;
    for (int y = first_y; y < height; ++y) image.rows[y][x] = line[y];
  }
}

// Writes the shared top-left part of the decoded plane into the picture and
// returns the number of pixels written; with a plan, strips of columns are
// shared among its threads.
long copy_into(const GrayPlane& plane, const PixelRows& image, TransformPlan* plan = nullptr) {
  const int width = std::min(image.width, plane.width());
  const int height = std::min(image.height, plane.height());
  const int strips = (width + kCopyColumns - 1) / kCopyColumns;
  const auto strip = [&](int s) {
    copy_columns(plane, image, width, height, s * kCopyColumns,
                 std::min(width, (s + 1) * kCopyColumns));
  };
  if (plan != nullptr) {
    plan->share(strips, strip);
  } else {
    for (int s = 0; s < strips; ++s) strip(s);
  }
  return static_cast<long>(width) * height;
}

// The most records a stream can hold: no more leaves than the covering's
// squares split down to max_depth (or to single pixels), and no more than
// its bits allow at 12 or more bits a record.
std::size_t most_records(const StreamHeader& header, std::size_t input_bytes) {
  std::size_t leaves = 0;
  cover_rectangle(0, 0, header.height, header.width, top_exponent(header.height, header.width),
                  [&](const CoverSquare& square) {
                    std::size_t square_leaves = 1;
                    for (int d = square.depth, side = square.side; d < header.max_depth && side > 1;
                         ++d, side /= 2) {
                      square_leaves *= 4;
                    }
                    leaves += square_leaves;
                  });
  return std::min(leaves, input_bytes * 8 / 12 + 1);
}

// The iterations and smoothing of a reduced decode, with the full decode's
// lines, and the copy out.
bool decode_reduced(const PixelRows& image, const std::vector<TransformRecord>& records,
                    const StreamHeader& header, const DecodeControls& controls) {
  const int count = static_cast<int>(records.size());
  GrayPlane plane;
  decode_reduced1(records, header.width, header.height, header.max_depth, controls.reduce,
                  controls.iterations, [&](double fraction) {
                    print_progress_format("\n%d transformations applied.", count);
                    if (controls.progress) controls.progress(fraction);
                  },
                  plane);
  if (kDecoderSettings.postprocess != 0) print_progress("\nPostprocessing Image.");
  const long written = copy_into(plane, image);
  print_progress_format("\n%ld pixels written to output file.\n", written);
  return true;
}

// Reads, iterates, smooths and copies out. `input_bytes` is the stream's
// length.
bool decode(const PixelRows& image, BitReader& reader, std::size_t input_bytes,
            const DecodeControls& controls) {
  reader.start_reading();
  const StreamHeader header = read_stream_header(reader);
  if (reader.overran()) return refuse(stream_fault(StreamFault::Kind::kEndsInHeader));
  const Status checked = check_stream_header(header);
  if (!checked.ok()) return refuse(checked);
  const std::vector<DomainGrid> grids = derive_domain_grid(header);

  print_progress("\nReading transformations.....");
  // Room for the records the stream's length allows at most, so that they
  // are written once and never moved; a header that promises a huge picture
  // costs nothing beyond what the file's blocks can fill.
  std::vector<TransformRecord> records;
  records.reserve(most_records(header, input_bytes));
  const Status read = read_transforms(reader, header, grids, records);
  if (!read.ok()) return refuse(read);
  if (controls.reduce > 1) {
    print_progress("Done.");
    return decode_reduced(image, records, header, controls);
  }
  magnify_records(records, controls.scale);

  const int width = header.width * controls.scale;
  const int height = header.height * controls.scale;
  const int stride = GrayPlane::spread_stride(height);
  GrayPlane current_plane(width, height, kStartingGrey, stride);
  GrayPlane next_plane(width, height, kStartingGrey, stride);
  print_progress("Done.");

  const bool fast = controls.method == DecodeMethod::kFast;
  // Prepared only for the fast iterations; it refers to `records`.
  std::optional<TransformPlan> plan;
  // The records' ranges are the stream's covering: they never overlap.
  if (fast) plan.emplace(records, iteration_workers(width, height));
  for (int i = 0; i < controls.iterations; ++i) {
    const int count = fast ? plan->apply(current_plane, next_plane)
                           : apply_transforms(records, current_plane, next_plane);
    current_plane.swap(next_plane);
    print_progress_format("\n%d transformations applied.", count);
    if (controls.progress) controls.progress(static_cast<double>(i + 1) / controls.iterations);
  }
  if (kDecoderSettings.postprocess != 0) {
    print_progress("\nPostprocessing Image.");
    if (fast) {
      smooth_borders_fast(records, header.max_depth, current_plane);
    } else {
      smooth_borders(records, header.max_depth, current_plane);
    }
  }
  const long written = copy_into(current_plane, image, plan ? &*plan : nullptr);
  print_progress_format("\n%ld pixels written to output file.\n", written);
  return true;
}

bool guarded_decode(const PixelRows& image, BitReader& reader, std::size_t input_bytes,
                    const DecodeControls& controls) {
  try {
    return decode(image, reader, input_bytes, controls);
  } catch (const std::bad_alloc&) {
    show_warning(status_of(StatusCode::kNoMemory));
    return false;
  }
}

// A format-2 stream's residual section is read by a second thread while
// the iterations run when it has at least this many bytes (about a tenth
// of a millisecond of reading): below, the thread's start costs more than
// it saves.
constexpr std::size_t kFormat2SharedResidualBytes = 2048;

// Whether the residual section of a stream takes longer to read than its
// iterations and filter take, by the times measured on photographs: about
// 55 ns a byte of the section, 165 ns a leaf and 1 ns a pixel of the
// decoding grid for ten iterations.
bool residual_reads_longer(const Stream2Contents& contents, std::size_t residual_bytes,
                           const DecodeControls& controls) {
  const double pixels = static_cast<double>(contents.header.width) * contents.header.height *
                        controls.scale * controls.scale / (controls.reduce * controls.reduce);
  const double iterating = (pixels * 0.95 + static_cast<double>(contents.leaves.size()) * 165.0) *
                           controls.iterations / 10.0;
  return static_cast<double>(residual_bytes) * 55.0 > iterating;
}

// The stream's own lines and the caller's progress as the iterations go:
// "Done." once the whole stream has been read, then a line for each
// iteration. While another thread still reads the residual section they
// wait, so that they come in the order of a decode on one thread and none
// follows a stream the residual section turns out to refuse.
class Format2Progress {
 public:
  Format2Progress(int leaves, const DecodeControls& controls)
      : leaves_(leaves), controls_(controls) {}

  // The whole stream has been read.
  void stream_read() {
    read_ = true;
    show();
  }
  void iterated(int count = 1) {
    iterated_ += count;
    show();
  }

 private:
  void show() {
    if (!read_) return;
    if (!done_shown_) {
      print_progress("Done.");
      done_shown_ = true;
    }
    for (; shown_ < iterated_; ++shown_) {
      print_progress_format("\n%d transformations applied.", leaves_);
      if (controls_.progress) {
        controls_.progress(static_cast<double>(shown_ + 1) / controls_.iterations);
      }
    }
  }

  int leaves_;
  const DecodeControls& controls_;
  bool read_ = false, done_shown_ = false;
  int iterated_ = 0, shown_ = 0;
};

// The iterations and edge filter of a read partition on the grid the
// controls ask for.
PaddedPicture2 iterate_and_filter2(const Stream2Contents& contents, const DecodeControls& controls,
                                   const ProgressHook& each_iteration) {
  PaddedPicture2 decoded =
      controls.reduce > 1
          ? iterate_stream2_reduced(contents, controls.reduce, controls.iterations, each_iteration)
          : iterate_stream2(contents, controls.scale, controls.iterations, each_iteration);
  const Stream2Header& header = contents.header;
  if (header.filter > 0) {
    filter_edges2(contents.leaves, header.filter, (header.flags & kStream2WideFilter) != 0,
                  &decoded);
  }
  return decoded;
}

// A whole format-2 stream: checked, read, iterated, filtered and copied
// into the picture's shared top-left part, with the lines the first
// format's decode prints. On two processors or more a long residual section
// is read by a second thread while the caller iterates.
bool decode_format2(const PixelRows& image, const std::uint8_t* data, std::size_t size,
                    const DecodeControls& controls) {
  Stream2Header header;
  const std::uint8_t* payload = nullptr;
  const Status read = read_stream2(data, size, &header, &payload);
  if (!read.ok()) return refuse(read);
  print_progress("\nReading transformations.....");
  Stream2Contents contents;
  Stream2Reader reader;
  const Status partition = reader.read_partition(data, size, &contents);
  if (!partition.ok()) return refuse(partition);

  Format2Progress progress(static_cast<int>(contents.leaves.size()), controls);
  PaddedPicture2 decoded;
  std::optional<WorkerTeam> team;
  if (reader.residual_bytes() >= kFormat2SharedResidualBytes && thread_count(0) > 1) {
    team.emplace(2);
  }
  if (!team || team->size() < 2) {
    const Status residual = reader.read_residual();
    if (!residual.ok()) return refuse(residual);
    progress.stream_read();
    decoded = iterate_and_filter2(contents, controls, [&](double) { progress.iterated(); });
  } else {
    // The longer of the two tasks, reading the section and iterating, is
    // the caller's at once, the other the helper's; whichever the helper has
    // not begun when the caller is done, the caller does too. Only the
    // caller shows progress: a helper's iterations are shown once it is done.
    const bool caller_iterates =
        !residual_reads_longer(contents, reader.residual_bytes(), controls);
    std::atomic<bool> residual_taken{false}, iterations_taken{false}, residual_read{false};
    Status residual;
    int helper_iterations = 0;
    const auto read_residual = [&] {
      if (residual_taken.exchange(true)) return;
      residual = reader.read_residual();
      residual_read.store(true, std::memory_order_release);
    };
    const auto iterate = [&](bool caller) {
      if (iterations_taken.exchange(true)) return;
      const ProgressHook shown = [&](double) {
        if (residual_read.load(std::memory_order_acquire) && residual.ok()) progress.stream_read();
        progress.iterated();
      };
      const ProgressHook counted = [&](double) { ++helper_iterations; };
      decoded = iterate_and_filter2(contents, controls, caller ? shown : counted);
    };
    team->run([&](int worker) {
      const bool caller = worker == 0;
      if (caller == caller_iterates) {
        iterate(caller);
        read_residual();
      } else {
        read_residual();
        iterate(caller);
      }
    });
    if (!residual.ok()) return refuse(residual);
    progress.stream_read();
    progress.iterated(helper_iterations);
  }
  if (header.filter > 0) print_progress("\nPostprocessing Image.");
  add_residual2(contents.residual, header, &decoded);
  const int width = std::min(image.width, decoded.picture_width);
  const int height = std::min(image.height, decoded.picture_height);
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* row = decoded.pixels.data() + static_cast<std::size_t>(y) * decoded.width;
    std::copy(row, row + width, image.rows[y]);
  }
  print_progress_format("\n%ld pixels written to output file.\n",
                        static_cast<long>(width) * height);
  return true;
}

bool guarded_decode_format2(const PixelRows& image, const std::uint8_t* data, std::size_t size,
                            const DecodeControls& controls) {
  try {
    return decode_format2(image, data, size, controls);
  } catch (const std::bad_alloc&) {
    show_warning(status_of(StatusCode::kNoMemory));
    return false;
  }
}

}  // namespace

bool decompress_buffer(const PixelRows& image, const std::uint8_t* data, std::size_t size) {
  return decompress_buffer(image, data, size, DecodeControls{});
}

Status check_decode_controls(const DecodeControls& controls) {
  if (controls.iterations < kFewestIterations || controls.iterations > kMostIterations) {
    return invalid_setting("iterations", allowed_range(kFewestIterations, kMostIterations));
  }
  const AllowedValues factors{AllowedValues::Kind::kGridFactor};
  if (!is_grid_factor(controls.scale)) return invalid_setting("scale", factors);
  if (!is_grid_factor(controls.reduce)) return invalid_setting("reduce", factors);
  if (controls.scale != 1 && controls.reduce != 1) {
    return invalid_setting("reduce", AllowedValues{AllowedValues::Kind::kOneWhenScaled});
  }
  return Status{};
}

bool decompress_buffer(const PixelRows& image, const std::uint8_t* data, std::size_t size,
                       const DecodeControls& controls) {
  const Status check = check_decode_controls(controls);
  if (!check.ok()) return refuse(check);
  if (has_stream2_signature(data, size)) {
    return guarded_decode_format2(image, data, size, controls);
  }
  BitReader reader(data, size);
  return guarded_decode(image, reader, size, controls);
}

}  // namespace qln
