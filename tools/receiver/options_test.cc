/*
 * Covers the command-line parser: defaults, each value form, the exact error texts, and help. The
 * parser takes the environment's token as a parameter, so the tests never touch the real
 * environment.
 */
#include "options.h"

#include <gtest/gtest.h>

namespace movra::receiver {
namespace {

TEST(ParseOptions, DefaultsAndTokenFromEnvironment) {
  // The spaces and the newline around the token must be trimmed away.
  auto r = ParseOptions({}, "  envtok\n");
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.options.token, "envtok");
  EXPECT_EQ(r.options.port, 7655);
  EXPECT_TRUE(r.options.listen.empty());
  EXPECT_FALSE(r.options.status.has_value());
  EXPECT_EQ(r.options.ackStatus, 200);
}

TEST(ParseOptions, ReadsEveryFlagInBothForms) {
  // Mixes joined and separate values with a single-dash flag. The two --listen flags must add up
  // to three addresses in order, and the empty --reply-body must count as given.
  auto r = ParseOptions({"--token=flagtok",
                         "-port",
                         "0",
                         "--listen",
                         "127.0.0.1, ::1",
                         "--listen=0.0.0.0",
                         "--save-dir",
                         "/tmp/s",
                         "--command",
                         "stop",
                         "--reply-removed",
                         "--reply-body",
                         "",
                         "--status=503",
                         "--ack-status",
                         "500",
                         "--log",
                         "/tmp/l",
                         "--max-body",
                         "1024"},
                        "envtok");
  ASSERT_EQ(r.error, "");
  const Options& o = r.options;
  EXPECT_EQ(o.token, "flagtok");
  EXPECT_EQ(o.port, 0);
  EXPECT_EQ(o.listen, (std::vector<std::string>{"127.0.0.1", "::1", "0.0.0.0"}));
  EXPECT_EQ(o.saveDir, "/tmp/s");
  EXPECT_EQ(o.command, "stop");
  EXPECT_TRUE(o.replyRemoved);
  // An empty body is a fixed reply of its own, distinct from no value, which would leave the
  // normal reply in place.
  EXPECT_EQ(o.replyBody, std::optional<std::string>(""));
  EXPECT_EQ(o.status, std::optional<int>(503));
  EXPECT_EQ(o.ackStatus, 500);
  EXPECT_EQ(o.logPath, "/tmp/l");
  EXPECT_EQ(o.maxBodyBytes, 1024u);
}

TEST(ParseOptions, RejectsBadCommandLines) {
  struct Case {
    std::vector<std::string> args;
    // The blank --token case has a usable environment token and must still fail, since the flag
    // replaces it. 70000 and 99 lie just outside what their flags accept in form but not in range,
    // while "12a" is not a number at all.
    std::string env, error;
  } cases[] = {
      {{}, "", "a token is required: pass --token or set MOVRA_TOKEN"},
      {{"--token", "  "}, "envtok", "a token is required: pass --token or set MOVRA_TOKEN"},
      {{"--port", "70000"}, "t", "invalid value \"70000\" for --port"},
      {{"--port", "12a"}, "t", "invalid value \"12a\" for --port"},
      {{"--status", "99"}, "t", "invalid value \"99\" for --status"},
      {{"--port"}, "t", "flag --port needs a value"},
      {{"--command", "restart"}, "t", "unsupported command \"restart\": only stop"},
      {{"--reply-removed=yes"}, "t", "flag --reply-removed takes no value"},
      {{"--listen", " , "}, "t", "--listen needs at least one address"},
      {{"--nope"}, "t", "unknown flag --nope"},
      {{"stray"}, "t", "unexpected argument \"stray\""},
  };
  for (const auto& c : cases) {
    // The expected text is repeated as the message to show which case failed.
    EXPECT_EQ(ParseOptions(c.args, c.env).error, c.error) << c.error;
  }
}

TEST(ParseOptions, HelpWinsWithoutToken) {
  // Neither source gives a token, yet no error may be reported.
  auto r = ParseOptions({"-h"}, "");
  EXPECT_TRUE(r.help);
  EXPECT_EQ(r.error, "");
}

}  // namespace
}  // namespace movra::receiver
