// The program's remembered values: an ini file in the user's profile,
// %APPDATA%\Quilloran\settings.ini.
#pragma once

#include <string>

namespace qln {

// The value kept under `key` in `section`, or `fallback` when there is none.
std::string load_setting(const char* section, const char* key, const std::string& fallback);

// Keeps `value` under `key` in `section`; false when the file cannot be written.
bool store_setting(const char* section, const char* key, const std::string& value);

}  // namespace qln
