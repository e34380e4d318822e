// EncoderSettings: the coding parameters of one encoding.
#pragma once

namespace qln {

struct EncoderSettings {
  double scale_limit = 1.0;
  int scale_bits = 5;
  int offset_bits = 7;
  int min_depth = 4;
  int max_depth = 6;
  int domain_step = 1;
  int step_type = 0;
  int domain_type = 0;
  int only_positive = 0;
  int subclass_search = 0;
  int fullclass_search = 0;
  double tolerance = 8.0;
  // Threads that make the planes and pool and search independent squares; 0
  // means one per core this process may use, fewer for small pictures.
  // The file never depends on it.
  int threads = 0;
};

}  // namespace qln
