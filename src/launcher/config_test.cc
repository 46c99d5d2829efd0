/*
 * Drives loadConfig with made-up environments and argument lists and checks what comes back: a
 * configuration, or the status and text the process would end with. load turns a map into the
 * environment reader; mustLoad goes through load, adds a token when the case has none and expects
 * a configuration. Tests of refused input, help and version call load and look at the result
 * itself. The token file cases also write real files under a temporary directory, and the last
 * test calls the log level functions directly.
 */
#include "launcher/config.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "testing/temp_dir.h"

namespace movra::launcher {
namespace {

using namespace std::chrono_literals;
using Env = std::map<std::string, std::string>;

// A name missing from the map reads as "", as Getenv requires for an unset variable. No
// proxyGetenv is passed, so the proxy variables come from the same map. The reader refers to env
// without copying it, so it is good only for the length of this call.
LoadResult load(const Env& env, const std::vector<std::string>& args) {
  return loadConfig(args, [&](const char* name) {
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  });
}

// Runs with a token unless the case gives its own, and expects a configuration.
Config mustLoad(Env env, const std::vector<std::string>& args) {
  // emplace leaves an existing entry alone, so a case that sets MOVRA_TOKEN keeps its value. env
  // is a copy, so the caller's map is unchanged. "tok" is short enough to draw the short-token
  // warning, which is not looked at here.
  env.emplace("MOVRA_TOKEN", "tok");
  LoadResult r = load(env, args);
  EXPECT_TRUE(r.config.has_value()) << "status " << r.exitStatus << ": " << r.err;
  // The expectation above records a failure but does not leave the function; the default Config
  // lets the caller's checks run on without reading an empty optional.
  return r.config.value_or(Config{});
}

TEST(LoadConfig, DefaultsWithOnlyAToken) {
  Config c = mustLoad({}, {});
  EXPECT_EQ(c.MovraURL, "http://localhost:7655");
  EXPECT_EQ(c.APIToken, "tok");
  EXPECT_EQ(c.Interval, 30s);
  EXPECT_EQ(c.HostnameOverride, "");
  EXPECT_EQ(c.AgentID, "");
  EXPECT_TRUE(c.Tags.empty());
  EXPECT_FALSE(c.InsecureSkipVerify);
  EXPECT_EQ(c.LogLevel, LogLevel::kInfo);
  EXPECT_TRUE(c.EnableHost);
  EXPECT_FALSE(c.EnableDocker);
}

// Each row gives an environment, the arguments and a check on the resulting Config; a new setting
// needs a row here, not a new test.
TEST(LoadConfig, SettingsFromEnvironmentAndFlags) {
  struct Case {
    const char* name;
    Env env;
    std::vector<std::string> args;
    std::function<void(const Config&)> check;
  };
  // A flag wins over its variable even when its value is blank: with MOVRA_URL set, -url of spaces
  // gives the built-in URL, not the variable's. A variable that does not parse leaves the default
  // instead of failing: "45" has no unit, so the interval stays 30s, while "0" is accepted and
  // gives 0s.
  const std::vector<Case> cases = {
      {"token flag beats env",
       {{"MOVRA_TOKEN", "env"}},
       {"-token", " flag "},
       [](const Config& c) { EXPECT_EQ(c.APIToken, "flag"); }},
      {"env values are trimmed",
       {{"MOVRA_URL", " https://m.example/ "},
        {"MOVRA_HOSTNAME", " h "},
        {"MOVRA_AGENT_ID", "\tid\n"}},
       {},
       [](const Config& c) {
         // Trimming takes spaces, tabs and newlines from the ends only; the URL's trailing slash
         // stays.
         EXPECT_EQ(c.MovraURL, "https://m.example/");
         EXPECT_EQ(c.HostnameOverride, "h");
         EXPECT_EQ(c.AgentID, "id");
       }},
      {"url flag of spaces falls back to the built-in URL",
       {{"MOVRA_URL", "http://env:1"}},
       {"-url", "   "},
       [](const Config& c) { EXPECT_EQ(c.MovraURL, "http://localhost:7655"); }},
      {"proxy environment read once, upper case first",
       {{"HTTPS_PROXY", "http://up:1"}, {"https_proxy", "http://low:2"}, {"no_proxy", "a.example"}},
       {},
       [](const Config& c) {
         // With both forms set the upper-case one wins; no_proxy shows that the lower-case form
         // counts when it is alone. httpProxy is empty because neither of its names is set.
         EXPECT_EQ(c.Proxy.httpsProxy, "http://up:1");
         EXPECT_EQ(c.Proxy.httpProxy, "");
         EXPECT_EQ(c.Proxy.noProxy, "a.example");
       }},
      {"interval without unit keeps 30s",
       {{"MOVRA_INTERVAL", "45"}},
       {},
       [](const Config& c) { EXPECT_EQ(c.Interval, 30s); }},
      {"interval 0 passes through",
       {{"MOVRA_INTERVAL", "0"}},
       {},
       [](const Config& c) { EXPECT_EQ(c.Interval, 0s); }},
      {"interval with units",
       {{"MOVRA_INTERVAL", "1m30s"}},
       {},
       [](const Config& c) { EXPECT_EQ(c.Interval, 90s); }},
      {"interval flag beats env",
       {{"MOVRA_INTERVAL", "1m"}},
       {"--interval=1.5s"},
       [](const Config& c) { EXPECT_EQ(c.Interval, 1500ms); }},
      {"host off",
       {{"MOVRA_ENABLE_HOST", "off"}},
       {},
       [](const Config& c) { EXPECT_FALSE(c.EnableHost); }},
      {"host 'enabled' is not a true value",
       {{"MOVRA_ENABLE_HOST", "enabled"}},
       {},
       [](const Config& c) { EXPECT_FALSE(c.EnableHost); }},
      {"host Y",
       {{"MOVRA_ENABLE_HOST", "Y"}},
       {},
       [](const Config& c) { EXPECT_TRUE(c.EnableHost); }},
      {"host blank keeps the default",
       {{"MOVRA_ENABLE_HOST", "  "}},
       {},
       [](const Config& c) { EXPECT_TRUE(c.EnableHost); }},
      {"host flag false beats env",
       {{"MOVRA_ENABLE_HOST", "yes"}},
       {"-enable-host=false"},
       [](const Config& c) { EXPECT_FALSE(c.EnableHost); }},
      {"reports spread by default", {}, {}, [](const Config& c) { EXPECT_TRUE(c.SpreadReports); }},
      {"spread off from env",
       {{"MOVRA_SPREAD_REPORTS", "no"}},
       {},
       [](const Config& c) { EXPECT_FALSE(c.SpreadReports); }},
      {"spread flag beats env",
       {{"MOVRA_SPREAD_REPORTS", "off"}},
       {"-spread-reports=true"},
       [](const Config& c) { EXPECT_TRUE(c.SpreadReports); }},
      {"docker and insecure from env",
       {{"MOVRA_ENABLE_DOCKER", "on"}, {"MOVRA_INSECURE_SKIP_VERIFY", "TRUE"}},
       {},
       [](const Config& c) {
         // Both settings are false by default, so a value that was not understood would show here.
         // "TRUE" also covers upper case.
         EXPECT_TRUE(c.EnableDocker);
         EXPECT_TRUE(c.InsecureSkipVerify);
       }},
      {"bare bool flags",
       {},
       {"-insecure", "-enable-docker"},
       [](const Config& c) {
         // A bare boolean flag means true and does not take the next argument as its value,
         // otherwise -enable-docker would be swallowed by -insecure.
         EXPECT_TRUE(c.EnableDocker);
         EXPECT_TRUE(c.InsecureSkipVerify);
       }},
      {"tags merge env first, flags never split",
       {{"MOVRA_TAGS", " a , , b "}},
       {"-tag", "c", "-tag", "d,e", "-tag", "   "},
       [](const Config& c) {
         // " a , , b " splits into a, a blank and b, and the blank is dropped. The flags follow in
         // command-line order: "d,e" stays one tag and the flag of spaces is dropped.
         EXPECT_EQ(c.Tags, (std::vector<std::string>{"a", "b", "c", "d,e"}));
       }},
      {"LOG_LEVEL WARN",
       {{"LOG_LEVEL", "WARN"}},
       {},
       [](const Config& c) { EXPECT_EQ(c.LogLevel, LogLevel::kWarn); }},
      {"LOG_LEVEL verbose is info",
       {{"LOG_LEVEL", "verbose"}},
       {},
       [](const Config& c) { EXPECT_EQ(c.LogLevel, LogLevel::kInfo); }},
      {"LOG_LEVEL 2 is warn",
       {{"LOG_LEVEL", "2"}},
       {},
       [](const Config& c) { EXPECT_EQ(c.LogLevel, LogLevel::kWarn); }},
      {"log-level flag beats LOG_LEVEL",
       {{"LOG_LEVEL", "error"}},
       {"-log-level", "debug"},
       [](const Config& c) { EXPECT_EQ(c.LogLevel, LogLevel::kDebug); }},
      {"docker concurrency defaults to one wave for a large host",
       {},
       {},
       [](const Config& c) { EXPECT_EQ(c.DockerConcurrency, 128); }},
      {"docker concurrency from env, flag beats env",
       {{"MOVRA_DOCKER_CONCURRENCY", " 8 "}},
       {},
       [](const Config& c) { EXPECT_EQ(c.DockerConcurrency, 8); }},
      {"docker concurrency flag",
       {{"MOVRA_DOCKER_CONCURRENCY", "8"}},
       {"-docker-concurrency=1"},
       [](const Config& c) { EXPECT_EQ(c.DockerConcurrency, 1); }},
      {"docker concurrency env that does not parse keeps the default",
       {{"MOVRA_DOCKER_CONCURRENCY", "lots"}},
       {},
       [](const Config& c) { EXPECT_EQ(c.DockerConcurrency, 128); }},
      {"no host root by default", {}, {}, [](const Config& c) { EXPECT_EQ(c.HostRoot, ""); }},
      {"host root from env, trimmed; flag beats env",
       {{"MOVRA_HOST_ROOT", " /host "}},
       {},
       [](const Config& c) { EXPECT_EQ(c.HostRoot, "/host"); }},
      {"host root flag",
       {{"MOVRA_HOST_ROOT", "/host"}},
       {"-host-root", "/rootfs"},
       [](const Config& c) { EXPECT_EQ(c.HostRoot, "/rootfs"); }},
      {"engine addresses from env, trimmed",
       {{"DOCKER_HOST", " tcp://d:2375 "}, {"PODMAN_HOST", "unix:///p.sock"}},
       {},
       [](const Config& c) {
         EXPECT_EQ(c.DockerHost, "tcp://d:2375");
         EXPECT_EQ(c.ContainerHost, "");
         EXPECT_EQ(c.PodmanHost, "unix:///p.sock");
       }},
      {"temporary directory: TMPDIR as it stands, else /tmp",
       {{"TMPDIR", " /var/tmp"}},
       {},
       [](const Config& c) { EXPECT_EQ(c.TempDir, " /var/tmp"); }},
      {"temporary directory when TMPDIR is empty",
       {{"TMPDIR", ""}},
       {},
       [](const Config& c) { EXPECT_EQ(c.TempDir, "/tmp"); }},
      {"parsing stops at the first non-flag",
       {},
       {"-hostname", "h", "extra", "-bogus"},
       [](const Config& c) { EXPECT_EQ(c.HostnameOverride, "h"); }},
  };
  for (const Case& c : cases) {
    // The expectations sit in lambdas and in mustLoad, so the row's name is what tells one failing
    // row from another.
    SCOPED_TRACE(c.name);
    c.check(mustLoad(c.env, c.args));
  }
}

TEST(LoadConfig, MissingTokenEndsWithStatus1AndNothingOnStdout) {
  // No token and a token of whitespace must end the same way, because the value is trimmed before
  // it is judged.
  for (const Env& env : {Env{}, Env{{"MOVRA_TOKEN", "  \t "}}}) {
    LoadResult r = load(env, {});
    EXPECT_FALSE(r.config.has_value());
    // Status 1 stands for a token that is missing, unreadable or refused; a command line that does
    // not parse ends with 2.
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.err, "error: Movra API token is required\n");
    EXPECT_EQ(r.out, "");
  }
  // A token flag of spaces does not count either, even with the variable set.
  EXPECT_EQ(load({{"MOVRA_TOKEN", "env"}}, {"-token", " "}).exitStatus, 1);
}

TEST(LoadConfig, TokensThatWouldBreakHeadersAreRefusedShortOnesWarned) {
  // The control characters sit where trimming does not remove them. Two of the literals are split
  // because a hex escape takes every hex digit that follows: in one piece, the "ef" of "efgh"
  // would become part of the escape.
  for (std::string bad : {"abcdefgh\r\nX-Evil: 1", "abc\ndefgh",
                          "abcd\x01"
                          "efgh",
                          "abcd\x7f",
                          "abcd\xc2\x85"
                          "efgh",
                          "tab\tinside"}) {
    SCOPED_TRACE(bad);
    // Each value is tried through the variable and through the flag, as both must pass the same
    // check.
    for (const auto& [env, args] :
         {std::pair<Env, std::vector<std::string>>{{{"MOVRA_TOKEN", bad}}, {}},
          {{}, {"-token", bad}}}) {
      LoadResult r = load(env, args);
      EXPECT_FALSE(r.config.has_value());
      EXPECT_EQ(r.exitStatus, 1);
      EXPECT_EQ(r.err, "error: Movra API token must not contain control characters\n");
      EXPECT_EQ(r.out, "");
    }
  }
  // Long enough to draw no warning, and its last letter shows that text outside ASCII is accepted:
  // only control characters are refused.
  LoadResult ok = load({{"MOVRA_TOKEN", "abcdefgh-é"}}, {});
  ASSERT_TRUE(ok.config.has_value());
  EXPECT_TRUE(ok.warnings.empty());

  LoadResult shortToken = load({{"MOVRA_TOKEN", "abc"}}, {});
  ASSERT_TRUE(shortToken.config.has_value());
  // ASSERT ends the test here on a mismatch, so the next check never indexes an empty vector.
  ASSERT_EQ(shortToken.warnings.size(), 1u);
  EXPECT_EQ(shortToken.warnings[0],
            "API token is shorter than 8 characters: log lines that echo it are not redacted");
}

TEST(LoadConfig, CaFileOnceAndPrint) {
  Config none = mustLoad({}, {});
  EXPECT_EQ(none.CAFile, "");
  EXPECT_FALSE(none.Once);
  EXPECT_FALSE(none.Print);
  EXPECT_EQ(mustLoad({{"MOVRA_CA_FILE", " /etc/ca.pem "}}, {}).CAFile, "/etc/ca.pem");
  EXPECT_EQ(mustLoad({{"MOVRA_CA_FILE", "/env.pem"}}, {"-ca-file", "/flag.pem"}).CAFile,
            "/flag.pem");
  EXPECT_TRUE(mustLoad({}, {"-once"}).Once);

  // -print needs no token, and does not judge one it is given.
  for (const Env& env : {Env{}, Env{{"MOVRA_TOKEN", "a\nb"}}}) {
    // Without -print, "a\nb" would be refused for its newline, and three characters would draw the
    // short-token warning; here neither happens.
    LoadResult print = load(env, {"-print"});
    ASSERT_TRUE(print.config.has_value()) << print.err;
    EXPECT_TRUE(print.config->Print);
    EXPECT_TRUE(print.warnings.empty());
  }
}

TEST(LoadConfig, TokenFileWhenNoTokenIsGiven) {
  testing::TempDir dir;
  const std::string file = dir.write("token", "  from-file\n");
  EXPECT_EQ(load({{"MOVRA_TOKEN_FILE", file}}, {}).config->APIToken, "from-file");
  EXPECT_EQ(load({}, {"-token-file", file}).config->APIToken, "from-file");
  // A token given directly wins over the file.
  EXPECT_EQ(load({{"MOVRA_TOKEN_FILE", file}, {"MOVRA_TOKEN", "env"}}, {}).config->APIToken, "env");

  // A leading byte-order mark is the editor's, not the token's; only that one goes.
  const std::string bom = "\xEF\xBB\xBF";
  // The mark is removed first and the rest trimmed after it, so spaces behind the mark go too. In
  // the row that starts with a space the mark is not at the front, so it stays in the token, as
  // does a second mark or one in the middle.
  for (auto [contents, want] : std::vector<std::pair<std::string, std::string>>{
           {bom + "bom-token\n", "bom-token"},
           {bom + "  bom-token\r\n", "bom-token"},
           {bom + bom + "bom-token", bom + "bom-token"},
           {" " + bom + "bom-token", bom + "bom-token"},
           {"bom-" + bom + "token", "bom-" + bom + "token"},
       }) {
    LoadResult r = load({{"MOVRA_TOKEN_FILE", dir.write("bom", contents)}}, {});
    ASSERT_TRUE(r.config.has_value()) << r.err;
    EXPECT_EQ(r.config->APIToken, want) << contents;
  }
  // Nothing is left once the mark and the newline are gone, so this counts as a missing token.
  EXPECT_EQ(load({{"MOVRA_TOKEN_FILE", dir.write("bom", bom + "\n")}}, {}).exitStatus, 1);

  LoadResult blank = load({{"MOVRA_TOKEN_FILE", dir.write("blank", " \n")}}, {});
  EXPECT_EQ(blank.exitStatus, 1);
  EXPECT_EQ(blank.err, "error: Movra API token is required\n");
  LoadResult missing = load({{"MOVRA_TOKEN_FILE", dir.path() + "/none"}}, {});
  EXPECT_EQ(missing.exitStatus, 1);
  EXPECT_EQ(missing.err,
            "error: read token file \"" + dir.path() + "/none\": No such file or directory\n");
  LoadResult big = load({{"MOVRA_TOKEN_FILE", dir.write("big", std::string(70000, 'x'))}}, {});
  EXPECT_EQ(big.exitStatus, 1);
  // Looks for eleven x in a row, so a single x in the path or the message does not count as leaked
  // contents.
  EXPECT_EQ(big.err.find('x' + std::string(10, 'x')), std::string::npos) << "contents leaked";
  // A FIFO would hold the start-up until something wrote to it.
  const std::string fifo = dir.path() + "/fifo";
  // Must succeed, or the load below would meet a missing file and not a pipe. Nothing ever writes
  // to the pipe, so a loader that waited on it would hang this test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  LoadResult pipe = load({{"MOVRA_TOKEN_FILE", fifo}}, {});
  EXPECT_EQ(pipe.exitStatus, 1);
  EXPECT_EQ(pipe.err, "error: read token file \"" + fifo + "\": not a regular file\n");
}

TEST(LoadConfig, FlagErrorsEndWithStatus2AndUsageOnStderr) {
  // Flags are stricter than variables: -interval 45 and -docker-concurrency x are errors here,
  // while the same kind of value in the environment keeps the default. The first element spells
  // out its type because the bare brace lists after it take theirs from it.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"-enable-host=yes"},
                                               {"-bogus"},
                                               {"-interval", "45"},
                                               {"-docker-concurrency", "0"},
                                               {"-docker-concurrency", "x"},
                                               {"-token"},
                                               {"-once=maybe"}}) {
    SCOPED_TRACE(args[0]);
    LoadResult r = load({{"MOVRA_TOKEN", "secret-token"}}, args);
    EXPECT_FALSE(r.config.has_value());
    EXPECT_EQ(r.exitStatus, 2);
    // None of these command lines contains -log-level, so finding it means the list of flags was
    // printed.
    EXPECT_NE(r.err.find("-log-level"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("secret-token"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

TEST(LoadConfig, HelpAndVersionNeedNoToken) {
  LoadResult help = load({{"MOVRA_TOKEN", "secret-token"}, {"MOVRA_URL", "http://u:1"}}, {"-h"});
  EXPECT_EQ(help.exitStatus, 0);
  EXPECT_FALSE(help.config.has_value());
  EXPECT_NE(help.out.find("Movra API token"), std::string::npos) << help.out;
  // The listing shows the environment's values as the flags' defaults, which is why the token
  // needs the check that follows.
  EXPECT_NE(help.out.find("http://u:1"), std::string::npos) << help.out;
  EXPECT_EQ(help.out.find("secret-token"), std::string::npos) << help.out;

  // User information in the URL is as secret as the token, whatever its length.
  struct Case {
    const char *url, *secret, *shown;
  };
  // Only the part up to the "@" is replaced; scheme, host, port and path stay readable. A user
  // name without a password is hidden too.
  for (const Case& c : {Case{"https://user:pw@movra.example:8443/x", "user:pw@",
                             "https://[REDACTED]@movra.example:8443/x"},
                        Case{"https://a:b@h", "a:b@", "https://[REDACTED]@h"},
                        Case{"http://svc@h:1", "svc@", "http://[REDACTED]@h:1"}}) {
    LoadResult withUser = load({{"MOVRA_URL", c.url}}, {"-h"});
    EXPECT_EQ(withUser.exitStatus, 0);
    EXPECT_NE(withUser.out.find(fmt::format("(default \"{}\")", c.shown)), std::string::npos)
        << withUser.out;
    EXPECT_EQ(withUser.out.find(c.secret), std::string::npos) << withUser.out;
    // Only the listing hides it: the server still gets the URL as given.
    EXPECT_EQ(mustLoad({{"MOVRA_URL", c.url}}, {}).MovraURL, c.url);
  }

  LoadResult version = load({}, {"-version"});
  EXPECT_EQ(version.exitStatus, 0);
  EXPECT_FALSE(version.config.has_value());
  // "dev" is the Version constant in config.h; changing that changes this text.
  EXPECT_EQ(version.out, "movra-agent dev\n");
  EXPECT_EQ(version.err, "");
}

TEST(ParseLogLevel, NamesNumbersAndErrors) {
  struct Case {
    const char* text;
    bool ok;
    LogLevel level;
  };
  // "verbose" is an error here, though loadConfig turns it into info. 128 is one past the highest
  // number accepted. The level in the failing rows is not compared.
  const Case cases[] = {
      {"", true, LogLevel::kInfo},
      {"  ", true, LogLevel::kInfo},
      {" Debug ", true, LogLevel::kDebug},
      {"disabled", true, LogLevel::kDisabled},
      {"-1", true, LogLevel::kTrace},
      {"5", true, LogLevel::kPanic},
      {"verbose", false, {}},
      {"128", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<LogLevel> r = parseLogLevel(c.text);
    ASSERT_EQ(r.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*r, c.level);
    }
  }
  EXPECT_EQ(defaultLogLevel(""), "info");
  // The text comes back as given, neither checked nor lower-cased; that is left to parseLogLevel.
  EXPECT_EQ(defaultLogLevel("WARN"), "WARN");
}

}  // namespace
}  // namespace movra::launcher
