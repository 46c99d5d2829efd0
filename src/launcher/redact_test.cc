#include "launcher/redact.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace movra::launcher {
namespace {

TEST(RedactSecret, ReplacesTheSecretInsideStringsAndKeepsTheLineValid) {
  struct Case {
    const char* line;
    const char* secret;
    const char* want;
  };
  const Case cases[] = {
      {R"({"error":"responded 401 tok-SECRET-1234: tok-SECRET-1234"})", "tok-SECRET-1234",
       R"({"error":"responded 401 [REDACTED]: [REDACTED]"})"},
      // Escaped forms: the secret as the log writes it.
      {R"({"e":"a\"quo\"te\\d\"b"})", "\"quo\"te\\d", R"({"e":"a[REDACTED]\"b"})"},
      // Not inside an escape sequence: "\n12345678" holds the secret "n12345678" only as text.
      {R"({"e":"\n12345678","f":"n12345678"})", "n12345678",
       R"({"e":"\n12345678","f":"[REDACTED]"})"},
      {R"({"e":"\u00e912345678"})", "00e912345678", R"({"e":"\u00e912345678"})"},
      // Outside strings nothing changes: a numeric secret leaves numbers alone.
      {R"({"rxBytes":123456789,"id":"123456789"})", "123456789",
       R"({"rxBytes":123456789,"id":"[REDACTED]"})"},
      // A quoted text cut inside an echo: the part before the cut marker goes too.
      {R"({"e":"x tok-SECRET-1234 y tok-SECR... [9 more bytes]"})", "tok-SECRET-1234",
       R"({"e":"x [REDACTED] y [REDACTED]... [9 more bytes]"})"},
      {R"({"e":"tok... [9 more bytes]"})", "tok-SECRET-1234", R"({"e":"tok... [9 more bytes]"})"},
      // Too short to be worth hiding.
      {R"({"message":"time to stop"})", "t", R"({"message":"time to stop"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::string got = redactSecret(c.line, c.secret);
    EXPECT_EQ(got, c.want);
    EXPECT_TRUE(nlohmann::json::accept(got)) << got;
  }
}

TEST(LoggedSecrets, TokenAndTheServerUrlsUserInformation) {
  EXPECT_EQ(loggedSecrets("tok-12345", "https://movra.example"),
            (std::vector<std::string>{"tok-12345"}));
  EXPECT_EQ(loggedSecrets("tok-12345", "https://user:s3cret-pw@movra.example:8443/x"),
            (std::vector<std::string>{"tok-12345", "user:s3cret-pw"}));
  EXPECT_EQ(loggedSecrets("", "http://u@h"), (std::vector<std::string>{"u"}));

  // Through the sink's rule: the URL's credentials vanish from an error that quotes the URL.
  std::string line = R"({"error":"target https://user:s3cret-pw@movra.example: refused"})";
  for (const std::string& s : loggedSecrets("tok-12345", "https://user:s3cret-pw@movra.example")) {
    line = redactSecret(line, s);
  }
  EXPECT_EQ(line, R"({"error":"target https://[REDACTED]@movra.example: refused"})");
}

}  // namespace
}  // namespace movra::launcher
