/*
 * Checks flag parsing and the usage listing on one common set of flags. The tests build a new
 * Fixture for each argument list, parse it, and then look at the outcome, the target variables or
 * the remaining arguments. Building anew matters because parsed values stay in the targets and
 * tags pile up.
 */
#include "base/flags.h"

#include <gtest/gtest.h>

namespace movra {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

// fs stores pointers to the members beside it, so a copy of a Fixture would still write into the
// original. The constructor body runs after all members exist, which the definers need as they
// write the defaults at once.
struct Fixture {
  std::string url, token;
  bool insecure = false, enableHost = true;
  Duration interval{};
  std::vector<std::string> tags;
  FlagSet fs{"movra-agent"};
  Fixture() {
    fs.stringVar(&url, "url", "http://localhost:7655", "Movra server URL");
    fs.stringVar(&token, "token", "s3cr3t-from-env", "Movra API token", /*secret=*/true);
    fs.durationVar(&interval, "interval", 30s, "Reporting interval");
    fs.boolVar(&insecure, "insecure", false, "Skip TLS verification");
    fs.boolVar(&enableHost, "enable-host", true, "Enable Host Agent module");
    fs.multiVar(&tags, "tag", "Tag to apply (repeatable)");
  }
};

TEST(FlagSet, DefaultsThenParsedValues) {
  Fixture f;
  EXPECT_EQ(f.url, "http://localhost:7655");
  EXPECT_EQ(f.interval, 30s);
  // Mixes both dash forms with joined and separate values. "--tag" takes "-x" as its value; "rest"
  // then ends parsing, so the second "-url" is not read as a flag.
  auto r = f.fs.parse({"-url", "http://a", "--token=t=1", "-interval=1m30s", "-insecure",
                       "--enable-host=false", "-tag", "a,b", "-tag=", "--tag", "-x", "rest", "-url",
                       "ignored"});
  ASSERT_EQ(r.outcome, FlagSet::Outcome::kOk) << r.error;
  EXPECT_EQ(f.url, "http://a");
  EXPECT_EQ(f.token, "t=1");
  EXPECT_EQ(f.interval, 90s);
  EXPECT_TRUE(f.insecure);
  EXPECT_FALSE(f.enableHost);
  EXPECT_EQ(f.tags, (Args{"a,b", "", "-x"}));  // a value may start with a dash
  EXPECT_EQ(r.rest, (Args{"rest", "-url", "ignored"}));
}

TEST(FlagSet, StopsAtNonFlagsAndDoubleDash) {
  struct Case {
    Args args, rest;
  } cases[] = {
      {{"--", "-url", "x"}, {"-url", "x"}},
      {{"-", "-url", "x"}, {"-", "-url", "x"}},
      {{"-insecure", "true"}, {"true"}},  // a bare boolean takes no separate value
      {{}, {}},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto r = f.fs.parse(c.args);
    ASSERT_EQ(r.outcome, FlagSet::Outcome::kOk) << r.error;
    EXPECT_EQ(r.rest, c.rest);
    // Would differ if the "-url" after the stopping point were still parsed.
    EXPECT_EQ(f.url, "http://localhost:7655");
  }
}

TEST(FlagSet, BooleanWords) {
  for (std::string w : {"1", "t", "T", "TRUE", "true", "True"}) {
    Fixture f;
    EXPECT_EQ(f.fs.parse({"-insecure=" + w}).outcome, FlagSet::Outcome::kOk);
    EXPECT_TRUE(f.insecure) << w;
  }
  // Uses the flag that defaults to true, since a false word would leave no visible change on
  // insecure.
  for (std::string w : {"0", "f", "F", "FALSE", "false", "False"}) {
    Fixture f;
    EXPECT_EQ(f.fs.parse({"-enable-host=" + w}).outcome, FlagSet::Outcome::kOk);
    EXPECT_FALSE(f.enableHost) << w;
  }
}

// An unknown flag is named with one dash and without its value, as "--nope=1" shows. "-insecure="
// counts as a given empty value, not as a bare flag.
TEST(FlagSet, Errors) {
  struct Case {
    Args args;
    std::string err;
  } cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-enable-host=yes"},
       R"(invalid value "yes" for flag -enable-host: parse error: not a boolean)"},
      {{"-insecure="}, R"(invalid value "" for flag -insecure: parse error: not a boolean)"},
      {{"--interval", "45"},
       R"(invalid value "45" for flag -interval: time: missing unit in duration "45")"},
      {{"-url"}, "flag needs an argument: -url"},
      {{"-tag", "a", "--interval"}, "flag needs an argument: -interval"},
      {{"---url", "x"}, "bad flag syntax: ---url"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto r = f.fs.parse(c.args);
    EXPECT_EQ(r.outcome, FlagSet::Outcome::kError) << c.err;
    EXPECT_EQ(r.error, c.err);
  }
}

TEST(FlagSet, HelpUnlessDefined) {
  for (std::string h : {"-h", "-help", "--help", "--h"}) {
    Fixture f;
    // Help returns at once, so the unknown "-nope" after it is never reached and causes no error.
    EXPECT_EQ(f.fs.parse({"-url", "x", h, "-nope"}).outcome, FlagSet::Outcome::kHelp) << h;
  }
  bool help = false;
  // A defined help flag is found by the lookup first and acts as a plain boolean.
  FlagSet fs("p");
  fs.boolVar(&help, "help", false, "own help");
  EXPECT_EQ(fs.parse({"-help"}).outcome, FlagSet::Outcome::kOk);
  EXPECT_TRUE(help);
}

TEST(FlagSet, UsageSortedAndSecretNeverShown) {
  Fixture f;
  // Neither the typed token nor the default from the fixture may appear in the listing below.
  ASSERT_EQ(f.fs.parse({"-token", "typed-secret"}).outcome, FlagSet::Outcome::kOk);
  EXPECT_EQ(f.fs.usage(),
            "Usage of movra-agent:\n"
            "  -enable-host\n    \tEnable Host Agent module (default true)\n"
            "  -insecure\n    \tSkip TLS verification\n"
            "  -interval duration\n    \tReporting interval (default 30s)\n"
            "  -tag value\n    \tTag to apply (repeatable)\n"
            "  -token string\n    \tMovra API token\n"
            "  -url string\n    \tMovra server URL (default \"http://localhost:7655\")\n");
}

}  // namespace
}  // namespace movra
