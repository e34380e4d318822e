// encode_stream: refusal of unusable pictures, planes and pool, then the
// header and the covering's records into memory.
#include "encoder/encode_stream.h"

#include <new>

#include "encoder/domain_pool.h"
#include "encoder/encoder_messages.h"
#include "encoder/encoder_threads.h"
#include "encoder/fast/fast_search.h"
#include "encoder/input_planes.h"
#include "encoder/reference/reference_search.h"
#include "encoder/search_job.h"
#include "encoder/settings_check.h"
#include "kernels/worker_team.h"
#include "stream/bit_writer.h"
#include "stream/host_output.h"
#include "stream/stream_format.h"
#include "stream/warnings.h"

namespace qln {
namespace {

// Refuses pictures the stream cannot describe before anything is printed:
// the settings check's status, or kNoPixels (with the smallest side) for a
// picture without rows.
bool picture_is_encodable(const PixelRows& image, const EncoderSettings& settings) {
  Status check = check_encoder_settings(settings, image.height, image.width);
  if (check.ok()) {
    if (image.rows != nullptr) return true;
    check.code = StatusCode::kNoPixels;
  }
  show_warning(check);
  return false;
}

// The search the method names; both have the one signature of search_job.h.
SearchFunction search_of(SearchMethod method) {
  return method == SearchMethod::kFast ? fast_search : reference_search;
}

}  // namespace

bool encode_stream(const PixelRows& image, const EncoderSettings& settings,
                   std::vector<std::uint8_t>& bytes, SearchMethod method,
                   const std::function<bool()>& before_search, const ProgressHook& progress) {
  if (!picture_is_encodable(image, settings)) return false;
  const StreamHeader header = encoder_stream_header(settings, image.height, image.width);

  // Started before anything is read, so that its threads are up by the time
  // the pool needs them; the reference search itself runs on one thread.
  WorkerTeam team(encoder_threads(settings.threads, header.height, header.width));
  InputPlanes planes;
  if (!load_input_planes(image, planes, &team)) return false;
  DomainPool pool;
  if (!build_domain_pool(planes, header, pool, &team)) return false;
  if (before_search && !before_search()) return false;

  try {
    bytes.clear();
    BitWriter writer(&bytes);
    write_stream_header(writer, header);
    print_progress(kEncodingImage);
    const CoefficientCoding coding{settings.scale_bits, settings.offset_bits, settings.scale_limit};
    const int zero_code = zero_scale_code(coding);
    const SearchJob job{settings,      planes,       pool,     zero_code,
                        header.height, header.width, progress, &team};
    search_of(method)(job, writer);
    print_progress(kDoneText);
    writer.flush_bits();
  } catch (const std::bad_alloc&) {
    bytes.clear();
    show_warning(status_of(StatusCode::kNoMemory));
    return false;
  }
  return true;
}

}  // namespace qln
