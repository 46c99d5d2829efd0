#include <gtest/gtest.h>

#include "dockeragent/config_internal.h"
#include "testing/temp_dir.h"

namespace movra::dockeragent {
namespace {

TEST(NormalizeTargets, TrimsDropsBlankAndDuplicates) {
  Result<std::vector<TargetConfig>> got = normalizeTargets({
      {" https://a.example/// ", "tok", false},
      {"https://a.example", " tok ", false},  // same after trimming: dropped
      {"https://a.example", "other", false},  // another token: kept
      {"https://a.example", "tok", true},     // another flag: kept
      {"  ", " ", false},                     // blank: skipped
  });
  ASSERT_TRUE(got.ok()) << got.error().text();
  std::vector<TargetConfig> want = {{"https://a.example", "tok", false},
                                    {"https://a.example", "other", false},
                                    {"https://a.example", "tok", true}};
  // Compares order as well as content: the first of two equal targets keeps its place.
  EXPECT_EQ(*got, want);
}

TEST(NormalizeTargets, Errors) {
  EXPECT_EQ(normalizeTargets({{" ", "tok", false}}).error().text(), "movra target URL is required");
  // The URL in the message has lost its spaces but keeps its slash, because the token check comes
  // before slashes are stripped.
  EXPECT_EQ(normalizeTargets({{" https://x/ ", " ", false}}).error().text(),
            "movra target https://x/ is missing API token");
  EXPECT_TRUE(normalizeTargets({})->empty());
}

TEST(NormalizeContainerStates, CanonicalOrderedUnique) {
  Result<std::vector<std::string>> got =
      normalizeContainerStates({"Stopped", "exited", " running ", "", "RUNNING"});
  ASSERT_TRUE(got.ok());
  // "Stopped" becomes "exited", so the literal "exited" after it is a duplicate, as "RUNNING" is
  // of " running ". The empty entry is skipped.
  EXPECT_EQ(*got, (std::vector<std::string>{"exited", "running"}));
  EXPECT_EQ(normalizeContainerStates({"running", " Sleeping"}).error().text(),
            "unsupported container state \" Sleeping\"");
}

// Each word goes through both functions, which shows where they differ: "default" is a runtime but
// no scope, "cluster" the reverse.
TEST(NormalizeWords, ScopeAndRuntime) {
  struct Case {
    std::string in;
    std::string scope;  // "" = error
    std::string runtime;
  };
  for (const Case& c : std::vector<Case>{
           {"", "node", "auto"},
           {" Cluster ", "cluster", ""},
           {"AUTO", "auto", "auto"},
           {"DeFault", "", "auto"},
           {" Podman", "", "podman"},
           {"docker", "", "docker"},
       }) {
    Result<std::string> scope = normalizeSwarmScope(c.in);
    Result<RuntimeKind> runtime = normalizeRuntime(c.in);
    // An error is turned into "", which can't be mistaken for a result since neither function
    // returns an empty word.
    EXPECT_EQ(scope.ok() ? *scope : "", c.scope) << c.in;
    EXPECT_EQ(runtime.ok() ? *runtime : "", c.runtime) << c.in;
  }
  // The tab is trimmed for matching, yet the message quotes the value as given, with the tab
  // escaped.
  EXPECT_EQ(normalizeSwarmScope("global\t").error().text(),
            "invalid swarm scope \"global\\t\": must be node, cluster, or auto");
  EXPECT_EQ(normalizeRuntime("containerd").error().text(),
            "unsupported runtime \"containerd\": must be auto, docker, or podman");
}

TEST(NewHTTPClient, FifteenSecondsNoProxy) {
  auto c = newHTTPClient(true, "");
  EXPECT_EQ(c->options().timeout, std::chrono::seconds(15));
  EXPECT_TRUE(c->options().proxy == ProxySettings{});
  EXPECT_TRUE(c->options().insecureSkipVerify);
  EXPECT_FALSE(newHTTPClient(false, "")->options().insecureSkipVerify);
}

}  // namespace
}  // namespace movra::dockeragent
