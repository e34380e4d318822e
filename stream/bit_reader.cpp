// BitReader: field unpacking with the end of input read as all-ones bytes.
#include "stream/bit_reader.h"

#include <array>
#include <cstddef>

namespace qln {
namespace {

// Each byte with its bits in the opposite order. The first bit read is bit 0
// of a field, and bytes are read from their top bit down, so each run of
// bits taken from one byte is mirrored into place.
constexpr std::array<std::uint8_t, 256> kMirrored = [] {
  std::array<std::uint8_t, 256> table{};
  for (int byte = 0; byte < 256; ++byte) {
    int mirrored = 0;
    for (int bit = 0; bit < 8; ++bit) mirrored |= ((byte >> bit) & 1) << (7 - bit);
    table[static_cast<std::size_t>(byte)] = static_cast<std::uint8_t>(mirrored);
  }
  return table;
}();

}  // namespace

void BitReader::load_byte() {
  current_is_eof_ = next_index_ >= size_;
  current_byte_ = current_is_eof_ ? 0xFFFFFFFFu : std::uint32_t{data_[next_index_++]};
}

void BitReader::start_reading() {
  overran_ = false;
  load_byte();
  current_byte_ <<= 1;
  bit_position_ = 1;
}

std::uint32_t BitReader::get_bits(int width) {
  std::uint32_t result = 0;
  int done = 0;
  while (done < width) {
    // The current byte still holds 9 - bit_position_ bits, the next in bit 8.
    const int left_in_byte = 9 - bit_position_;
    const int take = width - done < left_in_byte ? width - done : left_in_byte;
    if (current_is_eof_) overran_ = true;
    const std::uint32_t run = (current_byte_ >> (9 - take)) & ((1u << take) - 1u);
    result |= static_cast<std::uint32_t>(kMirrored[run << (8 - take)]) << done;
    done += take;
    if (take == left_in_byte) {
      load_byte();
      bit_position_ = 1;
      current_byte_ <<= 1;
    } else {
      bit_position_ += take;
      current_byte_ <<= take;
    }
  }
  return result;
}

}  // namespace qln
