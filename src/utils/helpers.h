// Environment helpers shared by the launcher and the modules.
#pragma once

#include <string>
#include <string_view>

namespace movra::utils {

// The environment variable's value with leading and trailing Unicode white space removed;
// empty when the variable is unset. Safe to call from any thread as long as nobody changes
// the environment at the same time.
std::string GetenvTrim(const std::string& name);

// The permissive boolean of environment values: true exactly when the text, trimmed and
// lower-cased, is "1", "y", "on", "yes" or "true". Never fails.
bool ParseBool(std::string_view value);

}  // namespace movra::utils
