// BitWriter: field packing, one byte written as soon as its eighth bit is placed.
#include "stream/bit_writer.h"

namespace qln {

void BitWriter::emit_byte(std::uint32_t byte) {
  if (buffer_ != nullptr) buffer_->push_back(static_cast<std::uint8_t>(byte & 0xFFu));
  ++byte_count_;
}

namespace {

// The eight bits of a byte in the opposite order.
struct ReversedBytes {
  std::uint8_t table[256];
  ReversedBytes() {
    for (int v = 0; v < 256; ++v) {
      int r = 0;
      for (int bit = 0; bit < 8; ++bit) r |= ((v >> bit) & 1) << (7 - bit);
      table[v] = static_cast<std::uint8_t>(r);
    }
  }
};
const ReversedBytes kReversed;

}  // namespace

void BitWriter::put_bits(int width, std::uint32_t value) {
  // The bits placed in the current byte, the first one highest; up to a
  // byte's worth of the field is appended at a time, its bit 0 first.
  std::uint32_t placed = pending_bits_ >> 1;
  int count = bit_position_ - 1;
  while (width > 0) {
    const int take = width < 8 - count ? width : 8 - count;
    const std::uint32_t chunk = kReversed.table[value & ((1u << take) - 1u)] >> (8 - take);
    placed = (placed << take) | chunk;
    count += take;
    value >>= take;
    width -= take;
    if (count == 8) {
      emit_byte(placed);
      placed = 0;
      count = 0;
    }
  }
  pending_bits_ = placed << 1;
  bit_position_ = count + 1;
}

void BitWriter::flush_bits() {
  if (bit_position_ == 1) return;
  // pending_bits_ holds (bit_position_ - 1) bits shifted one place left; the
  // first of them belongs in bit 7 of the byte.
  emit_byte(pending_bits_ << (8 - bit_position_));
  pending_bits_ = 0;
  bit_position_ = 1;
}

}  // namespace qln
