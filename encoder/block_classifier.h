// Block classifier: brightness class, spread subclass and canonical
// orientation of a square block, with the block's sum and sum of squares.
#pragma once

#include "encoder/input_planes.h"

namespace qln {

constexpr int kClassCount = 3;
constexpr int kSubclassCount = 24;

// Level 1 reads pixels of the source plane; level 2 reads the half images.
enum class SampleLevel { kPixels = 1, kHalfImages = 2 };

struct BlockClass {
  int class_id = 0;     // 0-2: rank of the quadrant opposite the brightest (second, third, darkest)
  int subclass_id = 0;  // 0-23: order of the quadrant spreads in canonical position
  int orientation = 0;  // 0-7: orientation code that brings the block into canonical position
};

// Classifies the block of height x width pixels at (row, column). The block's
// sum and sum of squares at the given level go to *sum and *sum_squares.
BlockClass classify_block(const InputPlanes& planes, int row, int column, int height, int width,
                          SampleLevel level, double* sum, double* sum_squares);

// The classification of a height x width block from the sums of its four
// quadrants (clockwise from the top left, each height/2 x width/2) as
// classify_block reads them at the given level.
BlockClass classify_quadrants(const BlockSums quadrants[4], int height, int width,
                              SampleLevel level);

}  // namespace qln
