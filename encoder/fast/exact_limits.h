// The sizes up to which the fast search's integer arithmetic stays exact:
// shared by its candidate tables, its bound and its range copies.
#pragma once

#include <cstdint>

namespace qln::fast {

// Ranges of up to this many pixels keep every product of the bound in 64 bits.
constexpr std::int64_t kBoundedPixels = std::int64_t{1} << 20;
// Up to this many pixels the bound is tested in exact integers, with C taken
// straight from an inner product with the centred range.
constexpr int kIntegerBoundPixels = 64;
constexpr int kCenteredPixels = 64;

}  // namespace qln::fast
