// The fast exact search: the same split flags and block records as the
// reference search (encoder/reference/), found with far less arithmetic and
// on several threads.
#pragma once

#include <cstddef>

#include "encoder/domain_pool.h"
#include "encoder/encoder_settings.h"
#include "encoder/input_planes.h"
#include "encoder/search_job.h"
#include "kernels/worker_team.h"
#include "stream/bit_writer.h"
#include "stream/progress.h"

namespace qln {

// Memory for domain samples copied out in search order (the rest are read in
// place, more slowly).
constexpr std::size_t kCanonicalSampleBytes = std::size_t{48} << 20;

// The fast search as a SearchFunction: encode_rectangle_fast over the whole
// picture with kCanonicalSampleBytes, telling job.progress how far it has come.
void fast_search(const SearchJob& job, BitWriter& writer);

// Writes every split flag and block record of the picture, the covering's
// squares in stream order, into `writer`. `progress`, if set, is told the
// fraction of the picture's pixels searched as each independent square ends.
// The work is shared among `team`'s threads, or among threads of its own as
// settings.threads asks when there is none. May throw std::bad_alloc.
void encode_rectangle_fast(const EncoderSettings& settings, const InputPlanes& planes,
                           const DomainPool& pool, int zero_scale_code, int height, int width,
                           BitWriter& writer, std::size_t canonical_bytes = kCanonicalSampleBytes,
                           const ProgressHook& progress = {}, WorkerTeam* team = nullptr);

}  // namespace qln
