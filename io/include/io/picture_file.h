// Picture files qln reads besides PNG (JPEG, TIFF, PNM and WebP), told apart by
// their first bytes, read as grey levels; and PGM files written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "io/grey_image.h"
#include "io/png_image.h"
#include "view/pixel_rows.h"

namespace qln {

class OutputFile;

enum class PictureFormat { kUnknown, kPng, kJpeg, kTiff, kPnm, kWebp };

// The format the first bytes of a file announce (the first 12 tell every one).
PictureFormat format_of(const std::uint8_t* head, std::size_t length);

// Why a file none of the formats is refused.
constexpr const char* kNotAPicture = "not a picture qln reads (PNG, JPEG, TIFF, PNM or WebP)";

// Reads the picture the open stream holds, from its first byte, into grey
// levels as `reading` says: grey samples as they are, colour ones as their
// luma, 16-bit ones by their high byte, alpha ignored, as PNG pictures are
// read (luma.h); `kFirstByte` takes byte x of row y of the samples as a PNG
// of the same pixels holds them. The picture's size is judged against
// `limits` from its header, before anything is allocated for it. A stream
// that is none of the formats is read as a PNG when `png_otherwise` is set
// (and refused with the PNG reader's reason), else refused with kNotAPicture.
// False on failure, with a one-line reason and the kind of failure.
bool read_grey_picture(std::FILE* file, bool png_otherwise, const PngLimits& limits,
                       GreyReading reading, GreyImage* grey, std::string* reason, PngFault* fault);

// Writes the rows as an 8-bit binary PGM (P5) picture into the output and
// commits it; discards it on failure, with the reason.
bool write_pgm(const PixelRows& rows, OutputFile& output, std::string* reason);

}  // namespace qln
