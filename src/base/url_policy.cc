#include "base/url_policy.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "base/strings.h"

namespace movra {
namespace {

bool isLoopback(std::string_view host) {
  if (equalFold(host, "localhost")) return true;
  std::string h(host);
  in_addr a4{};
  if (inet_pton(AF_INET, h.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6{};
  if (inet_pton(AF_INET6, h.c_str(), &a6) == 1) {
    static const unsigned char kLoop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::memcmp(a6.s6_addr, kLoop, 16) == 0;
  }
  return false;
}

// host within "addr/bits" (IPv4 or IPv6).
bool inCidr(const std::string& host, std::string_view cidr) {
  size_t slash = cidr.find('/');
  std::string net(cidr.substr(0, slash));
  int bits = std::atoi(std::string(cidr.substr(slash + 1)).c_str());
  unsigned char a[16], b[16];
  size_t len = 0;
  // Both sides must parse as the same family; an IPv4 host is outside an IPv6 network, and a host
  // name is outside both.
  if (inet_pton(AF_INET, net.c_str(), a) == 1 && inet_pton(AF_INET, host.c_str(), b) == 1) {
    len = 4;
  } else if (inet_pton(AF_INET6, net.c_str(), a) == 1 &&
             inet_pton(AF_INET6, host.c_str(), b) == 1) {
    len = 16;
  } else {
    return false;
  }
  if (bits < 0 || static_cast<size_t>(bits) > len * 8) return false;
  for (size_t i = 0; i < len && bits > 0; ++i, bits -= 8) {
    // Whole bytes first, then the leftover bits: /20 compares two bytes in full and the third with
    // mask 0xF0.
    unsigned mask = bits >= 8 ? 0xFFu : (0xFFu << (8 - bits)) & 0xFFu;
    if ((a[i] & mask) != (b[i] & mask)) return false;
  }
  return true;
}

std::string firstEnv(const std::function<std::string(const char*)>& getenv, const char* upper,
                     const char* lower) {
  std::string v = getenv(upper);
  if (v.empty()) v = getenv(lower);
  return v;
}

}  // namespace

std::string_view UrlPieces::hostAndPort() const {
  size_t at = authority.rfind('@');
  return at == std::string_view::npos ? authority : authority.substr(at + 1);
}

std::optional<UrlPieces> urlPieces(std::string_view url) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  UrlPieces p;
  p.scheme = url.substr(0, sep);
  p.rest = url.substr(sep + 3);
  p.authority = p.rest.substr(0, p.rest.find_first_of("/?#"));
  return p;
}

std::optional<UrlParts> splitUrl(std::string_view url) {
  std::optional<UrlPieces> pieces = urlPieces(url);
  if (!pieces) return std::nullopt;
  UrlParts p;
  p.scheme = toLower(pieces->scheme);
  std::string_view authority = pieces->hostAndPort();
  std::string_view host = authority;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after.front() == ':') port = after.substr(1);
  } else {
    size_t colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
    }
  }
  p.host = toLower(host);
  if (port.empty()) {
    port = p.scheme == "https" ? "443" : "80";
  }
  p.port = std::string(port);
  return p;
}

bool noProxyMatches(std::string_view rawEntry, const UrlParts& u) {
  std::string entry = toLower(trimSpace(rawEntry));
  if (entry.empty()) return false;
  if (entry == "*") return true;
  if (entry.find('/') != std::string::npos) return inCidr(u.host, entry);
  std::string host = entry;
  std::string port;
  if (host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string::npos) return false;
    if (close + 1 < host.size() && host[close + 1] == ':') port = host.substr(close + 2);
    host = host.substr(1, close - 1);
  } else if (std::count(host.begin(), host.end(), ':') == 1) {
    // Exactly one colon means host:port; a bare IPv6 address has more and stays whole.
    size_t colon = host.find(':');
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  // u.port already holds the scheme's default, so example.com:443 matches an https URL that names
  // no port.
  if (!port.empty() && port != u.port) return false;
  if (host.rfind("*.", 0) == 0) host.erase(0, 1);
  if (host.empty()) return false;
  if (host.front() == '.') {
    // ".example.com": sub-domains only.
    return u.host.size() > host.size() &&
           u.host.compare(u.host.size() - host.size(), host.size(), host) == 0;
  }
  if (u.host == host) return true;
  // The added dot keeps example.com from matching badexample.com while api.example.com still
  // matches.
  std::string suffix = "." + host;
  return u.host.size() > suffix.size() &&
         u.host.compare(u.host.size() - suffix.size(), suffix.size(), suffix) == 0;
}

ProxySettings proxySettingsFrom(const std::function<std::string(const char*)>& getenv) {
  ProxySettings s;
  s.httpsProxy = firstEnv(getenv, "HTTPS_PROXY", "https_proxy");
  s.httpProxy = firstEnv(getenv, "HTTP_PROXY", "http_proxy");
  s.noProxy = firstEnv(getenv, "NO_PROXY", "no_proxy");
  return s;
}

std::string proxyForUrl(std::string_view url, const ProxySettings& settings) {
  auto u = splitUrl(url);
  if (!u) return "";
  std::string proxy;
  if (u->scheme == "https") {
    proxy = settings.httpsProxy;
  } else if (u->scheme == "http") {
    proxy = settings.httpProxy;
  }
  proxy = trimSpace(proxy);
  if (proxy.empty() || u->host.empty() || isLoopback(u->host)) return "";
  for (const auto& entry : split(settings.noProxy, ",")) {
    if (noProxyMatches(entry, *u)) return "";
  }
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  return proxy;
}

std::string hostPort(std::string_view url) {
  auto p = splitUrl(url);
  if (!p) return "";
  return p->host + ":" + p->port;
}

std::string redactUrl(std::string_view url) {
  std::optional<UrlPieces> pieces = urlPieces(url);
  if (!pieces) return std::string(url);
  size_t at = pieces->authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  size_t start = static_cast<size_t>(pieces->authority.data() - url.data());
  std::string out(url.substr(0, start));
  out += "[REDACTED]";
  out += url.substr(start + at);
  return out;
}

}  // namespace movra
