/*
 * Checks the parts of engine discovery that need no engine: the candidate list built from a fake
 * environment, and the podman or docker verdict for a given info answer, endpoint and set of
 * headers. This works without sockets because buildRuntimeCandidatesFrom takes the variable lookup
 * and the user ID as parameters, and detectRuntime decides from its arguments alone. Two of the
 * tests run through tables of cases and print the preference or case name on failure.
 */
#include <gtest/gtest.h>

#include <map>

#include "dockeragent/runtime_internal.h"

namespace movra::dockeragent {
namespace {

// Flattens candidates to label=host, so that one vector comparison covers order, labels and
// addresses together. The applyDockerEnv flag is not part of the text and has its own test below.
std::vector<std::string> labels(const std::vector<runtimeCandidate>& cs) {
  std::vector<std::string> out;
  for (const runtimeCandidate& c : cs) out.push_back(c.label + "=" + c.host);
  return out;
}

TEST(BuildRuntimeCandidates, OrderPreferenceAndDuplicates) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string preference;
    std::vector<std::string> want;
  };
  const std::string rootless = "podman rootless socket=unix:///run/user/1000/podman/podman.sock";
  const std::string system = "podman system socket=unix:///run/podman/podman.sock";
  const std::string docker = "default docker socket=unix:///var/run/docker.sock";
  const std::string defaults = "environment defaults=";
  // The preference filters only the fixed sockets: with docker, the CONTAINER_HOST and PODMAN_HOST
  // entries are still expected. In the last case seven entries are offered and five remain,
  // because CONTAINER_HOST repeats DOCKER_HOST and the system socket was already claimed by
  // PODMAN_HOST.
  for (const Case& c : std::vector<Case>{
           {{}, "auto", {defaults, rootless, system, docker}},
           {{}, "docker", {defaults, docker}},
           {{}, "podman", {defaults, rootless, system}},
           {{{"DOCKER_HOST", "tcp://h:2375"},
             {"CONTAINER_HOST", "unix:///c.sock"},
             {"PODMAN_HOST", "unix:///p.sock"}},
            "docker",
            {defaults, "DOCKER_HOST=tcp://h:2375", "CONTAINER_HOST=unix:///c.sock",
             "PODMAN_HOST=unix:///p.sock", docker}},
           // A variable repeating an earlier one, or naming a fixed socket, keeps the earlier.
           {{{"DOCKER_HOST", "unix:///x.sock"},
             {"CONTAINER_HOST", "unix:///x.sock"},
             {"PODMAN_HOST", "unix:///run/podman/podman.sock"}},
            "auto",
            {defaults, "DOCKER_HOST=unix:///x.sock", "PODMAN_HOST=unix:///run/podman/podman.sock",
             rootless, docker}},
       }) {
    // A name missing from the map gives an empty string, which the builder treats like an unset
    // variable.
    auto getenv = [&](const char* name) {
      auto it = c.env.find(name);
      return it == c.env.end() ? std::string() : it->second;
    };
    EXPECT_EQ(labels(buildRuntimeCandidatesFrom(c.preference, getenv, 1000)), c.want)
        << c.preference;
  }
}

TEST(BuildRuntimeCandidates, DockerEnvAppliedOnlyToDockerCandidates) {
  auto getenv = [](const char* name) {
    return std::string(name) == "PODMAN_HOST" ? "unix:///p.sock" : "";
  };
  // Only PODMAN_HOST is set, so auto gives the defaults, PODMAN_HOST, rootless, system and docker
  // entries at indexes 0 to 4. User ID 0 appears in the rootless path as /run/user/0.
  std::vector<runtimeCandidate> cs = buildRuntimeCandidatesFrom("auto", getenv, 0);
  // ASSERT rather than EXPECT: a shorter list ends the test here, before the indexing below could
  // run out of bounds.
  ASSERT_EQ(cs.size(), 5u);
  EXPECT_TRUE(cs[0].applyDockerEnv);
  EXPECT_FALSE(cs[1].applyDockerEnv);  // PODMAN_HOST
  EXPECT_EQ(cs[2].host, "unix:///run/user/0/podman/podman.sock");
  EXPECT_FALSE(cs[2].applyDockerEnv);
  EXPECT_TRUE(cs[4].applyDockerEnv);
}

TEST(DetectRuntime, EvidenceInOrder) {
  struct Case {
    std::string name;
    Info info;
    std::string endpoint;
    std::string preference;
    runtimeEvidence evidence;
    std::string want;
  };
  // The baseline names Podman in no field. Each podman case adds a single mark to it, so a failing
  // case points to one check in detectRuntime.
  Info plain;
  plain.ServerVersion = "20.10.24";
  plain.InitBinary = "docker-init";
  plain.DriverStatus = {{"Backing Filesystem", "extfs"}};
  plain.SecurityOptions = {"name=seccomp,profile=default"};
  // Edits a copy, so a change made for one case does not leak into the others.
  auto with = [&](auto edit) {
    Info i = plain;
    edit(i);
    return i;
  };
  for (const Case& c : std::vector<Case>{
           {"plain docker", plain, "unix:///var/run/docker.sock", "auto", {}, "docker"},
           {"preference podman wins", plain, "unix:///var/run/docker.sock", "podman", {}, "podman"},
           {"endpoint podman", plain, "unix:///run/PODMAN/x.sock", "docker", {}, "podman"},
           {"endpoint libpod", plain, "tcp://libpod.local:8080", "auto", {}, "podman"},
           {"init binary",
            with([](Info& i) { i.InitBinary = "/usr/libexec/Podman/catatonit"; }),
            "",
            "auto",
            {},
            "podman"},
           {"server version",
            with([](Info& i) { i.ServerVersion = "4.3.1-podman"; }),
            "",
            "auto",
            {},
            "podman"},
           {"driver status name",
            with([](Info& i) {
              // The mark is in the name only, so this case fails if just the values are searched.
              i.DriverStatus.push_back({"podman.graph", "x"});
            }),
            "",
            "auto",
            {},
            "podman"},
           {"driver status value",
            with([](Info& i) {
              // Here the mark is in the value only, and its capital P also checks that case is
              // ignored.
              i.DriverStatus.push_back({"x", "Podman"});
            }),
            "",
            "auto",
            {},
            "podman"},
           {"security options",
            with([](Info& i) { i.SecurityOptions.push_back("name=podman-rootless"); }),
            "",
            "auto",
            {},
            "podman"},
           // A real Podman 4.3 on its Docker-compatible socket names itself only in its headers.
           {"libpod api header",
            plain,
            "unix:///var/run/docker.sock",
            "auto",
            {"4.3.1", ""},
            "podman"},
           {"libpod server header",
            plain,
            "unix:///var/run/docker.sock",
            "docker",
            {"", "Libpod/4.3.1 (linux)"},
            "podman"},
           {"docker server header",
            plain,
            "unix:///var/run/docker.sock",
            "auto",
            {"", "Docker/20.10.24 (linux)"},
            "docker"},
       }) {
    EXPECT_EQ(detectRuntime(c.info, c.endpoint, c.preference, c.evidence), c.want) << c.name;
  }
}

}  // namespace
}  // namespace movra::dockeragent
