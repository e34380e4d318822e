// The format-2 .qln stream: signature, header, range-coded payload, checksum.
//
// All multi-byte fields are big-endian. Byte offsets:
//
//   0       8      9      11     13      14        15       16      17     18        22        22+N
//   +-------+------+------+------+-------+---------+--------+-------+------+---------+---------+-------+
//   | sig   | ver  | width|height|blocks |dc_step  |scale   |filter |flags |payload  | payload |
//   crc32 | | 8 B   | 1 B  | 2 B  | 2 B  | 1 B   | 1 B     |bits 1 B| 1 B   | 1 B  |size N 4B| N
//   bytes | 4 B   |
//   +-------+------+------+------+-------+---------+--------+-------+------+---------+---------+-------+
//
//   sig       00 51 4C 4E 0D 0A 1A 0A  ("\0QLN\r\n\x1a\n"). Read as a format-1
//             header its first four bits give a minimum depth of 0, which
//             every format-1 reader refuses.
//   ver       2
//   width, height   1..4095
//   blocks    high nibble: log2 of the largest block side, 3..6; low nibble:
//             log2 of the smallest, 1..largest
//   dc_step   1..64: the step of the block means' quantiser
//   scale bits 2..6: a scale code q stands for q / 2^scale_bits, |q| <= 2^scale_bits
//   filter    0..15: the strength of the block-edge filter, 0 for none
//   flags     bit 0: mean steps by block size (each leaf's mean quantised
//             with a step scaled from dc_step by its size class);
//             bit 1: the edge filter's wide thresholds;
//             bit 2: a residual section after the partition, added to the
//             picture after the edge filter (stream/residual2_codes.h);
//             bit 3: gradients (a flat leaf's record may add a plane to
//             its mean: its rises across the block and down it);
//             bits 4..7: 0 (a reader refuses any other)
//   payload size    N, the bytes of the range-coded payload that follows
//   crc32     CRC-32 (reflected, polynomial 0xEDB88320, as zlib and PNG) of
//             bytes 0 .. 22+N-1; the file ends right after it.
//
// The payload, its symbols and how a picture is decoded from it are written
// down in docs/format-2.md.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "stream/status.h"

namespace qln {

constexpr std::uint8_t kStream2Signature[8] = {0x00, 0x51, 0x4C, 0x4E, 0x0D, 0x0A, 0x1A, 0x0A};
constexpr int kStream2Version = 2;
constexpr std::size_t kStream2HeaderBytes = 22;
constexpr std::size_t kStream2TrailerBytes = 4;

constexpr int kSmallestBlockLog2 = 1;
constexpr int kLargestBlockLog2 = 6;
constexpr int kLargestTopBlockLog2 = 6;
constexpr int kSmallestTopBlockLog2 = 3;
constexpr int kMaxDcStep = 64;
constexpr int kFewestScaleBits = 2;
constexpr int kMostScaleBits = 6;
constexpr int kStrongestFilter = 15;

// The header's flags.
constexpr int kStream2MeanStepsBySize = 0x01;
constexpr int kStream2WideFilter = 0x02;
constexpr int kStream2Residual = 0x04;
constexpr int kStream2Gradients = 0x08;
constexpr int kStream2KnownFlags =
    kStream2MeanStepsBySize | kStream2WideFilter | kStream2Residual | kStream2Gradients;

struct Stream2Header {
  int width = 0;
  int height = 0;
  int top_log2 = 5;     // the largest blocks, the partition's roots, are 2^top_log2 square
  int min_log2 = 2;     // no block side is below 2^min_log2
  int dc_step = 2;
  int scale_bits = 4;
  int filter = 0;
  int flags = 0;  // kStream2MeanStepsBySize, kStream2WideFilter, kStream2Gradients
  std::uint32_t payload_size = 0;
};

// Whether the bytes begin with the format-2 signature (only the signature
// is looked at).
bool has_stream2_signature(const std::uint8_t* data, std::size_t size);

// Reads and checks the header and the checksum of a whole format-2 stream.
// Returns kOk with the header and the payload's place, or kInvalidStream
// with the fault.
Status read_stream2(const std::uint8_t* data, std::size_t size, Stream2Header* header,
                    const std::uint8_t** payload);

// Reads and checks the header alone, from the first kStream2HeaderBytes
// bytes: the payload and the checksum are not looked at. Refuses as
// read_stream2 does.
Status read_stream2_header(const std::uint8_t* data, std::size_t size, Stream2Header* header);

// Checks the header's fields alone (the header's width and height are
// always in the status's fault).
Status check_stream2_header(const Stream2Header& header);

// The whole stream: header (payload_size taken from the payload), payload, checksum.
std::vector<std::uint8_t> assemble_stream2(Stream2Header header,
                                           const std::vector<std::uint8_t>& payload);

// Rewrites the filter byte of a stream assemble_stream2 made, its wide-filter
// flag, and its checksum.
void set_stream2_filter(std::vector<std::uint8_t>* stream, int filter, bool wide);

// CRC-32 as zlib's crc32(0, data, size).
std::uint32_t crc32_of(const std::uint8_t* data, std::size_t size);

}  // namespace qln
