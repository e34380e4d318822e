// Fuzz target: the format-2 decoder.
//
// A checksum stops almost every byte string at the door, so most inputs are
// made into streams that pass it: the first bytes choose the header's fields,
// each within its limits or one step outside them, the rest is the payload,
// and the payload size and CRC are filled in to match (now and then one of
// them, the version or the flags is left wrong on purpose: an unknown bit
// beside the known ones the input chose). An input whose
// first byte is a multiple of 8 is handed over as it is. Headers of more than
// kMaxPixels pixels are shrunk, so that every input decodes quickly.
//
// When the stream parses, the target checks that its leaves tile the picture
// (every pixel covered once, none of them outside the padded picture) and
// renders it at zoom 1, or 2 for small pictures, with 1 or 2 iterations: the
// picture must have the zoomed size.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "decoder/decode_stream2.h"
#include "stream/stream2_format.h"
#include "tests/fuzz/codec_fuzzing.h"

namespace {

constexpr long kMaxPixels = 128L * 128L;
constexpr long kZoomPixels = 32L * 32L;
constexpr std::size_t kChoiceBytes = 10;

void fail(const char* what) { qln::fuzzing::fail("decode2_fuzzer", what); }

// A value from lowest - 1 to highest + 1.
int around(std::uint8_t byte, int lowest, int highest) {
  return lowest - 1 + byte % (highest - lowest + 3);
}

void put16(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

void put32(std::uint8_t* p, std::uint32_t v) {
  put16(p, v >> 16);
  put16(p + 2, v & 0xFFFF);
}

// A stream built from the input (see above).
std::vector<std::uint8_t> stream_from(const std::uint8_t* data, std::size_t size) {
  const std::uint8_t* b = data;
  int width = ((b[1] & 0x0F) << 8) | b[2];  // 0..4095
  int height = ((b[1] >> 4) << 8) | b[3];
  if (b[4] == 0xFF) width = 4096;
  if (b[4] == 0xFE) height = 4096;
  if (static_cast<long>(width) * height > kMaxPixels) {
    width %= 129;
    height %= 129;
  }
  const int top_log2 = around(b[5] & 0x0F, 3, 6);
  const int min_log2 = around(b[5] >> 4, 1, top_log2);
  const std::uint8_t* payload = data + kChoiceBytes;
  const std::size_t payload_size = size - kChoiceBytes;

  std::vector<std::uint8_t> stream(qln::kStream2HeaderBytes);
  std::copy(qln::kStream2Signature, qln::kStream2Signature + 8, stream.begin());
  stream[8] = qln::kStream2Version;
  put16(&stream[9], static_cast<std::uint32_t>(width));
  put16(&stream[11], static_cast<std::uint32_t>(height));
  stream[13] = static_cast<std::uint8_t>((top_log2 << 4) | (min_log2 & 0x0F));
  stream[14] = static_cast<std::uint8_t>(around(b[6], 1, 64));
  stream[15] = static_cast<std::uint8_t>(around(b[7] & 0x0F, 2, 6));
  stream[16] = static_cast<std::uint8_t>(around(b[9], 0, 15));
  stream[17] = static_cast<std::uint8_t>((b[7] >> 4) & qln::kStream2KnownFlags);
  put32(&stream[18], static_cast<std::uint32_t>(payload_size));
  stream.insert(stream.end(), payload, payload + payload_size);
  // One defect in about one input in sixteen.
  const int defect = b[8] & 0x7F;
  if (defect == 1) stream[8] = 3;
  if (defect == 2) stream[17] |= static_cast<std::uint8_t>(0x10 << (b[7] >> 6));  // bit 4..7
  if (defect == 3) put32(&stream[18], static_cast<std::uint32_t>(payload_size + 1));
  if (defect == 4 && payload_size > 0)
    put32(&stream[18], static_cast<std::uint32_t>(payload_size - 1));
  std::uint32_t crc = qln::crc32_of(stream.data(), stream.size());
  if (defect == 5) crc ^= 1;
  stream.resize(stream.size() + 4);
  put32(&stream[stream.size() - 4], crc);
  if (defect == 6) stream.pop_back();
  return stream;
}

// Every pixel of the picture in exactly one leaf, every leaf inside the padded picture.
void check_tiling(const qln::Stream2Contents& contents) {
  const qln::Stream2Header& h = contents.header;
  const int top = 1 << h.top_log2;
  const int padded_width = (h.width + top - 1) / top * top;
  const int padded_height = (h.height + top - 1) / top * top;
  std::vector<std::uint8_t> covered(static_cast<std::size_t>(h.width) * h.height, 0);
  for (const qln::Leaf2& leaf : contents.leaves) {
    if (leaf.w_log2 < h.min_log2 || leaf.h_log2 < h.min_log2 || leaf.w_log2 > h.top_log2 ||
        leaf.h_log2 > h.top_log2 || leaf.x < 0 || leaf.y < 0 ||
        leaf.x + (1 << leaf.w_log2) > padded_width || leaf.y + (1 << leaf.h_log2) > padded_height) {
      fail("a leaf outside the padded picture or the header's block sizes");
    }
    if (leaf.x >= h.width || leaf.y >= h.height) fail("a leaf wholly outside the picture");
    const int right = std::min(h.width, leaf.x + (1 << leaf.w_log2));
    const int bottom = std::min(h.height, leaf.y + (1 << leaf.h_log2));
    for (int y = leaf.y; y < bottom; ++y) {
      for (int x = leaf.x; x < right; ++x) {
        if (covered[static_cast<std::size_t>(y) * h.width + x]++) fail("two leaves cover a pixel");
      }
    }
  }
  if (std::find(covered.begin(), covered.end(), 0) != covered.end()) {
    fail("a pixel no leaf covers");
  }
}

// The residual's blocks inside the picture's grid of them, each once, in
// the order the section codes them (rows of regions, quarters in turn), with
// a level that is not 0.
void check_residual(const qln::Stream2Contents& contents) {
  const qln::Residual2& r = contents.residual;
  if ((contents.header.flags & qln::kStream2Residual) == 0) {
    if (r.step != 0 || !r.blocks.empty()) fail("a residual without the flag");
    return;
  }
  if (r.step < 1 || r.step > qln::kMostResidualStep) fail("a residual step out of range");
  const qln::ResidualGrid2 grid(contents.header);
  long previous = -1;
  for (const qln::ResidualBlock2& b : r.blocks) {
    const int bx = b.index % grid.block_columns, by = b.index / grid.block_columns;
    if (b.index < 0 || by >= grid.block_rows) fail("a residual block outside the picture");
    const long order =
        ((static_cast<long>(by / 2) * grid.region_columns + bx / 2) << 2) + (by & 1) * 2 + (bx & 1);
    if (order <= previous) fail("residual blocks out of order");
    previous = order;
    bool any = false;
    for (const std::int16_t level : b.levels) any = any || level != 0;
    if (!any) fail("a coded residual block with every level 0");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  qln::fuzzing::silence_codec();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < kChoiceBytes) return 0;
  std::vector<std::uint8_t> stream;
  if (data[0] % 8 == 0) {
    stream.assign(data + 1, data + size);
  } else {
    stream = stream_from(data, size);
  }

  qln::Stream2Contents contents;
  const qln::Status parsed = qln::parse_stream2(stream.data(), stream.size(), &contents);
  if (!parsed.ok()) {
    if (parsed.code != qln::StatusCode::kInvalidStream ||
        parsed.fault.kind == qln::StreamFault::Kind::kNone) {
      fail("a refusal without a fault");
    }
    return 0;
  }
  const qln::Stream2Header& h = contents.header;
  const long pixels = static_cast<long>(h.width) * h.height;
  if (pixels > kMaxPixels) return 0;  // a raw input can name any size
  check_tiling(contents);
  check_residual(contents);

  const int zoom = (data[0] & 0x08) && pixels <= kZoomPixels ? 2 : 1;
  const int iterations = 1 + (data[0] >> 7);
  const qln::Picture2 picture = qln::render_stream2(contents, zoom, iterations);
  if (picture.width != zoom * h.width || picture.height != zoom * h.height ||
      picture.pixels.size() != static_cast<std::size_t>(picture.width) * picture.height) {
    fail("the picture does not have the stream's size times the zoom");
  }
  return 0;
}
