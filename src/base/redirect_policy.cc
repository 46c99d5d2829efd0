/*
 * Judges a redirect from its status code, method and URLs alone: the three functions share no
 * state, and checkRedirect leans on splitUrl to take both URLs apart.
 */
#include "base/redirect_policy.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "base/url_policy.h"

namespace movra {

bool isRedirectStatus(long code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

RedirectedRequest redirectedRequest(long code, std::string_view method) {
  // Tested before the method, so a GET under 307 or 308 still reports that it keeps its body.
  if (code == 307 || code == 308) return {std::string(method), true};
  if (method == "GET" || method == "HEAD") return {std::string(method), false};
  return {"GET", false};
}

Error checkRedirect(std::string_view from, std::string_view to) {
  auto f = splitUrl(from);
  auto t = splitUrl(to);
  if (!f || !t || (t->scheme != "http" && t->scheme != "https")) {
    return Error::New(fmt::format("redirect to unsupported location {}", quote(to)));
  }
  if (f->scheme == "https" && t->scheme == "http") {
    return Error::New(fmt::format("refusing redirect from https to http ({})", to));
  }
  return Error();
}

}  // namespace movra
