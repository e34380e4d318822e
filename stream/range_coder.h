// RangeEncoder / RangeDecoder: the adaptive binary range coder of format-2
// streams, and the bit costs its encoder's searches count with.
//
// Every binary decision is coded with a probability that adapts as it is
// used. A probability is the chance of a 0 in units of 1/4096, kept in
// 1..4095; after coding bit b it moves a sixteenth of the way towards b:
//   b = 0:  p += (4096 - p) >> 4        b = 1:  p -= p >> 4
//
// The coder keeps a 32-bit range and, in the encoder, a 33-bit low end. A
// bit coded with probability p splits the range at bound = (range >> 12) * p:
// a 0 keeps [low, low + bound), a 1 keeps [low + bound, low + range). While
// the range is below 2^24 it is shifted up by a byte, the byte leaving low
// going to the output (a carry out of low adds 1 to the bytes already held
// back). The encoder ends by pushing out the five bytes of low; the first
// byte it ever emits is always 0 and is not stored. The decoder starts with
// code = the first four bytes of the payload, big-endian, and reads one byte
// more at every shift; bytes past the end of the payload read as 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qln {

// One adaptive probability of a 0, in 1/4096 units.
struct BitModel {
  std::uint16_t p0 = 2048;
};

constexpr int kModelBits = 12;
constexpr int kModelShift = 4;
// The range is shifted up a byte at a time while it is below this.
constexpr std::uint32_t kRangeTop = 1u << 24;

inline void adapt(BitModel& model, int bit) {
  if (bit == 0) {
    model.p0 = static_cast<std::uint16_t>(model.p0 + (((1 << kModelBits) - model.p0) >> kModelShift));
  } else {
    model.p0 = static_cast<std::uint16_t>(model.p0 - (model.p0 >> kModelShift));
  }
}

class RangeEncoder {
 public:
  explicit RangeEncoder(std::vector<std::uint8_t>* out) : out_(out) {}

  // Codes `bit` (0 or 1) with the model and adapts it; returns the bit.
  int code(BitModel& model, int bit);
  // Codes the `count` low bits of value, highest first, at probability 1/2.
  void code_plain(std::uint32_t value, int count);
  // Pushes out the last bytes; the coder takes no bit afterwards.
  void finish();

 private:
  void shift_low();

  std::vector<std::uint8_t>* out_;
  std::uint64_t low_ = 0;
  std::uint32_t range_ = 0xFFFFFFFFu;
  std::uint8_t cache_ = 0;
  std::uint64_t pending_ = 1;  // the held-back byte and the 0xFF bytes after it
  bool first_ = true;          // the first byte emitted is always 0 and dropped
};

class RangeDecoder {
 public:
  RangeDecoder(const std::uint8_t* data, std::size_t size);

  // Decodes a bit with the model and adapts it. `bit` is ignored: it is
  // there so that the writer's and the reader's symbol code is one template.
  // Inline: the reader spends most of its time here.
  int code(BitModel& model, int /*bit*/ = 0) {
    const std::uint32_t bound = (range_ >> kModelBits) * model.p0;
    int bit;
    if (code_ < bound) {
      range_ = bound;
      bit = 0;
    } else {
      code_ -= bound;
      range_ -= bound;
      bit = 1;
    }
    adapt(model, bit);
    while (range_ < kRangeTop) {
      range_ <<= 8;
      code_ = (code_ << 8) | next_byte();
    }
    return bit;
  }
  std::uint32_t code_plain(std::uint32_t value, int count);

  // Whether the decoder has read more bytes than the payload holds (beyond
  // the four a finished encoder may leave unread).
  bool overran() const { return position_ > size_ + 4; }
  // The bytes taken in so far (four ahead of the bits decoded), past the
  // payload's end counted too.
  std::size_t bytes_read() const { return position_; }

 private:
  std::uint8_t next_byte() { return position_ < size_ ? data_[position_++] : (++position_, 0); }

  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t position_ = 0;
  std::uint32_t range_ = 0xFFFFFFFFu;
  std::uint32_t code_ = 0;
};

// Counts the cost of bits, in 1/256 bit units, as the coder would spend
// them, adapting the models it is given as the coder would.
class BitCounter {
 public:
  int code(BitModel& model, int bit);
  std::uint32_t code_plain(std::uint32_t value, int count) {
    cost_ += static_cast<std::int64_t>(count) << 8;
    return value;
  }
  std::int64_t cost() const { return cost_; }
  void reset() { cost_ = 0; }

  // The cost of coding `bit` with probability p0 of a 0, in 1/256 bit units.
  static int bit_cost(std::uint16_t p0, int bit);

 private:
  std::int64_t cost_ = 0;
};

}  // namespace qln
