// BitWriter: packs fields of 0 to 32 bits into bytes, least significant bit of
// a field first, each byte filled from its most significant bit down.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

namespace qln {

class BitWriter {
 public:
  // Writes through the standard single-byte output of an open file that the
  // caller owns; the writer never closes it.
  explicit BitWriter(std::FILE* file) : file_(file) {}
  // Appends bytes to a buffer the caller owns (tests, in-memory streams).
  explicit BitWriter(std::vector<std::uint8_t>* buffer) : buffer_(buffer) {}

  // Appends the `width` lowest bits of `value`, bit 0 first. Width 0 writes
  // nothing; widths above 32 are not supported.
  void put_bits(int width, std::uint32_t value);

  // Completes the last byte with 0 bits, if any bits are pending.
  void flush_bits();

  // Bytes handed to the output so far, the flushed last byte included. A byte
  // that failed to reach a file still counts; see failed().
  int bytes_written() const { return byte_count_; }

  // flush_bits, then pushes the file's buffered bytes out to it.
  void finish();

  // True once any byte could not be written to the file. Bytes still in the
  // file's buffer are only known to have failed after finish().
  bool failed() const;

 private:
  void emit_byte(std::uint32_t byte);

  std::FILE* file_ = nullptr;
  std::vector<std::uint8_t>* buffer_ = nullptr;
  std::uint32_t pending_bits_ = 0;  // current byte, shifted so the next bit goes to bit 0
  int bit_position_ = 1;            // 1..8, next bit of the current byte from the top
  int byte_count_ = 0;
  bool failed_ = false;
};

}  // namespace qln
