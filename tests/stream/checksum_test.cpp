// The format-2 checksum: the CRC-32 of zlib and PNG, eight bytes at a time,
// against its definition bit by bit, at every length and alignment of a tail.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "stream/stream2_format.h"

namespace qln {
namespace {

std::uint32_t crc_bit_by_bit(const std::uint8_t* data, std::size_t size) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < size; ++i) {
    c ^= data[i];
    for (int k = 0; k < 8; ++k) c = (c & 1u) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
  }
  return c ^ 0xFFFFFFFFu;
}

TEST(Stream2Checksum, IsTheCrc32OfZlibAtEveryLengthAndOffset) {
  const char* check = "123456789";
  EXPECT_EQ(crc32_of(reinterpret_cast<const std::uint8_t*>(check), std::strlen(check)),
            0xCBF43926u);
  EXPECT_EQ(crc32_of(nullptr, 0), 0u);
  std::mt19937 random(26);
  std::vector<std::uint8_t> bytes(4099);
  for (std::uint8_t& b : bytes) b = static_cast<std::uint8_t>(random());
  for (std::size_t offset = 0; offset < 8; ++offset) {
    for (std::size_t size :
         {std::size_t{1}, std::size_t{7}, std::size_t{8}, std::size_t{9}, std::size_t{15},
          std::size_t{16}, std::size_t{17}, std::size_t{4091}}) {
      EXPECT_EQ(crc32_of(bytes.data() + offset, size), crc_bit_by_bit(bytes.data() + offset, size))
          << size << " bytes from " << offset;
    }
  }
}

}  // namespace
}  // namespace qln
