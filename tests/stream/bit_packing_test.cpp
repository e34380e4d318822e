// Bit order, byte completion and end-of-input behaviour of BitWriter/BitReader.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <vector>

#include "stream/bit_reader.h"
#include "stream/bit_writer.h"

namespace qln {
namespace {

// Checks that a bit writer and a bit reader agree on one bit order: bit 0 of a value goes first,
// into the highest free bit of the current byte. Tables of width and value pairs run through pack,
// which writes and flushes them, and the bytes are compared with expected ones or read back. The
// bytes carry no field marks, so reading has to repeat the widths in the order written. Short byte
// arrays cover reading past the end, where ones are delivered and overran becomes true.
struct Field {
  int width;
  std::uint32_t value;
};

struct PackCase {
  const char* name;
  std::vector<Field> fields;
  std::vector<std::uint8_t> bytes;
};

std::vector<std::uint8_t> pack(const std::vector<Field>& fields) {
  std::vector<std::uint8_t> bytes;
  BitWriter writer(&bytes);
  for (const Field& field : fields) writer.put_bits(field.width, field.value);
  writer.flush_bits();
  EXPECT_EQ(writer.bytes_written(), static_cast<int>(bytes.size()));
  return bytes;
}

TEST(BitPacking, FieldsBecomeTheseBytes) {
  // First row traced: 19 is 10011 and enters low bit first as 11001, then 100 enters as 0010011.
  // The run 110010010011 is cut into 11001001 (0xC9) and 0011, which the flush pads with zeros to
  // 0x30.
  const std::vector<PackCase> cases = {
      {"fields across a byte boundary", {{5, 19}, {7, 100}}, {0xC9, 0x30}},
      {"two short fields in one byte", {{4, 6}, {3, 5}}, {0x6A}},
      {"bit 0 of a value becomes the top bit", {{8, 1}}, {0x80}},
      {"bits above the width are dropped", {{3, 13}}, {0xA0}},
      {"a full byte gets no padding byte", {{8, 0xA5}}, {0xA5}},
      {"nothing written, nothing flushed", {}, {}},
      {"width 0 writes nothing", {{0, 0xFFFFFFFF}, {2, 3}, {0, 7}}, {0xC0}},
      {"32-bit field", {{32, 0x80000001u}}, {0x80, 0x00, 0x00, 0x01}},
      {"ends 3 bits into a byte", {{8, 0xFF}, {3, 7}}, {0xFF, 0xE0}},
  };
  for (const PackCase& c : cases) {
    EXPECT_EQ(pack(c.fields), c.bytes) << c.name;
  }
}

TEST(BitPacking, ReaderReturnsEachFieldWithHighBitsClear) {
  const std::vector<Field> fields = {{5, 19}, {7, 100}, {1, 1}, {12, 4095}, {0, 0},
                                     {3, 5},  {32, 0xDEADBEEF}, {9, 256}, {4, 0}};
  const std::vector<std::uint8_t> bytes = pack(fields);
  BitReader reader(bytes.data(), bytes.size());
  reader.start_reading();
  for (const Field& field : fields) {
    EXPECT_EQ(reader.get_bits(field.width), field.value) << "width " << field.width;
  }
  // The widths add up to 73 bits, so pack produced 10 bytes with 7 padding bits, and the reader
  // has stopped inside the last byte.
  EXPECT_FALSE(reader.overran());
}

TEST(BitPacking, ReaderPastTheEndDeliversOnesAndSaysSo) {
  const std::uint8_t one_byte[] = {0x80};
  BitReader reader(one_byte, sizeof one_byte);
  reader.start_reading();
  EXPECT_EQ(reader.get_bits(8), 1u);
  EXPECT_FALSE(reader.overran()) << "the look-ahead fetch of the end is not an overrun";
  EXPECT_EQ(reader.get_bits(0), 0u);
  EXPECT_FALSE(reader.overran());
  EXPECT_EQ(reader.get_bits(8), 255u);
  EXPECT_TRUE(reader.overran());
  EXPECT_EQ(reader.get_bits(11), 2047u) << "end of input keeps reading as ones";

  BitReader empty(nullptr, 0);
  empty.start_reading();
  EXPECT_EQ(empty.get_bits(3), 7u);
  EXPECT_TRUE(empty.overran());
}

TEST(BitPacking, ReaderReturnsRandomFieldsStartingAtEveryBitOffset) {
  // Fields of every width from every position within a byte, so that runs
  // inside one byte, across one boundary and across four are all read.
  std::mt19937 random(5);
  std::vector<Field> fields;
  for (int i = 0; i < 3000; ++i) {
    const int width = static_cast<int>(random() % 33);
    // Shifting a 32-bit 1 by 32 is undefined, so the full width takes the raw draw. Narrower
    // values are masked because the writer drops the bits above the width, and the comparison
    // below would then fail.
    const std::uint32_t value = width == 32 ? random() : random() & ((1u << width) - 1u);
    fields.push_back({width, value});
  }
  const std::vector<std::uint8_t> bytes = pack(fields);
  BitReader reader(bytes.data(), bytes.size());
  reader.start_reading();
  for (std::size_t i = 0; i < fields.size(); ++i) {
    ASSERT_EQ(reader.get_bits(fields[i].width), fields[i].value)
        << "field " << i << ", width " << fields[i].width;
  }
  EXPECT_FALSE(reader.overran());
}

TEST(BitPacking, FieldReachingPastTheEndGetsOnesForItsMissingBits) {
  const std::uint8_t one_byte[] = {0x00};
  BitReader reader(one_byte, sizeof one_byte);
  reader.start_reading();
  EXPECT_EQ(reader.get_bits(3), 0u);
  EXPECT_FALSE(reader.overran());
  // Five zeros from the byte, then three ones from beyond it.
  EXPECT_EQ(reader.get_bits(8), 0xE0u);
  EXPECT_TRUE(reader.overran());
}

TEST(BitPacking, EveryWriterStartsAtTheTopOfItsFirstByte) {
  std::vector<std::uint8_t> first;
  std::vector<std::uint8_t> second;
  {
    BitWriter writer(&first);
    writer.put_bits(3, 5);
    writer.flush_bits();
  }
  BitWriter writer(&second);
  writer.put_bits(3, 5);
  writer.flush_bits();
  // 5 in 3 bits is 101, so both vectors hold 0xA0 as long as the second writer inherits no bit
  // position from the first.
  EXPECT_EQ(first, second);
  EXPECT_EQ(writer.bytes_written(), 1);
}

}  // namespace
}  // namespace qln
