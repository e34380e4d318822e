// Reasons: the one-line texts that say why the codec refused or failed, shared by qln and the library's callers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "encoder/settings_check.h"
#include "metrics/picture_metrics.h"
#include "stream/stream2_format.h"
#include "stream/stream_format.h"

namespace qln {

// A codec text (a warning) as a reason: line breaks at its ends and its
// final full stop dropped, inner blank lines turned into ": ".
std::string as_reason(const std::string& text);

// "not a .qln file: it is a PNG picture" when the bytes begin as a known
// picture format does, otherwise empty.
std::string foreign_format(const std::uint8_t* bytes, std::size_t size);

// Why the bytes cannot start a .qln stream, or empty when their header
// passes check_stream_header (it is then in *header). Bytes of another
// picture format are named as such.
std::string stream_header_problem(const std::uint8_t* bytes, std::size_t size,
                                  StreamHeader* header);

// The same for bytes that begin with the format-2 signature: why its
// header (the first kStream2HeaderBytes) cannot be read, or empty when it
// can (it is then in *header).
std::string stream2_header_problem(const std::uint8_t* bytes, std::size_t size,
                                   Stream2Header* header);

// Why a whole format-2 stream cannot be decoded, judged by its header, its
// length and its checksum, or empty.
std::string stream2_problem(const std::uint8_t* bytes, std::size_t size, Stream2Header* header);

// Why settings cannot encode a width x height picture, or empty when they
// can. `name_of` turns an EncoderSettings field ("max_depth") into the name
// its caller knows it by ("--max-depth").
std::string settings_problem(const SettingsCheck& check, int width, int height,
                             std::string (*name_of)(const std::string& setting));

// Why two pictures could not be compared (a result other than kDone),
// with both sizes when they differ.
std::string metrics_refusal(MetricsResult result, int a_width, int a_height, int b_width,
                            int b_height);

}  // namespace qln
