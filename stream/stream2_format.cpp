// The format-2 stream's header, checksum and assembly.
#include "stream/stream2_format.h"

#include <array>
#include <cstring>

namespace qln {
namespace {

// crc_tables()[0] is the byte-at-a-time table; table k advances a byte's
// remainder by k more zero bytes, so that eight bytes are taken at once.
using CrcTables = std::array<std::array<std::uint32_t, 256>, 8>;
// The tables are computed once, on the first call, by the initialiser of a function-local static,
// which C++ runs only once even when several threads arrive together. Later calls return the same
// tables by reference.
const CrcTables& crc_tables() {
  static const CrcTables tables = [] {
    CrcTables t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      // One step for each bit of the byte, lowest first, as the reflected polynomial needs. For n
      // = 128 seven shifts bring c down to 1 and the eighth step gives 0xEDB88320, so that is
      // t[0][128].
      for (int k = 0; k < 8; ++k) c = (c & 1u) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[0][n] = c;
    }
    // k must rise from 1, because each table is built from the finished one before it and from
    // table 0.
    for (int k = 1; k < 8; ++k) {
      for (std::uint32_t n = 0; n < 256; ++n)
        t[k][n] = (t[k - 1][n] >> 8) ^ t[0][t[k - 1][n] & 0xFFu];
    }
    return t;
  }();
  return tables;
}

// Built from shifts, so the result does not depend on the host's byte order or on p being aligned.
// The reflected CRC wants the earliest byte in the lowest bits, unlike the stream's own big-endian
// fields.
std::uint32_t little32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
         (std::uint32_t{p[3]} << 24);
}

std::uint32_t get16(const std::uint8_t* p) { return (std::uint32_t{p[0]} << 8) | p[1]; }
std::uint32_t get32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         p[3];
}
// Stores the low 16 bits and drops higher ones, so the caller keeps v within 65535.
void put16(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
void put32(std::uint8_t* p, std::uint32_t v) {
  put16(p, v >> 16);
  put16(p + 2, v & 0xFFFFu);
}

// Overwrites the last four bytes with the checksum of everything before them. The stream must
// already have its full length, trailer included, and any later change to a byte calls for another
// seal.
void seal(std::vector<std::uint8_t>* stream) {
  const std::size_t body = stream->size() - kStream2TrailerBytes;
  put32(stream->data() + body, crc32_of(stream->data(), body));
}

}  // namespace

std::uint32_t crc32_of(const std::uint8_t* data, std::size_t size) {
  const CrcTables& t = crc_tables();
  std::uint32_t c = 0xFFFFFFFFu;
  std::size_t i = 0;
  // The remainder so far is folded into the first four bytes only. The first byte has seven more
  // behind it in the group and so uses table 7, the last has none and uses table 0. A size of 21
  // takes two rounds here and leaves five bytes to the loop below.
  for (; i + 8 <= size; i += 8) {
    const std::uint32_t low = c ^ little32(data + i), high = little32(data + i + 4);
    c = t[7][low & 0xFFu] ^ t[6][(low >> 8) & 0xFFu] ^ t[5][(low >> 16) & 0xFFu] ^ t[4][low >> 24] ^
        t[3][high & 0xFFu] ^ t[2][(high >> 8) & 0xFFu] ^ t[1][(high >> 16) & 0xFFu] ^
        t[0][high >> 24];
  }
  for (; i < size; ++i) c = t[0][(c ^ data[i]) & 0xFFu] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

bool has_stream2_signature(const std::uint8_t* data, std::size_t size) {
  // The size is tested first, so memcmp does not read past a shorter buffer.
  return size >= sizeof kStream2Signature &&
         std::memcmp(data, kStream2Signature, sizeof kStream2Signature) == 0;
}

Status check_stream2_header(const Stream2Header& h) {
  using Kind = StreamFault::Kind;
  Status status;
  // The first fault found is the one reported. top_log2 is checked before min_log2 because it is
  // the upper limit of min_log2.
  if (h.width < 1 || h.width > 4095 || h.height < 1 || h.height > 4095) {
    status = stream_fault(Kind::kPictureSize);
  } else if (h.top_log2 < kSmallestTopBlockLog2 || h.top_log2 > kLargestTopBlockLog2) {
    status = stream_fault(Kind::kLargestBlock);
    status.fault.value = h.top_log2;
  } else if (h.min_log2 < kSmallestBlockLog2 || h.min_log2 > h.top_log2) {
    status = stream_fault(Kind::kSmallestBlock);
    status.fault.value = h.min_log2;
    status.fault.limit = h.top_log2;
  } else if (h.dc_step < 1 || h.dc_step > kMaxDcStep) {
    status = stream_fault(Kind::kMeanStep);
    status.fault.value = h.dc_step;
  } else if (h.scale_bits < kFewestScaleBits || h.scale_bits > kMostScaleBits) {
    status = stream_fault(Kind::kScalePrecision);
    status.fault.value = h.scale_bits;
  } else if (h.filter < 0 || h.filter > kStrongestFilter) {
    status = stream_fault(Kind::kFilterStrength);
    status.fault.value = h.filter;
  }
  // Set after the chain, since each branch assigns a whole new status and would lose them.
  status.fault.width = h.width;
  status.fault.height = h.height;
  return status;
}

Status read_stream2_header(const std::uint8_t* data, std::size_t size, Stream2Header* header) {
  using Kind = StreamFault::Kind;
  if (!has_stream2_signature(data, size)) return stream_fault(Kind::kNoSignature);
  if (size < kStream2HeaderBytes) return stream_fault(Kind::kEndsInHeader);
  if (data[8] != kStream2Version) {
    Status status = stream_fault(Kind::kUnknownVersion);
    status.fault.value = data[8];
    return status;
  }
  Stream2Header h;
  h.width = static_cast<int>(get16(data + 9));
  h.height = static_cast<int>(get16(data + 11));
  // Both block sizes share one byte: 0x52 gives top_log2 5 and min_log2 2.
  h.top_log2 = data[13] >> 4;
  h.min_log2 = data[13] & 0x0F;
  h.dc_step = data[14];
  h.scale_bits = data[15];
  h.filter = data[16];
  if ((data[17] & ~kStream2KnownFlags) != 0) return stream_fault(Kind::kUnknownFlags);
  h.flags = data[17];
  h.payload_size = get32(data + 18);
  // The fields are gathered in a local header and copied out only once they pass, so *header keeps
  // its old value on a refusal.
  const Status checked = check_stream2_header(h);
  if (!checked.ok()) return checked;
  *header = h;
  return Status{};
}

// On success *payload points into data, so the caller's buffer must outlive its use. On a refusal
// neither output is written.
Status read_stream2(const std::uint8_t* data, std::size_t size, Stream2Header* header,
                    const std::uint8_t** payload) {
  using Kind = StreamFault::Kind;
  // Header and trailer alone take 26 bytes. The signature is asked for first, so short foreign
  // data still gets kNoSignature from read_stream2_header.
  if (has_stream2_signature(data, size) && size < kStream2HeaderBytes + kStream2TrailerBytes) {
    return stream_fault(Kind::kEndsInHeader);
  }
  Stream2Header h;
  const Status read = read_stream2_header(data, size, &h);
  if (!read.ok()) return read;
  const std::size_t expected = kStream2HeaderBytes + std::size_t{h.payload_size} + kStream2TrailerBytes;
  if (size < expected) return stream_fault(Kind::kShorterThanHeader);
  if (size > expected) return stream_fault(Kind::kBytesAfterEnd);
  const std::size_t body = size - kStream2TrailerBytes;
  // Compared last, once the exact length has shown where the trailer lies.
  if (crc32_of(data, body) != get32(data + body)) return stream_fault(Kind::kChecksum);
  *header = h;
  *payload = data + kStream2HeaderBytes;
  return Status{};
}

std::vector<std::uint8_t> assemble_stream2(Stream2Header h, const std::vector<std::uint8_t>& payload) {
  std::vector<std::uint8_t> out(kStream2HeaderBytes + payload.size() + kStream2TrailerBytes);
  std::memcpy(out.data(), kStream2Signature, sizeof kStream2Signature);
  out[8] = kStream2Version;
  put16(out.data() + 9, static_cast<std::uint32_t>(h.width));
  put16(out.data() + 11, static_cast<std::uint32_t>(h.height));
  // Sizes 5 and 2 pack to 0x52. Nothing here checks the fields, so the caller passes a header that
  // check_stream2_header accepts.
  out[13] = static_cast<std::uint8_t>((h.top_log2 << 4) | h.min_log2);
  out[14] = static_cast<std::uint8_t>(h.dc_step);
  out[15] = static_cast<std::uint8_t>(h.scale_bits);
  out[16] = static_cast<std::uint8_t>(h.filter);
  out[17] = static_cast<std::uint8_t>(h.flags);
  put32(out.data() + 18, static_cast<std::uint32_t>(payload.size()));
  // An empty vector may give a null data(), which memcpy must not be passed even for zero bytes.
  if (!payload.empty()) std::memcpy(out.data() + kStream2HeaderBytes, payload.data(), payload.size());
  seal(&out);
  return out;
}

// Length and payload stay as they are, so two patched bytes and a new checksum are enough. The
// other flags survive: 0x0B with wide false becomes 0x09.
void set_stream2_filter(std::vector<std::uint8_t>* stream, int filter, bool wide) {
  (*stream)[16] = static_cast<std::uint8_t>(filter);
  (*stream)[17] = static_cast<std::uint8_t>(wide ? (*stream)[17] | kStream2WideFilter
                                                 : (*stream)[17] & ~kStream2WideFilter);
  seal(stream);
}

}  // namespace qln
