// Redirect decisions of HttpClient, exposed for tests.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace movra::httpinternal {

// "host:port" of an absolute URL, lower case, with the scheme's default port filled in
// ("" when the URL has no scheme); the unit the sensitive headers are bound to.
std::string hostPort(std::string_view url);

// Whether a redirect from one absolute URL to the next may be followed: only to http or https,
// and never from https down to plain http. Success, or the reason for refusing.
Error checkRedirect(std::string_view from, std::string_view to);

}  // namespace movra::httpinternal
