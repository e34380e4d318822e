// The remembered values, through the system's ini-file calls on a file in the
// user's application-data folder (made on first use).
#include "app/settings_store.h"

#include <windows.h>
#include <shlobj.h>

namespace qln {
namespace {

constexpr DWORD kLongestValue = 512;

// The ini file's full name, its folder made if need be; empty when the
// system gives no application-data folder.
std::string settings_file() {
  char folder[MAX_PATH] = {};
  if (FAILED(SHGetFolderPathA(nullptr, CSIDL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, folder))) {
    return std::string();
  }
  const std::string own = std::string(folder) + "\\Quilloran";
  CreateDirectoryA(own.c_str(), nullptr);  // fails harmlessly when it exists
  return own + "\\settings.ini";
}

}  // namespace

std::string load_setting(const char* section, const char* key, const std::string& fallback) {
  const std::string file = settings_file();
  if (file.empty()) return fallback;
  char value[kLongestValue] = {};
  GetPrivateProfileStringA(section, key, fallback.c_str(), value, kLongestValue, file.c_str());
  return value;
}

bool store_setting(const char* section, const char* key, const std::string& value) {
  const std::string file = settings_file();
  return !file.empty() &&
         WritePrivateProfileStringA(section, key, value.c_str(), file.c_str()) != FALSE;
}

}  // namespace qln
