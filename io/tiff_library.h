// libtiff opened on first use: qln's other commands never load it, nor the
// C++ runtime and the compression libraries it brings.
#pragma once

#include <tiffio.h>

#include <string>

namespace qln {

// The library's functions the TIFF reader calls.
struct TiffLibrary {
  decltype(&TIFFClientOpen) client_open = nullptr;
  decltype(&TIFFClose) close = nullptr;
  decltype(&TIFFGetField) get_field = nullptr;
  decltype(&TIFFGetFieldDefaulted) get_field_defaulted = nullptr;
  decltype(&TIFFIsTiled) is_tiled = nullptr;
  decltype(&TIFFRGBAImageBegin) rgba_image_begin = nullptr;
  decltype(&TIFFRGBAImageEnd) rgba_image_end = nullptr;
  decltype(&TIFFRGBAImageGet) rgba_image_get = nullptr;
  decltype(&TIFFRGBAImageOK) rgba_image_ok = nullptr;
  decltype(&TIFFReadScanline) read_scanline = nullptr;
  decltype(&TIFFScanlineSize) scanline_size = nullptr;
  decltype(&TIFFSetErrorHandler) set_error_handler = nullptr;
  decltype(&TIFFSetWarningHandler) set_warning_handler = nullptr;
};

// The library, opened the first time it is asked for and kept open; null
// with the system's reason when it cannot be loaded.
const TiffLibrary* tiff_library(std::string* reason);

}  // namespace qln
