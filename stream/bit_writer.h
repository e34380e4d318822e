// BitWriter: packs fields of 0 to 32 bits into bytes, least significant bit of
// a field first, each byte filled from its most significant bit down.
#pragma once

#include <cstdint>
#include <vector>

namespace qln {

class BitWriter {
 public:
  // Appends bytes to a buffer the caller owns.
  explicit BitWriter(std::vector<std::uint8_t>* buffer) : buffer_(buffer) {}

  // Appends the `width` lowest bits of `value`, bit 0 first. Width 0 writes
  // nothing; widths above 32 are not supported.
  void put_bits(int width, std::uint32_t value);

  // Completes the last byte with 0 bits, if any bits are pending.
  void flush_bits();

  // Bytes appended so far, the flushed last byte included.
  int bytes_written() const { return byte_count_; }

 private:
  void emit_byte(std::uint32_t byte);

  std::vector<std::uint8_t>* buffer_ = nullptr;
  std::uint32_t pending_bits_ = 0;  // current byte, shifted so the next bit goes to bit 0
  int bit_position_ = 1;            // 1..8, next bit of the current byte from the top
  int byte_count_ = 0;
};

}  // namespace qln
