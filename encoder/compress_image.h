// compress_image: the encoder's entry point, picture in, .qln file out.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "encoder/encoder_settings.h"
#include "stream/pixel_rows.h"
#include "stream/progress.h"

namespace qln {

class OutputFile;

// Encodes the picture into a .qln file at `path`, writing the progress and
// statistics lines on standard output and any failure through show_warning.
// The file is opened (see OutputFile) once the domain pool is built, before
// the search. Returns true when the whole file was written; on failure any
// file that was at `path` is left as it was.
bool compress_image(const PixelRows& image, const char* path,
                    const EncoderSettings& settings = EncoderSettings{});

// The same into an output the caller opened beforehand, named `shown_name`
// in the statistics line. It is committed on success and discarded on any
// failure. A failure to write goes into *write_reason when that is given
// (nothing is shown then), through show_warning otherwise.
bool compress_image(const PixelRows& image, OutputFile& output, const char* shown_name,
                    const EncoderSettings& settings, std::string* write_reason);

// What a host may want from an encoding besides the file: the search's
// progress (see encode_stream), and the bytes written, kept for it.
struct EncodeObserver {
  ProgressHook progress;
  std::vector<std::uint8_t>* written = nullptr;  // when set, receives the stream on success
};

// compress_image into an opened output, watched by `observer`.
bool compress_image(const PixelRows& image, OutputFile& output, const char* shown_name,
                    const EncoderSettings& settings, std::string* write_reason,
                    const EncodeObserver& observer);

}  // namespace qln
