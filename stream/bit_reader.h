// BitReader: unpacks the fields a BitWriter packed, reading one byte ahead.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qln {

class BitReader {
 public:
  // Reads a buffer the caller owns and keeps alive while reading.
  BitReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  // Fetches the first byte; called once before the first field.
  void start_reading();

  // Returns the next `width` bits (0..32), the first bit read as bit 0. Past
  // the end of the input every bit reads as 1, as though the input went on
  // in bytes with all bits set.
  std::uint32_t get_bits(int width);

  // True once a bit was delivered from beyond the end of the input, that is,
  // some field was not really in the file.
  bool overran() const { return overran_; }

 private:
  void load_byte();

  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t next_index_ = 0;
  std::uint32_t current_byte_ = 0;  // next bit to deliver sits in bit 8
  bool current_is_eof_ = false;
  int bit_position_ = 1;
  bool overran_ = false;
};

}  // namespace qln
