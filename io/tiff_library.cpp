// libtiff opened with the dynamic loader the first time a TIFF picture is read.
#include "tiff_library.h"

#include <dlfcn.h>

namespace qln {
namespace {

// Each function by its name; false when one is missing.
template <typename Function>
bool find(void* handle, const char* name, Function* function) {
  *function = reinterpret_cast<Function>(dlsym(handle, name));
  return *function != nullptr;
}

// The chain stops at the first missing name and leaves the later pointers null, so the table is
// usable only when this returns true. Each name must match its member: the cast in find accepts
// whatever address comes back.
bool find_all(void* handle, TiffLibrary* library) {
  return find(handle, "TIFFClientOpen", &library->client_open) &&
         find(handle, "TIFFClose", &library->close) &&
         find(handle, "TIFFGetField", &library->get_field) &&
         find(handle, "TIFFGetFieldDefaulted", &library->get_field_defaulted) &&
         find(handle, "TIFFIsTiled", &library->is_tiled) &&
         find(handle, "TIFFRGBAImageBegin", &library->rgba_image_begin) &&
         find(handle, "TIFFRGBAImageEnd", &library->rgba_image_end) &&
         find(handle, "TIFFRGBAImageGet", &library->rgba_image_get) &&
         find(handle, "TIFFRGBAImageOK", &library->rgba_image_ok) &&
         find(handle, "TIFFReadScanline", &library->read_scanline) &&
         find(handle, "TIFFScanlineSize", &library->scanline_size) &&
         find(handle, "TIFFSetErrorHandler", &library->set_error_handler) &&
         find(handle, "TIFFSetWarningHandler", &library->set_warning_handler);
}

// The outcome of the one load attempt: reason is filled only when ok is false.
struct Loaded {
  TiffLibrary library;
  bool ok = false;
  std::string reason;
};

Loaded load() {
  Loaded loaded;
  // Never closed: the library's handlers stay set for the whole process.
  void* handle = dlopen(QLN_LIBTIFF_SONAME, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    // Asked once and kept, because dlerror clears the error it returns and a second call would
    // give null.
    const char* why = dlerror();
    loaded.reason = std::string("cannot load ") + QLN_LIBTIFF_SONAME + " (" +
                    (why != nullptr ? why : "no reason given") + ")";
    return loaded;
  }
  loaded.ok = find_all(handle, &loaded.library);
  if (!loaded.ok) loaded.reason = std::string(QLN_LIBTIFF_SONAME) + " lacks a function qln calls";
  return loaded;
}

}  // namespace

const TiffLibrary* tiff_library(std::string* reason) {
  // Initialised once even when threads race here, and a failure is kept too: later calls report
  // the same reason without trying again.
  static const Loaded loaded = load();
  if (!loaded.ok) {
    *reason = loaded.reason;
    return nullptr;
  }
  // Points into the static, so callers share one table and must not free it.
  return &loaded.library;
}

}  // namespace qln
