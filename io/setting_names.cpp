// The codec's settings named as qln's options, for the front ends' messages.
#include "io/setting_names.h"

namespace qln {

std::string option_of(const std::string& setting) {
  std::string option = "--" + setting;
  for (char& c : option) {
    if (c == '_') c = '-';
  }
  return option;
}

std::string with_option_name(std::string message, const std::string& setting) {
  if (setting.empty()) return message;
  const std::string option = option_of(setting);
  for (std::size_t at = message.find(setting); at != std::string::npos;
       at = message.find(setting, at + option.size())) {
    message.replace(at, setting.size(), option);
  }
  return message;
}

}  // namespace qln
