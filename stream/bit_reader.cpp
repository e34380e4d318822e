// BitReader: field unpacking with the end of input read as all-ones bytes.
#include "stream/bit_reader.h"

namespace qln {

void BitReader::load_byte() {
  int byte = EOF;
  if (file_ != nullptr) {
    byte = std::fgetc(file_);
  } else if (next_index_ < size_) {
    byte = data_[next_index_++];
  }
  current_is_eof_ = (byte == EOF);
  current_byte_ = current_is_eof_ ? 0xFFFFFFFFu : static_cast<std::uint32_t>(byte);
}

void BitReader::start_reading() {
  overran_ = false;
  load_byte();
  current_byte_ <<= 1;
  bit_position_ = 1;
}

std::uint32_t BitReader::get_bits(int width) {
  std::uint32_t result = 0;
  for (int j = 0; j < width; ++j) {
    if (current_is_eof_) overran_ = true;
    if (current_byte_ & 0x100u) result |= (1u << j);
    if (bit_position_ == 8) {
      load_byte();
      bit_position_ = 0;
    }
    ++bit_position_;
    current_byte_ <<= 1;
  }
  return result;
}

}  // namespace qln
