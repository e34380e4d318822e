// PNM pictures: binary PGM (P5) and PPM (P6), any maximum value up to 65535.
// Samples are scaled to 8 bits, or to 16 above 255, so that they are read as
// a PNG of the same pixels is read.
#include <cstdint>
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "picture_readers.h"

namespace qln {
namespace {

bool is_space(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The next number of the header, past white space and comments; false with
// the reason when there is none, or one of more than ten digits.
bool header_number(std::FILE* file, const char* what, std::uint64_t* value, std::string* reason) {
  int c = std::getc(file);
  for (;;) {
    if (c == '#') {
      while (c != '\n' && c != '\r' && c != EOF) c = std::getc(file);
    } else if (is_space(c)) {
      c = std::getc(file);
    } else {
      break;
    }
  }
  if (c < '0' || c > '9') {
    *reason = damaged("PNM", std::string("no ") + what + " in the header");
    return false;
  }
  *value = 0;
  int digits = 0;
  for (; c >= '0' && c <= '9'; c = std::getc(file)) {
    if (++digits > 10) {
      *reason = damaged("PNM", std::string("the ") + what + " has more than ten digits");
      return false;
    }
    *value = *value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  // One white space character ends the number (and, after the last, the header).
  if (!is_space(c)) {
    *reason = damaged("PNM", std::string("the ") + what + " is not followed by white space");
    return false;
  }
  return true;
}

}  // namespace

bool read_pnm(std::FILE* file, GreyRows& rows, std::string* reason, PngFault* fault) {
  *fault = PngFault::kDamaged;
  char magic[2] = {};
  if (std::fread(magic, 1, 2, file) != 2 || magic[0] != 'P') {
    *reason = damaged("PNM", "");
    return false;
  }
  int channels = 0;
  if (magic[1] == '5') channels = 1;
  if (magic[1] == '6') channels = 3;
  if (channels == 0) {
    *reason = std::string("a PNM picture of kind P") + magic[1] +
              ", which qln does not read (it reads P5 and P6)";
    return false;
  }
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  std::uint64_t maximum = 0;
  if (!header_number(file, "width", &width, reason) ||
      !header_number(file, "height", &height, reason) ||
      !header_number(file, "maximum value", &maximum, reason)) {
    return false;
  }
  if (maximum < 1 || maximum > 65535) {
    *reason = damaged("PNM", "a maximum value of " + std::to_string(maximum) +
                                 "; it may be 1 to 65535");
    return false;
  }
  if (!rows.start(width, height, reason, fault)) return false;
  *fault = PngFault::kDamaged;

  const int sample_bytes = maximum > 255 ? 2 : 1;
  const std::uint32_t full = sample_bytes == 2 ? 65535 : 255;
  const std::uint32_t max_value = static_cast<std::uint32_t>(maximum);
  const std::size_t samples = static_cast<std::size_t>(width) * channels;
  std::vector<std::uint8_t> row;
  try {
    row.resize(samples * sample_bytes);
  } catch (const std::bad_alloc&) {
    *fault = PngFault::kNoMemory;
    *reason = "no memory for a row of the picture";
    return false;
  }
  for (std::uint64_t y = 0; y < height; ++y) {
    if (std::fread(row.data(), 1, row.size(), file) != row.size()) {
      *reason = damaged("PNM", "the file ends inside row " + std::to_string(y + 1) + " of " +
                                   std::to_string(height));
      return false;
    }
    if (max_value != full) {
      // Scaled to the full range of the bytes that hold it, rounded.
      for (std::size_t i = 0; i < samples; ++i) {
        std::uint32_t value = row[i * sample_bytes];
        if (sample_bytes == 2) value = (value << 8) | row[i * 2 + 1];
        if (value > max_value) {
          *reason = damaged("PNM", "a sample of " + std::to_string(value) +
                                       ", over the maximum value " + std::to_string(max_value));
          return false;
        }
        const std::uint32_t scaled = (value * full + max_value / 2) / max_value;
        if (sample_bytes == 2) {
          row[i * 2] = static_cast<std::uint8_t>(scaled >> 8);
          row[i * 2 + 1] = static_cast<std::uint8_t>(scaled & 0xff);
        } else {
          row[i] = static_cast<std::uint8_t>(scaled);
        }
      }
    }
    if (!rows.put(static_cast<int>(y), row.data(), channels, sample_bytes)) {
      *fault = PngFault::kNoMemory;
      *reason = kNoMemoryForRows;
      return false;
    }
  }
  return true;
}

}  // namespace qln
