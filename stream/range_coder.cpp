// The adaptive binary range coder of format-2 streams.
#include "stream/range_coder.h"

#include <array>
#include <cmath>

namespace qln {
namespace {

// cost[p >> 4] = -log2(p / 4096) in 1/256 bit units, p the chance of the bit.
const std::array<std::uint16_t, 257>& cost_table() {
  static const std::array<std::uint16_t, 257> table = [] {
    std::array<std::uint16_t, 257> t{};
    for (int i = 0; i <= 256; ++i) {
      // Entry 0 covers p below 16 and takes 8 instead, as log2(0) is infinite: 8/4096 costs 9
      // bits, stored as 2304.
      const double p = (i == 0 ? 8.0 : i * 16.0) / 4096.0;
      t[i] = static_cast<std::uint16_t>(std::lround(-std::log2(p) * 256.0));
    }
    return t;
  }();
  return table;
}

}  // namespace

int RangeEncoder::code(BitModel& model, int bit) {
  const std::uint32_t bound = (range_ >> kModelBits) * model.p0;
  if (bit == 0) {
    range_ = bound;
  } else {
    low_ += bound;
    range_ -= bound;
  }
  // Adapts only after the split has used the old p0; the decoder keeps the same order, or the two
  // models would drift apart.
  adapt(model, bit);
  while (range_ < kRangeTop) {
    range_ <<= 8;
    shift_low();
  }
  return bit;
}

void RangeEncoder::code_plain(std::uint32_t value, int count) {
  for (int i = count - 1; i >= 0; --i) {
    range_ >>= 1;
    if ((value >> i) & 1u) low_ += range_;
    while (range_ < kRangeTop) {
      range_ <<= 8;
      shift_low();
    }
  }
}

void RangeEncoder::shift_low() {
  // A top byte below 0xFF can absorb a later carry, and a carry already in bit 32 settles the held
  // bytes. Otherwise the 0xFF is only counted in pending_, since a carry could still turn it into
  // 0x00.
  if (static_cast<std::uint32_t>(low_) < 0xFF000000u || (low_ >> 32) != 0) {
    const std::uint8_t carry = static_cast<std::uint8_t>(low_ >> 32);
    std::uint8_t byte = cache_;
    do {
      if (first_) {
        first_ = false;  // always 0: a carry never reaches the first byte
      } else {
        out_->push_back(static_cast<std::uint8_t>(byte + carry));
      }
      byte = 0xFF;
    } while (--pending_ != 0);
    cache_ = static_cast<std::uint8_t>(low_ >> 24);
  }
  ++pending_;
  // Drops the carry and the top byte, which cache_ or pending_ now accounts for.
  low_ = (low_ & 0x00FFFFFFu) << 8;
}

void RangeEncoder::finish() {
  // Five shifts push out the held-back bytes and then all four bytes of low_.
  for (int i = 0; i < 5; ++i) shift_low();
}

RangeDecoder::RangeDecoder(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {
  for (int i = 0; i < 4; ++i) code_ = (code_ << 8) | next_byte();
}

std::uint32_t RangeDecoder::code_plain(std::uint32_t /*value*/, int count) {
  std::uint32_t value = 0;
  for (int i = 0; i < count; ++i) {
    range_ >>= 1;
    std::uint32_t bit = 0;
    // code_ is kept relative to the encoder's low end, so the upper half means a 1.
    if (code_ >= range_) {
      code_ -= range_;
      bit = 1;
    }
    value = (value << 1) | bit;
    while (range_ < kRangeTop) {
      range_ <<= 8;
      code_ = (code_ << 8) | next_byte();
    }
  }
  return value;
}

int BitCounter::bit_cost(std::uint16_t p0, int bit) {
  const int p = bit == 0 ? p0 : (1 << kModelBits) - p0;
  // An even chance, p = 2048, reads entry 128 and costs 256, one whole bit.
  return cost_table()[p >> 4];
}

int BitCounter::code(BitModel& model, int bit) {
  cost_ += bit_cost(model.p0, bit);
  adapt(model, bit);
  return bit;
}

}  // namespace qln
