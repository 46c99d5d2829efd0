/*
 * Checks the decoders of engine answers on answers captured from Docker and Podman and on short
 * JSON texts written in place. The captured bodies pin what typical members decode to; the written
 * ones reach what captures seldom hold, such as nulls, repeated names, numbers past their range,
 * cut-off texts and NUL bytes. The decoders that work without a tree are run beside their
 * full-tree twins on the same bodies, and both must agree down to the wording of errors. List
 * decoders are also driven directly, to see how they behave when fed in pieces or given a small
 * limit. The tests share no state beyond the fixture files, so they can run in any order.
 */
#include "dockeragent/engine/engine_decode.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "testing/damage.h"
#include "testing/files.h"

namespace movra::dockeragent {
namespace {

// Reads a captured answer from the engine directory of the test data. gtest's ASSERT macros need a
// function returning void, so an empty text is reported with EXPECT and the caller goes on with
// it; the file name in the message tells which capture could not be had.
std::string fixture(const std::string& name) {
  std::string text = testing::readFile(std::string(MOVRA_TESTDATA_DIR) + "/engine/" + name);
  EXPECT_FALSE(text.empty()) << name;
  return text;
}

TEST(DecodeInfo, DockerSwarmManager) {
  Result<Info> info = decodeInfo(fixture("docker-20.10/info.json"));
  ASSERT_TRUE(info.ok()) << info.error().text();
  EXPECT_EQ(info->ID, "NKJR:EZJR:YRHX:WAXW:5G5I:XFUN:PQYP:2H4R:MIDE:4IMS:FPDF:KTWU");
  EXPECT_EQ(info->Name, "vm");
  EXPECT_EQ(info->ServerVersion, "20.10.24+dfsg1");
  EXPECT_EQ(info->OperatingSystem, "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(info->KernelVersion, "6.18.44-fc-v3296");
  EXPECT_EQ(info->Architecture, "x86_64");
  EXPECT_EQ(info->NCPU, 15);
  // Above 4294967295, so the member has to be held in 64 bits all the way from the text to the
  // field.
  EXPECT_EQ(info->MemTotal, 25273036800);
  EXPECT_TRUE(info->DriverStatus.empty());  // null in this capture
  EXPECT_EQ(info->InitBinary, "docker-init");
  EXPECT_EQ(info->SecurityOptions, std::vector<std::string>{"name=seccomp,profile=default"});
  EXPECT_EQ(info->Swarm.NodeID, "7mk37cl4cbnd3d9hsbzkiyvlv");
  EXPECT_EQ(info->Swarm.NodeAddr, "127.0.0.1");
  EXPECT_EQ(info->Swarm.LocalNodeState, "active");
  EXPECT_TRUE(info->Swarm.ControlAvailable);
  EXPECT_EQ(info->Swarm.Error, "");
  ASSERT_TRUE(info->Swarm.Cluster.has_value());
  EXPECT_EQ(info->Swarm.Cluster->ID, "x24j7ir26hmq5p2lbxm0hdwza");
  EXPECT_EQ(info->Swarm.Cluster->Spec.Name, "default");
}

// Both captures come from engines that are not part of a swarm. The Swarm record itself is still
// readable there, with its state text and a false flag, while the optional Cluster has to stay
// absent rather than become an empty record.
TEST(DecodeInfo, OutsideSwarmAndPodman) {
  for (const char* name : {"docker-20.10-noswarm/info.json", "podman-4.3/info.json"}) {
    Result<Info> info = decodeInfo(fixture(name));
    ASSERT_TRUE(info.ok()) << name << ": " << info.error().text();
    EXPECT_EQ(info->Swarm.LocalNodeState, "inactive") << name;
    EXPECT_FALSE(info->Swarm.ControlAvailable);
    EXPECT_FALSE(info->Swarm.Cluster.has_value()) << name;
  }
  Result<Info> podman = decodeInfo(fixture("podman-4.3/info.json"));
  ASSERT_TRUE(podman.ok());
  EXPECT_EQ(podman->ServerVersion, "4.3.1");
  EXPECT_EQ(podman->InitBinary, "");
  EXPECT_EQ(podman->Architecture, "amd64");
}

TEST(DecodeInfo, DriverStatusPairs) {
  Result<Info> info =
      decodeInfo(R"({"DriverStatus":[["Backing Filesystem","extfs"],["Supports d_type","true"]]})");
  ASSERT_TRUE(info.ok()) << info.error().text();
  // The size is asserted before the entries are indexed. Each inner two-text array becomes one
  // pair, the first text in `first` and the second in `second`, in the order of the document.
  ASSERT_EQ(info->DriverStatus.size(), 2u);
  EXPECT_EQ(info->DriverStatus[1].first, "Supports d_type");
  EXPECT_EQ(info->DriverStatus[1].second, "true");
}

TEST(DecodeContainerList, DockerCapture) {
  Result<std::vector<ContainerSummary>> list =
      decodeContainerList(fixture("docker-20.10/containers-all.json"));
  ASSERT_TRUE(list.ok()) << list.error().text();
  ASSERT_EQ(list->size(), 33u);
  // Pointers into the decoded list: they hold as long as `list` is neither changed nor destroyed.
  const ContainerSummary* port = nullptr;
  const ContainerSummary* labels = nullptr;
  // Entries are looked up by name, so the test does not rest on the order of the capture. The
  // whole Names vector is compared: a container with a second name beside "/fx-port" would not
  // match, and the null check below would then stop the test before the pointer is used.
  for (const ContainerSummary& c : *list) {
    if (c.Names == std::vector<std::string>{"/fx-port"}) port = &c;
    if (c.Names == std::vector<std::string>{"/fx-labels"}) labels = &c;
  }
  ASSERT_NE(port, nullptr);
  EXPECT_EQ(port->Id.substr(0, 12), "9103bec9858a");
  EXPECT_EQ(port->Id.size(), 64u);
  EXPECT_EQ(port->Image, "bb:1");
  EXPECT_EQ(port->Created, 1797742491);
  EXPECT_EQ(port->State, "running");
  ASSERT_EQ(port->Ports.size(), 1u);
  EXPECT_EQ(port->Ports[0].IP, "127.0.0.1");
  EXPECT_EQ(port->Ports[0].PrivatePort, 80);
  EXPECT_EQ(port->Ports[0].PublicPort, 18080);
  EXPECT_EQ(port->Ports[0].Type, "tcp");
  ASSERT_NE(labels, nullptr);
  EXPECT_EQ(labels->Labels.at("org.example.note"), "has spaces, commas");
  // A label with an empty value is kept as a member of its own; were it dropped, at() would throw
  // instead of giving an empty text.
  EXPECT_EQ(labels->Labels.at("fx.empty"), "");
  EXPECT_EQ(labels->Labels.size(), 6u);
}

TEST(DecodeContainerList, PodmanCaptureAndNull) {
  Result<std::vector<ContainerSummary>> list =
      decodeContainerList(fixture("podman-4.3/containers-all.json"));
  ASSERT_TRUE(list.ok()) << list.error().text();
  EXPECT_FALSE(list->empty());
  // A bare null, here with a line end after it, counts as a list without entries and not as an
  // error.
  Result<std::vector<ContainerSummary>> none = decodeContainerList("null\n");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST(DecodeContainerInspect, MountsSizesAndNetworks) {
  Result<ContainerInspect> c =
      decodeContainerInspect(fixture("docker-20.10/inspect-fx-mounts.json"));
  ASSERT_TRUE(c.ok()) << c.error().text();
  EXPECT_TRUE(c->State.Running);
  EXPECT_FALSE(c->State.Paused);
  // Times of an inspection stay the engine's own text, nine or fewer digits of fraction included.
  // The year-one value below is passed through the same way and is not turned into an empty text.
  EXPECT_EQ(c->State.StartedAt, "2026-12-20T04:55:15.51757592Z");
  EXPECT_EQ(c->State.FinishedAt, "0001-01-01T00:00:00Z");
  EXPECT_FALSE(c->State.Health.has_value());
  // SizeRw is optional, and an optional without a value never equals 0. So this line also proves
  // that a size of zero sent by the engine is kept apart from a size that was not sent.
  EXPECT_EQ(c->SizeRw, 0);
  EXPECT_EQ(c->SizeRootFs, 1982256);
  ASSERT_EQ(c->Mounts.size(), 2u);
  EXPECT_EQ(c->Mounts[0].Type, "bind");
  EXPECT_EQ(c->Mounts[0].Source, "/srv/fx-bind");
  EXPECT_EQ(c->Mounts[0].Mode, "ro");
  EXPECT_FALSE(c->Mounts[0].RW);
  EXPECT_EQ(c->Mounts[0].Propagation, "rprivate");
  EXPECT_EQ(c->Mounts[1].Name, "fx-vol");
  EXPECT_EQ(c->Mounts[1].Driver, "local");
  EXPECT_TRUE(c->Mounts[1].RW);
  ASSERT_TRUE(c->NetworkSettings.has_value());
  // Checked with count() first, because at() on a missing network would throw out of the test.
  ASSERT_EQ(c->NetworkSettings->Networks.count("none"), 1u);
  EXPECT_EQ(c->NetworkSettings->Networks.at("none").IPAddress, "");
}

// Three shapes of the optional records: a health with a status, a health that is present with an
// empty status, and a short document where the sizes are missing and NetworkSettings is null.
// Callers therefore can't take the presence of Health alone as proof of a health check with a
// result.
TEST(DecodeContainerInspect, HealthAndAbsentSizes) {
  Result<ContainerInspect> healthy =
      decodeContainerInspect(fixture("docker-20.10/inspect-fx-healthy.json"));
  ASSERT_TRUE(healthy.ok()) << healthy.error().text();
  ASSERT_TRUE(healthy->State.Health.has_value());
  EXPECT_EQ(healthy->State.Health->Status, "healthy");

  Result<ContainerInspect> podman =
      decodeContainerInspect(fixture("podman-4.3/inspect-fx-running.json"));
  ASSERT_TRUE(podman.ok()) << podman.error().text();
  ASSERT_TRUE(podman->State.Health.has_value());  // Podman always sends one
  EXPECT_EQ(podman->State.Health->Status, "");
  EXPECT_EQ(podman->SizeRw, 2097164);
  ASSERT_TRUE(podman->NetworkSettings.has_value());
  // NetworkSettings is present here but names no network, which differs from the null case below,
  // where the whole record is absent.
  EXPECT_TRUE(podman->NetworkSettings->Networks.empty());

  Result<ContainerInspect> bare = decodeContainerInspect(R"({"Id":"x","NetworkSettings":null})");
  ASSERT_TRUE(bare.ok());
  EXPECT_FALSE(bare->SizeRw.has_value());
  EXPECT_FALSE(bare->SizeRootFs.has_value());
  EXPECT_FALSE(bare->NetworkSettings.has_value());
  EXPECT_TRUE(bare->Mounts.empty());
}

// Both decoders give the same document or the same error for every body.
template <class Fast, class Tree>
void expectSameAsTree(const std::vector<std::string>& bodies, Fast fast, Tree tree) {
  // The bodies are printed on failure, since an index would say little about a text damaged at
  // random.
  for (const std::string& b : bodies) {
    auto got = fast(b);
    auto want = tree(b);
    // Has to be an ASSERT: the lines below read either the value or the error of both results,
    // which is only meaningful when both ended the same way. It leaves this helper at the first
    // body that parts the decoders, while differing values or error texts are reported and the
    // loop goes on.
    ASSERT_EQ(got.ok(), want.ok()) << b;
    if (want.ok()) {
      EXPECT_TRUE(*got == *want) << b;
    } else {
      // The whole text is compared, so the member's path and the reason must match too, not just
      // the fact of a failure.
      EXPECT_EQ(got.error().text(), want.error().text()) << b;
    }
  }
}

// The decoder that reads members as it meets them against the full tree, on the engines'
// documents and on texts where the two could part: equal names (the last wins, a null too),
// escapes, numbers at the edges of 64 bits, what only the tree takes, and errors.
TEST(DecodeContainerInspect, SameAsTheFullTree) {
  // Filled in three steps: captures, hand-written texts, then damaged copies of a small
  // inspection. All are compared in one call at the end.
  std::vector<std::string> bodies;
  for (const char* name :
       {"docker-20.10/inspect-fx-created.json", "docker-20.10/inspect-fx-healthy.json",
        "docker-20.10/inspect-fx-mounts.json", "docker-28.5/inspect-fx-healthy.json",
        "docker-28.5/inspect-fx-mounts.json", "podman-4.3/inspect-fx-running.json",
        "podman-5.8/inspect-fx-healthy.json", "podman-5.8/inspect-fx-mounts.json"}) {
    bodies.push_back(fixture(name));
  }
  for (const char* b : {
           R"({"Id":"a","Id":null,"Name":"x","Name":"y"})",
           R"({"State":{"Running":true,"Health":{"Status":"ok"}},"State":{"Pid":3}})",
           R"({"State":{"Health":{"Status":"ok"},"Health":null,"ExitCode":null}})",
           R"({"Mounts":[{"Type":"bind","RW":true},null,{}],"Mounts":[{"Mode":"ro"}]})",
           R"({"NetworkSettings":{"Networks":{"b":{"IPAddress":"1"},"a":null,"b":null}}})",
           R"({"NetworkSettings":{"Networks":{"n":{"IPAddress":"1"}}},"NetworkSettings":null})",
           R"({"NetworkSettings":{"Ports":{"80/tcp":[{"HostIp":""}]},"Networks":null}})",
           R"({"Id":"\"q\" \\ \/ \b\f\n\r\t \u0041 \u00e9 \u20ac \u0000"})",
           R"({"Name":"\ud83d\ude00"})",
           R"({"Name":"é"})",
           R"({"\u0049d":"a"})",
           R"({"State":{"Pid":-9223372036854775808,"ExitCode":9223372036854775807}})",
           R"({"RestartCount":-0,"SizeRw":0,"SizeRootFs":null})",
           R"({"RestartCount":9223372036854775808})",
           R"({"RestartCount":1e3})",
           R"({"SizeRw":1.0})",
           R"({"Config":{"Labels":{"k":"v"},"Deep":[[[{"x":[1.5e9,true,null]}]]]},"Id":"z"})",
           " \n{\"Id\" : \"a\" , \"Mounts\" : [ ] }\t",
           R"({"Mounts":{}})",
           R"({"Mounts":[7]})",
           R"({"State":[]})",
           R"({"State":{"Running":"yes"}})",
           R"({"Id":"a",})",
           R"({"Id":"a"} {})",
           R"({"Id":"a")",
           R"([])",
           "",
       }) {
    bodies.emplace_back(b);
  }
  // A small inspection with every member read, damaged by one to three bytes each time.
  constexpr std::string_view kSmall =
      R"({"Id":"a\u00e9","Name":"/w","State":{"Status":"up","Running":true,"Pid":-12,)"
      R"("Health":{"Status":"ok","Log":[1]}},"RestartCount":3,"SizeRw":null,"SizeRootFs":9,)"
      R"("Mounts":[{"Type":"bind","RW":false,"Mode":""},null],"Config":{"E":[0.5,"x"]},)"
      R"("NetworkSettings":{"Networks":{"n":{"IPAddress":"1","GlobalIPv6Address":""},"m":null}}})";
  // The bytes offered for the damage: JSON's punctuation, digits, signs, the letters of null (e
  // also begins an exponent), a control byte, and 0xC3, which opens a two-byte UTF-8 sequence and
  // is malformed when nothing fitting follows.
  constexpr std::string_view kBytes = "{}[]\":,\\ 0123456789-.enul\x01\xc3";
  // A fixed seed, so a failure can be met again by running the test once more. The generator
  // stands outside the loop: made anew for each body, it would start the same sequence 3000 times
  // and yield one damaged text over and over.
  std::mt19937 rng(7);
  for (int i = 0; i < 3000; ++i) bodies.push_back(testing::damaged(kSmall, kBytes, rng));
  expectSameAsTree(bodies, decodeContainerInspect, decodeContainerInspectTree);
}

// The same for the entries of a container list.
TEST(DecodeContainerList, SameAsTheFullTree) {
  // Adds what inspections don't have: labels met twice or set to null, ports at and beyond 65535,
  // and a list in which a later entry is broken after a good one.
  std::vector<std::string> bodies;
  for (const char* engine : {"docker-20.10", "docker-28.5", "podman-4.3", "podman-5.8"}) {
    bodies.push_back(fixture(std::string(engine) + "/containers-all.json"));
  }
  for (const char* b : {
           R"([{"Id":"a","Id":null,"Names":["/x",null],"Names":["/y"],"Created":-5}])",
           R"([{"Labels":{"k":"v","k":null,"z":"\u00e9"},"Labels":{"a":"b"}},{"Labels":null}])",
           R"([{"Ports":[{"IP":"::","PrivatePort":80,"PublicPort":65535,"Type":"tcp"},null]}])",
           R"([{"Ports":[{"PrivatePort":70000}]},{"Ports":[{"PublicPort":-1}]}])",
           R"([{"Ports":[{"PrivatePort":8.0}]}])",
           R"([{"Names":"x"}])",
           R"([{"Labels":{"a":1}}])",
           R"([{"Id":"é","Mounts":[{"Name":"v"}],"NetworkSettings":{"Networks":{}}}])",
           R"([{"\u0049d":"a"},{"Id":"b",}])",
       }) {
    bodies.emplace_back(b);
  }
  // The bound on what the entries hold once decoded counts the same room either way: texts of
  // 16 to 29 bytes, decoded escapes, a member met twice.
  constexpr std::string_view kRoomy =
      R"([{"Id":"0123456789abcdef012","Names":["/movra-bench-0123",null],"Image":"\u00e9bcdefgh)"
      R"(ijklmnopqr","Image":"x","Labels":{"k":"0123456789abcdef01","k":"v","j":"\n234567890)"
      R"(1234567"},"Ports":[{"IP":"0123456789abcdef","Type":"tcp"}],"Status":"\u00e9\u00e9\u00e9)"
      R"(\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"}])";
  // Every limit is tried because a difference in counting shows only between the two counts. If
  // one way counted 700 bytes and the other 701, just the limit of 700 would tell them apart: one
  // decoder would accept the list and the other refuse it.
  for (size_t limit = 0; limit < 2000; ++limit) {
    // New decoders for each limit, as the limit is set on construction and an error stops a
    // decoder for good. The second argument turns off reading by pull, so `tree` builds each entry
    // from its full tree.
    ListDecoder<ContainerSummary> pulled(limit), tree(limit, false);
    // The limit is enforced while entries are added, so feed() already reports it and finish() is
    // not needed for the comparison.
    Error a = pulled.feed(kRoomy), b = tree.feed(kRoomy);
    ASSERT_EQ(a.text(), b.text()) << limit;
  }
  expectSameAsTree(bodies, decodeContainerList, decodeContainerListTree);
}

TEST(DecodeStats, DockerBlockIOAndCounters) {
  Result<Stats> s = decodeStats(fixture("docker-20.10/stats-fx-blkio.json"));
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_EQ(s->read.unixSeconds, Time::fromUnix(1797742808).unixSeconds);  // 05:00:08Z
  // The fraction of the second is kept apart from the whole seconds, down to the nanosecond.
  EXPECT_EQ(s->read.nanos, 256197788);
  EXPECT_EQ(s->cpu_stats.cpu_usage.total_usage, 47671190u);
  EXPECT_EQ(s->cpu_stats.cpu_usage.percpu_usage.size(), 15u);
  // Counters such as this one are far beyond 32 bits and are read as unsigned 64-bit numbers.
  EXPECT_EQ(s->cpu_stats.system_cpu_usage, 14531740000000u);
  EXPECT_EQ(s->cpu_stats.online_cpus, 15u);
  EXPECT_EQ(s->precpu_stats.cpu_usage.total_usage, 0u);
  EXPECT_EQ(s->precpu_stats.system_cpu_usage, 0u);
  EXPECT_EQ(s->memory_stats.usage, 356352u);
  EXPECT_EQ(s->memory_stats.limit, 25273036800u);
  EXPECT_EQ(s->memory_stats.stats.at("cache"), 28672u);
  EXPECT_EQ(s->memory_stats.stats.at("hierarchical_memory_limit"), 9223372036854771712u);
  const auto& io = s->blkio_stats.io_service_bytes_recursive;
  // Entries are indexed below, hence the ASSERT. They keep the order of the document, so Read and
  // Write are found at their places in the capture.
  ASSERT_EQ(io.size(), 6u);
  EXPECT_EQ(io[0].op, "Read");
  EXPECT_EQ(io[0].value, 2105344u);
  EXPECT_EQ(io[0].major, 254u);
  EXPECT_EQ(io[1].op, "Write");
  EXPECT_EQ(io[1].value, 2097152u);
}

TEST(DecodeStats, ZeroReadAndPodmanShape) {
  Result<Stats> exited = decodeStats(fixture("docker-20.10/stats-fx-exited.json"));
  ASSERT_TRUE(exited.ok()) << exited.error().text();
  // The reading time of an exited container decodes to the zero time and is no error, so a caller
  // has to ask isZero() before computing with it.
  EXPECT_TRUE(exited->read.isZero());

  Result<Stats> podman = decodeStats(fixture("podman-4.3/stats-fx-running-1.json"));
  ASSERT_TRUE(podman.ok()) << podman.error().text();
  EXPECT_EQ(podman->cpu_stats.cpu_usage.total_usage, 10047139417u);
  EXPECT_EQ(podman->memory_stats.limit, 268435456u);
  // Usage details are a map, empty for this capture, while the limit beside it is still read.
  // Looking up a key such as "cache" with at() would throw here.
  EXPECT_TRUE(podman->memory_stats.stats.empty());
  EXPECT_EQ(podman->blkio_stats.io_service_bytes_recursive.size(), 6u);
}

TEST(DecodeServiceList, ModesStatusAndPorts) {
  Result<std::vector<SwarmService>> list =
      decodeServiceList(fixture("docker-20.10/services-status.json"));
  ASSERT_TRUE(list.ok()) << list.error().text();
  ASSERT_EQ(list->size(), 7u);
  // Finds a service by name and returns a reference into `list`. A lambda returning a value can't
  // use ASSERT, so a missing name is recorded with ADD_FAILURE and the first entry stands in,
  // which exists because the size was asserted above. The checks that follow then fail as well,
  // without a dangling reference.
  auto byName = [&](const std::string& name) -> const SwarmService& {
    for (const SwarmService& s : *list) {
      if (s.Spec.Name == name) return s;
    }
    ADD_FAILURE() << "no service " << name;
    return list->front();
  };
  const SwarmService& web = byName("websvc");
  EXPECT_EQ(web.ID, "c4nb7ham0yf2cmmd7vyve6ssf");
  ASSERT_TRUE(web.Spec.Mode.Replicated.has_value());
  EXPECT_EQ(web.Spec.Mode.Replicated->Replicas, 2u);
  // A service has one mode: with Replicated set, the other three have to stay unset, or a caller
  // that tests them in another order would pick the wrong one.
  EXPECT_FALSE(web.Spec.Mode.Global || web.Spec.Mode.GlobalJob || web.Spec.Mode.ReplicatedJob);
  EXPECT_EQ(web.Spec.Labels.at("com.docker.stack.namespace"), "stk");
  ASSERT_TRUE(web.Spec.TaskTemplate.ContainerSpec.has_value());
  EXPECT_EQ(web.Spec.TaskTemplate.ContainerSpec->Image, "bb:1");
  ASSERT_TRUE(web.ServiceStatus.has_value());
  EXPECT_EQ(web.ServiceStatus->RunningTasks, 2u);
  EXPECT_EQ(web.ServiceStatus->DesiredTasks, 2u);
  EXPECT_EQ(web.CreatedAt, "2026-12-20T04:48:52.698226047Z");
  // Absent for this service, in contrast to fx-global below, whose update has a state, a message
  // and an end time.
  EXPECT_FALSE(web.UpdateStatus.has_value());

  const SwarmService& job = byName("fx-job");
  ASSERT_TRUE(job.Spec.Mode.ReplicatedJob.has_value());
  EXPECT_EQ(job.Spec.Mode.ReplicatedJob->MaxConcurrent, 1u);
  EXPECT_EQ(job.Spec.Mode.ReplicatedJob->TotalCompletions, 2u);
  EXPECT_EQ(job.ServiceStatus->CompletedTasks, 2u);
  EXPECT_TRUE(byName("fx-gjob").Spec.Mode.GlobalJob);

  const SwarmService& global = byName("fx-global");
  EXPECT_TRUE(global.Spec.Mode.Global);
  ASSERT_TRUE(global.UpdateStatus.has_value());
  EXPECT_EQ(global.UpdateStatus->State, "completed");
  EXPECT_EQ(global.UpdateStatus->Message, "update completed");
  EXPECT_EQ(global.UpdateStatus->CompletedAt, "2026-12-20T04:56:36.010944764Z");

  const SwarmService& host = byName("fx-hostport");
  ASSERT_EQ(host.Endpoint.Ports.size(), 1u);
  EXPECT_EQ(host.Endpoint.Ports[0].Protocol, "tcp");
  EXPECT_EQ(host.Endpoint.Ports[0].TargetPort, 80u);
  EXPECT_EQ(host.Endpoint.Ports[0].PublishedPort, 18081u);
  EXPECT_EQ(host.Endpoint.Ports[0].PublishMode, "host");
}

TEST(DecodeTaskList, StatusContainerAndMissingSlot) {
  Result<std::vector<SwarmTask>> list = decodeTaskList(fixture("docker-20.10/tasks.json"));
  ASSERT_TRUE(list.ok()) << list.error().text();
  ASSERT_EQ(list->size(), 11u);
  const SwarmTask* failed = nullptr;
  const SwarmTask* global = nullptr;
  // Tasks are picked by their full ID, so the test is independent of the order of the capture.
  for (const SwarmTask& t : *list) {
    if (t.ID == "dog0yqafvhdj3g3e9glxjpv36") failed = &t;
    if (t.ID == "7l7si4ujmhus7tws5lcsf4hrr") global = &t;
  }
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->ServiceID, "tinb8tg63uwrsyelacjhcafg1");
  EXPECT_EQ(failed->Slot, 1);
  EXPECT_EQ(failed->NodeID, "7mk37cl4cbnd3d9hsbzkiyvlv");
  EXPECT_EQ(failed->DesiredState, "shutdown");
  EXPECT_EQ(failed->Status.State, "failed");
  EXPECT_EQ(failed->Status.Err, "task: non-zero exit (2)");
  EXPECT_EQ(failed->Status.Timestamp, "2026-12-20T04:55:56.897805624Z");
  EXPECT_EQ(failed->CreatedAt, "2026-12-20T04:55:56.092543432Z");
  ASSERT_TRUE(failed->Status.ContainerStatus.has_value());
  EXPECT_EQ(failed->Status.ContainerStatus->ContainerID.substr(0, 12), "6097d3822e6c");
  ASSERT_NE(global, nullptr);
  // This task has no slot, which reads as zero; the failed task above has slot 1. Zero therefore
  // means "no slot" and not a first one.
  EXPECT_EQ(global->Slot, 0);
  EXPECT_EQ(global->Status.Err, "");
}

TEST(EngineDecode, WrongTypesNameTheMember) {
  // One row per mistake. Lambdas without captures convert to plain function pointers, and each
  // hands on only the error, so decoders with different result types fit the one column of
  // Result<int>. A number past its range fails a service list as a whole (5000000000 is above
  // 4294967295), unlike a port in a container list.
  struct Case {
    Result<int> (*decode)(std::string_view);
    const char* body;
    const char* want;
  } cases[] = {
      {[](std::string_view b) -> Result<int> { return decodeInfo(b).error(); }, R"({"NCPU":"4"})",
       R"(decode info: member "NCPU": expected 64-bit integer, got string)"},
      {[](std::string_view b) -> Result<int> { return decodeInfo(b).error(); },
       R"({"Swarm":{"ControlAvailable":1}})",
       R"(member "Swarm.ControlAvailable": expected boolean)"},
      {[](std::string_view b) -> Result<int> { return decodeInfo(b).error(); }, "[1]",
       "decode info: expected an object, got array"},
      {[](std::string_view b) -> Result<int> { return decodeServiceList(b).error(); },
       R"([{"Endpoint":{"Ports":[{"TargetPort":5000000000}]}}])",
       R"("[0].Endpoint.Ports[0].TargetPort": 5000000000 out of range for unsigned 32-bit)"},
      {[](std::string_view b) -> Result<int> { return decodeContainerList(b).error(); },
       R"([{"Id":"a"}] [])", "decode container list: unexpected text after the end of the array"},
      {[](std::string_view b) -> Result<int> { return decodeContainerList(b).error(); },
       R"([{"Id":"a"},)", "decode container list: unexpected end of the array"},
      {[](std::string_view b) -> Result<int> { return decodeContainerList(b).error(); },
       R"([{"Id":"a"},7])", R"(member "[1]": expected object, got number)"},
      {[](std::string_view b) -> Result<int> { return decodeContainerList(b).error(); },
       R"({"message":"x"})", "decode container list: expected an array, got object"},
      {[](std::string_view b) -> Result<int> { return decodeContainerList(b).error(); },
       R"([{"Labels":{"a":1}}])", R"(member "[0].Labels.a": expected string, got number)"},
      {[](std::string_view b) -> Result<int> { return decodeContainerInspect(b).error(); },
       R"({"SizeRw":1.5})", R"(member "SizeRw": expected 64-bit integer, got number)"},
      {[](std::string_view b) -> Result<int> { return decodeStats(b).error(); },
       R"({"read":"yesterday"})", R"(member "read": "yesterday" is not an RFC 3339 time)"},
      {[](std::string_view b) -> Result<int> { return decodeStats(b).error(); },
       R"({"cpu_stats":{"cpu_usage":{"total_usage":-1}}})",
       R"("cpu_stats.cpu_usage.total_usage": -1 out of range for unsigned 64-bit integer)"},
      {[](std::string_view b) -> Result<int> { return decodeStats(b).error(); }, "",
       "decode stats: "},
      {[](std::string_view b) -> Result<int> { return decodeTaskList(b).error(); },
       R"([{"Status":{"ContainerStatus":"x"}}])",
       R"(member "[0].Status.ContainerStatus": expected object, got string)"},
      {[](std::string_view b) -> Result<int> { return decodeServiceList(b).error(); },
       R"([{"Spec":{"Mode":{"Global":true}}}])", R"("[0].Spec.Mode.Global": expected object)"},
  };
  for (const Case& c : cases) {
    Result<int> r = c.decode(c.body);
    ASSERT_FALSE(r.ok()) << c.body;
    // A search and not an equality: most rows give just the part of the text that matters, and the
    // row with the empty body asks for no more than the prefix.
    EXPECT_NE(r.error().text().find(c.want), std::string::npos)
        << c.body << " -> " << r.error().text();
  }
}

TEST(EngineDecode, ANulByteAnywhereIsRefused) {
  using namespace std::string_view_literals;
  // The sv suffix keeps the length of the literal, so the NUL and what follows it reach the
  // decoder; as a C string the text would end at the NUL. What stands before it is a complete
  // document, which a reader stopping there would accept.
  Result<ContainerInspect> inspect = decodeContainerInspect("{\"Id\":\"a\"}\0{this is not json"sv);
  ASSERT_FALSE(inspect.ok());
  EXPECT_NE(inspect.error().text().find("NUL byte"), std::string::npos) << inspect.error().text();
  // The NUL stands after a bare null, inside an open array and after a closed one, three different
  // states of the list decoder.
  for (std::string_view body : {"null\0garbage"sv, "[{\"Id\":\"a\"}\0]"sv, "[]\0"sv}) {
    Result<std::vector<ContainerSummary>> list = decodeContainerList(body);
    ASSERT_FALSE(list.ok()) << body.size();
    // rfind with position 0 looks only at the start, so this asks that the error begins with the
    // prefix.
    EXPECT_EQ(list.error().text().rfind("decode container list: ", 0), 0u) << list.error().text();
  }
}

TEST(EngineDecode, OutOfRangePortIsLeftOutAndTheEntryKept) {
  // Below zero is out of range as much as above 65535.
  Result<std::vector<ContainerSummary>> list = decodeContainerList(
      R"([{"Id":"a","Ports":[{"PrivatePort":70000,"PublicPort":8080,"Type":"tcp"},)"
      R"({"PrivatePort":80,"PublicPort":-1}]},{"Id":"b"}])");
  ASSERT_TRUE(list.ok()) << list.error().text();
  ASSERT_EQ(list->size(), 2u);
  // Only the members out of range become zero: the first port loses 70000 but keeps 8080 and its
  // type, the second keeps 80. Both port records stay in the list, so a zero alone doesn't tell a
  // bad port from a missing one; Omitted does.
  const ContainerSummary& a = (*list)[0];
  ASSERT_EQ(a.Ports.size(), 2u);
  EXPECT_EQ(a.Ports[0].PrivatePort, 0);
  EXPECT_EQ(a.Ports[0].PublicPort, 8080);
  EXPECT_EQ(a.Ports[1].PrivatePort, 80);
  EXPECT_EQ(a.Ports[1].PublicPort, 0);
  // The notes come in the order of the document and carry the full path, entry and port index
  // included. The first is two literals joined by the compiler, and the outer parentheses keep the
  // commas of the braces from splitting the macro's arguments.
  EXPECT_EQ(
      a.Omitted,
      (std::vector<std::string>{
          R"(member "[0].Ports[0].PrivatePort": 70000 out of range for unsigned 16-bit )"
          "integer",
          R"(member "[0].Ports[1].PublicPort": -1 out of range for unsigned 16-bit integer)"}));
  // A note belongs to the entry it was found in and doesn't carry over to the next one.
  EXPECT_TRUE((*list)[1].Omitted.empty());
}

TEST(EngineDecode, PeerTextsInErrorsAreCut) {
  const std::string longKey(5000, 'k');
  Result<std::vector<ContainerSummary>> list =
      decodeContainerList(R"([{"Labels":{")" + longKey + R"(":1}}])");
  ASSERT_FALSE(list.ok());
  // Of the 5000 bytes of the key 2048 are kept, and 5000 - 2048 = 2952 are counted in the mark.
  // The key is cut by itself: had the whole path been cut, its 11 leading bytes "[0].Labels."
  // would have raised the number to 2963.
  EXPECT_NE(list.error().text().find("... [2952 more bytes]"), std::string::npos);
  EXPECT_LT(list.error().text().size(), 2200u);
  // The same cut for a value quoted in an error instead of a member name.
  Result<Stats> stats = decodeStats(R"({"read":")" + std::string(5000, 'x') + R"("})");
  ASSERT_FALSE(stats.ok());
  EXPECT_NE(stats.error().text().find("... [2952 more bytes]"), std::string::npos);
  EXPECT_LT(stats.error().text().size(), 2200u);
}

TEST(EngineDecode, ListsDecodeTheSameInAnyPiecesAndStayBounded) {
  // Brackets and a comma inside texts ("/x,]" and "v]}") must not end an entry or the array, and
  // white space stands wherever JSON allows it between the tokens.
  const std::string body = R"( [ {"Id":"a","Names":["/x,]"],"Labels":{"k":"v]}"}} , {"Id":"b"} ] )";
  ListDecoder<ContainerSummary> bytewise;
  // Each piece is a view of the loop's own copy of one character and is gone after the call, so
  // the decoder has to keep its own copy of an unfinished entry. It must also remember between
  // calls whether it is inside a text.
  for (char c : body) ASSERT_TRUE(bytewise.feed(std::string_view(&c, 1)).ok());
  Result<std::vector<ContainerSummary>> pieces = bytewise.finish();
  ASSERT_TRUE(pieces.ok()) << pieces.error().text();
  ASSERT_EQ(pieces->size(), 2u);
  EXPECT_EQ((*pieces)[0].Names, std::vector<std::string>{"/x,]"});
  EXPECT_EQ((*pieces)[0].Labels.at("k"), "v]}");
  EXPECT_EQ((*pieces)[1].Id, "b");

  for (const char* empty : {"[]", " null ", "[ ]"}) {
    Result<std::vector<ContainerSummary>> none = decodeContainerList(empty);
    ASSERT_TRUE(none.ok()) << empty << ": " << none.error().text();
    EXPECT_TRUE(none->empty());
  }

  // One entry beyond its cap, or entries that decode to more than the list may hold.
  std::string huge = R"([{"Id":")" + std::string(kMaxListEntryBytes, 'x') + R"("}])";
  // The entry is the cap plus the 9 bytes of {"Id":""} around the text, so it is just over:
  // 1048585 against 1048576.
  Result<std::vector<ContainerSummary>> big = decodeContainerList(huge);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().text(), "decode container list: member \"[0]\": element exceeds " +
                                    std::to_string(kMaxListEntryBytes) + " bytes");
  // The limit is on decoded entries, not on text: the list below is 100 * 12 + 99 + 2 = 1301 bytes
  // long, far under 4096, and is still refused for what its 100 records hold.
  ListDecoder<ContainerSummary> small(4096);
  std::string many = "[";
  for (int i = 0; i < 100; ++i) many += std::string(i ? "," : "") + R"({"Id":"abc"})";
  many += "]";
  Error full = small.feed(many);
  ASSERT_FALSE(full.ok());
  EXPECT_NE(full.text().find("exceed 4096 bytes once decoded"), std::string::npos) << full.text();
}

TEST(EngineDecode, NullMembersReadAsZero) {
  // Null is tried for a text, a number, a record, a list and an entry inside a list; none of them
  // may become a type error.
  Result<Info> info = decodeInfo(
      R"({"ID":null,"NCPU":null,"Swarm":null,"SecurityOptions":null,"DriverStatus":[null]})");
  ASSERT_TRUE(info.ok()) << info.error().text();
  EXPECT_EQ(info->NCPU, 0);
  EXPECT_FALSE(info->Swarm.Cluster.has_value());
  Result<std::vector<SwarmTask>> tasks = decodeTaskList(R"([{"Status":null,"Slot":null}])");
  ASSERT_TRUE(tasks.ok()) << tasks.error().text();
  EXPECT_FALSE((*tasks)[0].Status.ContainerStatus.has_value());
}

TEST(EngineErrorMessage, JsonMessageOrPlainText) {
  EXPECT_EQ(engineErrorMessage(R"({"message":"No such container: abc"})"
                               "\n"),
            "No such container: abc");
  // `message` wins over the other members, whatever their order in the object.
  EXPECT_EQ(engineErrorMessage(
                R"({"cause":"no such container","message":"no container","response":404})"),
            "no container");
  // Not JSON, so the text itself is the explanation, without its line end. An empty body gives an
  // empty explanation, which a caller has to expect.
  EXPECT_EQ(engineErrorMessage("Not Found\n"), "Not Found");
  EXPECT_EQ(engineErrorMessage(""), "");
}

}  // namespace
}  // namespace movra::dockeragent
