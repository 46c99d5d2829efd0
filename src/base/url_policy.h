// What the HTTP layer decides from a URL alone: its parts, the proxy to use under the standard
// proxy environment, and the host a request's credentials are bound to. Pure: strings in,
// strings out, no I/O and no libcurl.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace movra {

// An absolute URL cut at its "://", nothing decoded or lower-cased: views into the URL. The one
// place a URL's scheme and authority are found; the decisions below and other modules' checks
// of an address start from it.
struct UrlPieces {
  std::string_view scheme;     // as written, never empty
  std::string_view rest;       // everything after "://"
  std::string_view authority;  // the start of rest up to its first "/", "?" or "#"
  // The authority after its last "@" (the user information), or all of it.
  std::string_view hostAndPort() const;
};

// nullopt when the URL has no "://" or nothing before it.
std::optional<UrlPieces> urlPieces(std::string_view url);

struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // lower case, without IPv6 brackets
  std::string port;    // explicit, or the scheme's default
};

// A light parse of an absolute URL ("scheme://[user@]host[:port][/...]"), enough for proxy and
// redirect decisions; nullopt when there is no scheme or an IPv6 bracket is left open.
std::optional<UrlParts> splitUrl(std::string_view url);

// Whether one NO_PROXY entry ("*", "host", ".domain", "*.domain", "host:port", "[v6]:port",
// "addr/bits") exempts a request to u from the proxy.
bool noProxyMatches(std::string_view entry, const UrlParts& u);

// The standard proxy environment as values: HTTPS_PROXY, HTTP_PROXY and NO_PROXY, each the
// upper-case variable when set, else the lower-case one. All empty: no proxy.
struct ProxySettings {
  std::string httpsProxy;
  std::string httpProxy;
  std::string noProxy;
  bool operator==(const ProxySettings&) const = default;
};

// The settings from a lookup of environment variables ("" when unset).
ProxySettings proxySettingsFrom(const std::function<std::string(const char*)>& getenv);

// The proxy URL for a request URL (httpsProxy or httpProxy by scheme, unless noProxy exempts
// it); empty: direct. The local host and loopback addresses are never proxied.
std::string proxyForUrl(std::string_view url, const ProxySettings& settings);

// "host:port" of an absolute URL, lower case, with the scheme's default port filled in
// ("" when the URL has no scheme); the unit the sensitive headers are bound to.
std::string hostPort(std::string_view url);

// The URL as it may be logged: any user information ("user:password@") in its authority is
// replaced by "[REDACTED]@". Anything that is not an absolute URL comes back unchanged.
std::string redactUrl(std::string_view url);

}  // namespace movra
