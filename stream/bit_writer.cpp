// BitWriter: field packing, one byte written as soon as its eighth bit is placed.
#include "stream/bit_writer.h"

namespace qln {

void BitWriter::emit_byte(std::uint32_t byte) {
  const int value = static_cast<int>(byte & 0xFFu);
  if (file_ != nullptr) {
    if (std::fputc(value, file_) == EOF) failed_ = true;
  } else if (buffer_ != nullptr) {
    buffer_->push_back(static_cast<std::uint8_t>(value));
  }
  ++byte_count_;
}

void BitWriter::put_bits(int width, std::uint32_t value) {
  for (int i = 0; i < width; ++i) {
    if (value & 1u) pending_bits_ |= 1u;
    if (bit_position_ == 8) {
      emit_byte(pending_bits_);
      pending_bits_ = 0;
      bit_position_ = 0;
    }
    ++bit_position_;
    pending_bits_ <<= 1;
    value >>= 1;
  }
}

void BitWriter::flush_bits() {
  if (bit_position_ == 1) return;
  // pending_bits_ holds (bit_position_ - 1) bits shifted one place left; the
  // first of them belongs in bit 7 of the byte.
  emit_byte(pending_bits_ << (8 - bit_position_));
  pending_bits_ = 0;
  bit_position_ = 1;
}

void BitWriter::finish() {
  flush_bits();
  // Buffered bytes reach the file here, so that failed() is conclusive.
  if (file_ != nullptr && std::fflush(file_) != 0) failed_ = true;
}

bool BitWriter::failed() const { return failed_ || (file_ != nullptr && std::ferror(file_)); }

}  // namespace qln
