#include "utils/helpers.h"

#include <cstdlib>

#include "base/strings.h"

namespace movra::utils {

std::string GetenvTrim(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::string();
  return trimSpace(v);
}

bool ParseBool(std::string_view value) {
  std::string v = toLower(trimSpaceView(value));
  return v == "1" || v == "y" || v == "on" || v == "yes" || v == "true";
}

}  // namespace movra::utils
