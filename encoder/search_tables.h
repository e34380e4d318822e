// The tables both searches (encoder/reference/, encoder/fast/) walk their
// candidates by: the orientation that pairs a range with a domain, and what
// negating a block does to its orientation and subclass.
#pragma once

#include "encoder/block_classifier.h"
#include "encoder/encoder_settings.h"

namespace qln {

// Orientation under which a domain of orientation l is compared with, and
// written for, a range of orientation h.
constexpr int combine_orientation(int h, int l) {
  if ((h < 4) == (l < 4)) return (l % 4 - h % 4 + 4) % 4;
  return 4 + (l % 4 + h % 4) % 4;
}

// What negating a block (v -> K - v) does to its orientation and subclass;
// the row is 1 for class 2 and 0 for classes 0 and 1.
inline constexpr int kNegatedOrientation[2][8] = {
    {7, 4, 5, 6, 1, 2, 3, 0},
    {2, 3, 0, 1, 6, 7, 4, 5},
};

inline constexpr int kNegatedSubclass[2][kSubclassCount] = {
    {23, 17, 21, 11, 15, 9, 22, 16, 19, 5, 13, 3, 20, 10, 18, 4, 7, 1, 14, 8, 12, 2, 6, 0},
    {16, 22, 10, 20, 8, 14, 17, 23, 4, 18, 2, 12, 11, 21, 5, 19, 0, 6, 9, 15, 3, 13, 1, 7},
};

constexpr int negated_orientation(int class_id, int orientation) {
  return kNegatedOrientation[class_id == 2 ? 1 : 0][orientation];
}
constexpr int negated_subclass(int class_id, int subclass_id) {
  return kNegatedSubclass[class_id == 2 ? 1 : 0][subclass_id];
}

// The classes and subclasses a range's domains are looked for in: its own,
// or every one when the settings widen the search.
struct ClassSpan {
  int first_class, last_class;
  int first_subclass, last_subclass;
};

inline ClassSpan classes_searched(const EncoderSettings& settings, const BlockClass& range_class) {
  const bool every_class = settings.fullclass_search != 0;
  const bool every_subclass = settings.subclass_search != 0;
  return {every_class ? 0 : range_class.class_id,
          every_class ? kClassCount - 1 : range_class.class_id,
          every_subclass ? 0 : range_class.subclass_id,
          every_subclass ? kSubclassCount - 1 : range_class.subclass_id};
}

}  // namespace qln
