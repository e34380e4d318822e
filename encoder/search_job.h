// SearchJob: the one signature of the encoder's searches. Each strategy
// (encoder/reference/, encoder/fast/) is a SearchFunction; encode_stream
// picks one, and the files they write are the same byte for byte.
#pragma once

#include "encoder/domain_pool.h"
#include "encoder/encoder_settings.h"
#include "encoder/input_planes.h"
#include "kernels/worker_team.h"
#include "stream/bit_writer.h"
#include "stream/progress.h"

namespace qln {

// One picture's planes and domain pool, ready for a search.
struct SearchJob {
  const EncoderSettings& settings;
  // The search may fill what it reads from them (the reference its half images).
  InputPlanes& planes;
  const DomainPool& pool;
  int zero_scale_code;
  int height;  // the picture's
  int width;
  // Told the fraction of the picture's pixels searched, by a search that can
  // tell; nothing is printed between its first call and its call with 1.
  const ProgressHook& progress;
  // Threads a search may share its work among; none: the search's own choice.
  WorkerTeam* team = nullptr;
};

// Writes every split flag and block record of the picture, the covering's
// squares in stream order, into `writer`, which holds the header. May throw
// std::bad_alloc.
using SearchFunction = void (*)(const SearchJob& job, BitWriter& writer);

}  // namespace qln
