// Compiled with qln's include path: the public header and the file library's headers are found; with QLN_PROBE_CORE a core header must not be.
#include "io/png_image.h"
#include "quilloran/quilloran.h"
#ifdef QLN_PROBE_CORE
#include "encoder/settings_check.h"
#endif

int include_probe() { return quilloran::kMaxPictureSide; }
