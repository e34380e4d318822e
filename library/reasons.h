// Reasons: the one-line texts that say why the codec refused or failed, shared by qln and the library's callers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "stream/status.h"
#include "stream/stream2_format.h"
#include "stream/stream_format.h"

namespace qln {

// Why bytes are no stream the decoder reads, as a phrase with no capital
// and no full stop: "the file ends before the last block of the picture".
std::string stream_fault_text(const StreamFault& fault);

// Which call of the codec reported a warning; the same status reads
// differently for each.
enum class CodecCall { kEncode, kDecode };

// A warning of encode_stream or decompress_buffer as the library shows it,
// one line without a final full stop: "This file is not a valid compressed
// picture: the file ends before the last block of the picture", "Reduce
// maximum number of quadtree partitions", "No memory in matrix allocate".
std::string warning_reason(const Status& status, CodecCall call);

// A sentence (quality_failure's) as a reason: line breaks at its ends and its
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

// A setting's name for the texts: turns a settings field ("max_depth") into
// the name its caller knows it by ("--max-depth").
using SettingName = std::string (*)(const std::string& setting);

// "max_depth may be 4 to 6" for a kInvalidSetting status.
std::string setting_refusal(const Status& status, SettingName name_of);

// Why settings cannot encode a width x height picture (a status of
// check_encoder_settings), or empty when they can.
std::string settings_problem(const Status& check, int width, int height, SettingName name_of);

// Why two pictures could not be compared (a status of compare_pictures),
// with both sizes when they differ.
std::string metrics_refusal(const Status& status, int a_width, int a_height, int b_width,
                            int b_height);

// Why the quality mode failed (a status of encode_quality, with the header
// it names), as a sentence: "No setting fits the picture in 10 bytes: the
// smallest file is 52 bytes."
std::string quality_failure(const Status& status, const StreamHeader& header);

}  // namespace qln
