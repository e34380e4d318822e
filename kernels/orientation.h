// Orientation codes: how each of the eight codes pairs range pixels with domain samples.
#pragma once

namespace qln {

// Code t pairs range pixel (y, x) with domain sample D(Y, X), m = side - 1:
//   0 D(y, x)      1 D(x, m - y)      2 D(m - y, m - x)  3 D(m - x, y)
//   4 D(x, y)      5 D(y, m - x)      6 D(m - x, m - y)  7 D(m - y, x)
// Each is a transposition or not followed by a reversal of the domain's
// rows and of its columns or not: with (a, b) = (x, y) when transposed and
// (y, x) otherwise, Y is a (or m - a when rows_reversed) and X is b (or
// m - b when columns_reversed).
struct Orientation {
  bool transposed;
  bool rows_reversed;
  bool columns_reversed;
};

inline constexpr Orientation kOrientations[8] = {
    {false, false, false},  // 0
    {true, false, true},    // 1
    {false, true, true},    // 2
    {true, true, false},    // 3
    {true, false, false},   // 4
    {false, false, true},   // 5
    {true, true, true},     // 6
    {false, true, false},   // 7
};

constexpr Orientation orientation_of(int code) { return kOrientations[code & 7]; }

struct PixelPosition {
  int row;
  int column;
};

// The domain sample (Y, X) that range pixel (y, x) meets.
constexpr PixelPosition domain_position(Orientation o, int y, int x, int m) {
  const int a = o.transposed ? x : y;
  const int b = o.transposed ? y : x;
  return {o.rows_reversed ? m - a : a, o.columns_reversed ? m - b : b};
}

// The range pixel (y, x) that domain sample (p, q) lands on: the inverse.
constexpr PixelPosition range_position(Orientation o, int p, int q, int m) {
  const int a = o.rows_reversed ? m - p : p;
  const int b = o.columns_reversed ? m - q : q;
  return o.transposed ? PixelPosition{b, a} : PixelPosition{a, b};
}

}  // namespace qln
