// The figures the status bar shows, measured through the public API.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "quilloran/quilloran.h"
#include "view/pixel_rows.h"

namespace qln {

// "512 x 512".
std::string size_text(int width, int height);

// After Compress & Save: the picture's size, then the written file's size,
// ratio, bits per pixel, and the PSNR and SSIM of the file decoded as the
// program decodes it against `picture`, the picture that was compressed:
// "160 x 120 | 2011 bytes, ratio 9.547, 0.8380 bits per pixel, PSNR 27.1234 dB, SSIM 0.912345".
std::string compressed_figures(const PixelRows& picture, const char* qln_path);
// The same figures of a stream in memory, before it is written.
std::string compressed_figures(const PixelRows& picture, const std::vector<std::uint8_t>& bytes);
// The same with the stream already decoded as the program decodes it.
std::string compressed_figures(const PixelRows& picture, const std::vector<std::uint8_t>& bytes,
                               const quilloran::DecodeResult& decoded);

// After Decompress into `picture`: its size, the file's size and the decoded
// picture's size, and where it went when the sizes differ:
// "512 x 512 | 2011 bytes, decoded 256 x 256 into the top-left of the 512 x 512 picture".
std::string decompressed_figures(const PixelRows& picture, const char* qln_path);

}  // namespace qln
