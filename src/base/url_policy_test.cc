#include "base/url_policy.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace movra {
namespace {

TEST(UrlPieces, RawViewsAtTheSchemeSeparator) {
  struct Case {
    std::string url;
    bool ok;
    std::string scheme, rest, authority, hostAndPort;
  } cases[] = {
      {"HTTP://u:p@ss@H:1/x?y", true, "HTTP", "u:p@ss@H:1/x?y", "u:p@ss@H:1", "H:1"},
      {"unix:///run/x.sock", true, "unix", "/run/x.sock", "", ""},
      {"tcp://h:2375/", true, "tcp", "h:2375/", "h:2375", "h:2375"},
      {"http://h?q#f", true, "http", "h?q#f", "h", "h"},
      {"http://@:80", true, "http", "@:80", "@:80", ":80"},
      {"://h/", false, "", "", "", ""},
      {"h:80/x", false, "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    std::optional<UrlPieces> p = urlPieces(c.url);
    ASSERT_EQ(p.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(p->scheme, c.scheme);
    EXPECT_EQ(p->rest, c.rest);
    EXPECT_EQ(p->authority, c.authority);
    EXPECT_EQ(p->hostAndPort(), c.hostAndPort);
  }
}

TEST(SplitUrl, Table) {
  struct Case {
    std::string url;
    bool ok;
    std::string scheme, host, port;
  } cases[] = {
      {"HTTPS://Movra.Example/api", true, "https", "movra.example", "443"},
      {"http://user:p@ss@h:8080/x?y#z", true, "http", "h", "8080"},
      {"http://[FE80::1]:9/", true, "http", "fe80::1", "9"},
      {"http://[::1]/", true, "http", "::1", "80"},
      {"http://[::1/", false, "", "", ""},
      {"movra.example/api", false, "", "", ""},
      {"://h/", false, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto p = splitUrl(c.url);
    ASSERT_EQ(p.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(p->scheme, c.scheme);
    EXPECT_EQ(p->host, c.host);
    EXPECT_EQ(p->port, c.port);
  }
}

TEST(NoProxyMatches, EntryForms) {
  UrlParts u{"https", "api.movra.example", "443"};
  UrlParts v6{"http", "fd00::5", "80"};
  EXPECT_TRUE(noProxyMatches(" * ", u));
  EXPECT_TRUE(noProxyMatches("movra.example", u));
  EXPECT_TRUE(noProxyMatches(".movra.example", u));
  EXPECT_TRUE(noProxyMatches("*.MOVRA.example:443", u));
  EXPECT_FALSE(noProxyMatches("ovra.example", u));
  EXPECT_FALSE(noProxyMatches("movra.example:8443", u));
  EXPECT_FALSE(noProxyMatches("", u));
  EXPECT_FALSE(noProxyMatches("[fd00::5", v6));
  EXPECT_TRUE(noProxyMatches("[fd00::5]:80", v6));
  EXPECT_TRUE(noProxyMatches("fd00::/8", v6));
  EXPECT_FALSE(noProxyMatches("10.0.0.0/8", v6));
}

TEST(RedactUrl, DropsUserInformationOnly) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"https://user:secret@movra.example/x", "https://[REDACTED]@movra.example/x"},
      {"https://user@movra.example:8443", "https://[REDACTED]@movra.example:8443"},
      {"http://a:b@c@h/p?q=@x", "http://[REDACTED]@h/p?q=@x"},
      {"https://movra.example/path@x", "https://movra.example/path@x"},
      {"http://localhost:7655", "http://localhost:7655"},
      {"not a url @ all", "not a url @ all"},
  };
  for (const auto& c : cases) EXPECT_EQ(redactUrl(c.in), c.want) << c.in;
}

TEST(HostPort, LowerCaseWithDefaultPort) {
  EXPECT_EQ(hostPort("https://Example.COM/x"), "example.com:443");
  EXPECT_EQ(hostPort("http://example.com/x"), "example.com:80");
  EXPECT_EQ(hostPort("http://user:pw@example.com:8080/x?y"), "example.com:8080");
  EXPECT_EQ(hostPort("http://[::1]:9/x"), "::1:9");
  EXPECT_NE(hostPort("http://example.com/"), hostPort("http://example.com:8080/"));
}

TEST(ProxyForUrl, Table) {
  struct Case {
    std::string url;
    std::map<std::string, std::string> env;
    std::string want;
  } cases[] = {
      {"https://movra.example/api", {}, ""},
      {"https://movra.example/api", {{"HTTPS_PROXY", "http://p:3128"}}, "http://p:3128"},
      {"https://movra.example/api", {{"https_proxy", "p:3128"}}, "http://p:3128"},
      {"https://movra.example/api",
       {{"HTTPS_PROXY", "http://upper:1"}, {"https_proxy", "http://lower:2"}},
       "http://upper:1"},
      {"https://movra.example/api", {{"HTTP_PROXY", "http://p:3128"}}, ""},
      {"http://movra.example/api", {{"HTTP_PROXY", "http://p:3128"}}, "http://p:3128"},
      {"http://movra.example/api", {{"http_proxy", "http://p:3128"}}, "http://p:3128"},
      {"http://localhost:8080/", {{"HTTP_PROXY", "http://p"}}, ""},
      {"http://127.0.0.2/", {{"HTTP_PROXY", "http://p"}}, ""},
      {"http://[::1]:80/", {{"HTTP_PROXY", "http://p"}}, ""},
      {"http://10.0.0.1/", {{"HTTP_PROXY", "http://p"}}, "http://p"},
      {"https://a.example/", {{"HTTPS_PROXY", "http://p"}, {"NO_PROXY", "*"}}, ""},
      {"https://a.example/", {{"HTTPS_PROXY", "http://p"}, {"no_proxy", "x.org, a.example"}}, ""},
      {"https://sub.a.example/", {{"HTTPS_PROXY", "http://p"}, {"NO_PROXY", "a.example"}}, ""},
      {"https://nota.example/",
       {{"HTTPS_PROXY", "http://p"}, {"NO_PROXY", "a.example"}},
       "http://p"},
      {"https://a.example/", {{"HTTPS_PROXY", "http://p"}, {"NO_PROXY", ".a.example"}}, "http://p"},
      {"https://b.a.example/", {{"HTTPS_PROXY", "http://p"}, {"NO_PROXY", ".a.example"}}, ""},
      {"https://b.a.example/", {{"HTTPS_PROXY", "http://p"}, {"NO_PROXY", "*.a.example"}}, ""},
      {"https://a.example/", {{"HTTPS_PROXY", "http://p"}, {"NO_PROXY", "A.EXAMPLE:443"}}, ""},
      {"https://a.example:8443/",
       {{"HTTPS_PROXY", "http://p"}, {"NO_PROXY", "a.example:443"}},
       "http://p"},
      {"http://10.1.2.3/", {{"HTTP_PROXY", "http://p"}, {"NO_PROXY", "10.0.0.0/8"}}, ""},
      {"http://11.1.2.3/", {{"HTTP_PROXY", "http://p"}, {"NO_PROXY", "10.0.0.0/8"}}, "http://p"},
      // A blank upper-case variable is set: it means direct and hides the lower-case one.
      {"https://a.example/", {{"HTTPS_PROXY", "  "}, {"https_proxy", "http://low"}}, ""},
  };
  for (const auto& c : cases) {
    std::string env;
    for (const auto& [k, v] : c.env) env += k + "=" + v + " ";
    SCOPED_TRACE(c.url + " with " + env);
    auto lookup = [&](const char* name) {
      auto it = c.env.find(name);
      return it == c.env.end() ? std::string() : it->second;
    };
    EXPECT_EQ(proxyForUrl(c.url, proxySettingsFrom(lookup)), c.want);
  }
}

}  // namespace
}  // namespace movra
