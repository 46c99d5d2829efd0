// How the HTTP layer follows redirects, as decisions on status codes and URLs. Pure: no I/O.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace movra {

// Redirects followed before an exchange fails.
inline constexpr int kMaxRedirects = 10;

// Body bytes of a redirect response read before the rest is dropped with its connection: a
// redirect's body is never used, and a large or slow one must not hold up the exchange.
inline constexpr size_t kMaxRedirectBodyBytes = 4096;

// 301, 302, 303, 307 and 308: the codes followed when the response names a Location.
bool isRedirectStatus(long code);

// The request a redirect of this code leads to.
struct RedirectedRequest {
  std::string method;
  bool keepsBody = false;
};

// 301, 302 and 303 turn any method but GET and HEAD into a GET and drop the body (and with it
// its Content-Type and Content-Length); 307 and 308 keep method and body.
RedirectedRequest redirectedRequest(long code, std::string_view method);

// Whether a redirect from one absolute URL to the next may be followed: only to http or https,
// and never from https down to plain http. Success, or the reason for refusing.
Error checkRedirect(std::string_view from, std::string_view to);

}  // namespace movra
