/*
 * Turns the engine's JSON answers into plain structs. The fill functions copy members out of a
 * parsed tree, and the pull functions read container entries and inspections straight from the
 * text. When a pull reading gives up, its partial result is dropped and the tree decoder starts
 * over on the same text, so the tree route alone words errors and records omissions. Lists pass
 * through ListDecoder, which takes the body in chunks, decodes one entry at a time and bounds the
 * memory of the results. Both container routes must give equal structs, so a member added to a
 * fill function belongs in its pull counterpart too, and a text added to a list entry belongs in
 * its footprint.
 */
#include "dockeragent/engine/engine_decode.h"

#include <fmt/format.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/json_members.h"
#include "base/json_reader.h"
#include "base/strings.h"

namespace movra::dockeragent {

using nlohmann::json;

namespace {

// What one table entry costs beside its texts: the tree node and the two string headers.
constexpr size_t kMapNodeBytes = 96;

using Reader = JsonMemberReader;

// Like the other fill functions, it writes into a struct that its caller has just
// value-initialised, so whatever is not read keeps its zero value. After a failure the caller
// drops the struct, which is why half-filled fields do no harm.
void fillInfo(Reader& r, const json& j, Info& o) {
  r.str(j, "ID", o.ID);
  r.str(j, "Name", o.Name);
  r.str(j, "ServerVersion", o.ServerVersion);
  r.str(j, "OperatingSystem", o.OperatingSystem);
  r.str(j, "KernelVersion", o.KernelVersion);
  r.str(j, "Architecture", o.Architecture);
  r.i64(j, "NCPU", o.NCPU);
  r.i64(j, "MemTotal", o.MemTotal);
  if (const json* ds = r.array(j, "DriverStatus")) {
    // Each row is a [name, value] pair. The loop ends at the first failure, so the error names the
    // row that caused it.
    for (size_t i = 0; i < ds->size() && r.ok(); ++i) {
      const json& pair = (*ds)[i];
      std::string path = r.pathOf(fmt::format("DriverStatus[{}]", i));
      if (pair.is_null()) continue;
      // Leaves the whole function, not just the loop: with an error recorded the result is dropped
      // anyway.
      if (!pair.is_array()) return r.fail(path, "array", pair);
      std::pair<std::string, std::string> p;
      // Rows of the wrong length are tolerated: ["a"] gives the pair "a" and "", [] gives two
      // empty texts, and elements past the second are ignored.
      if (pair.size() > 0) r.strValue(pair[0], path + "[0]", p.first);
      if (pair.size() > 1) r.strValue(pair[1], path + "[1]", p.second);
      o.DriverStatus.push_back(std::move(p));
    }
  }
  r.str(j, "InitBinary", o.InitBinary);
  r.strList(j, "SecurityOptions", o.SecurityOptions);
  if (const json* s = r.object(j, "Swarm")) {
    Reader sr = r.child("Swarm");
    sr.str(*s, "NodeID", o.Swarm.NodeID);
    sr.str(*s, "NodeAddr", o.Swarm.NodeAddr);
    sr.str(*s, "LocalNodeState", o.Swarm.LocalNodeState);
    sr.boolean(*s, "ControlAvailable", o.Swarm.ControlAvailable);
    sr.str(*s, "Error", o.Swarm.Error);
    if (const json* c = sr.object(*s, "Cluster")) {
      Reader cr = sr.child("Cluster");
      // Filled aside and stored only when the engine sent a Cluster object, so an empty optional
      // means there was none.
      SwarmCluster cluster;
      cr.str(*c, "ID", cluster.ID);
      if (const json* spec = cr.object(*c, "Spec")) {
        cr.child("Spec").str(*spec, "Name", cluster.Spec.Name);
      }
      o.Swarm.Cluster = std::move(cluster);
    }
  }
}

// Counterpart of pullContainerSummary, which must read the same members. Omitted is not set here;
// decodeEntry adds it once the fill has succeeded.
void fillContainerSummary(Reader& r, const json& j, ContainerSummary& o) {
  r.str(j, "Id", o.Id);
  r.strList(j, "Names", o.Names);
  r.str(j, "Image", o.Image);
  r.i64(j, "Created", o.Created);
  r.str(j, "State", o.State);
  r.str(j, "Status", o.Status);
  r.eachObject(j, "Ports", [&](Reader& pr, const json& p) {
    ContainerSummaryPort port;
    pr.str(p, "IP", port.IP);
    pr.unsignedNum(p, "PrivatePort", port.PrivatePort);
    pr.unsignedNum(p, "PublicPort", port.PublicPort);
    pr.str(p, "Type", port.Type);
    o.Ports.push_back(std::move(port));
  });
  r.strMap(j, "Labels", o.Labels);
}

void fillContainerInspect(Reader& r, const json& j, ContainerInspect& o) {
  r.str(j, "Id", o.Id);
  r.str(j, "Name", o.Name);
  if (const json* s = r.object(j, "State")) {
    Reader sr = r.child("State");
    ContainerState& st = o.State;
    sr.str(*s, "Status", st.Status);
    sr.boolean(*s, "Running", st.Running);
    sr.boolean(*s, "Paused", st.Paused);
    sr.boolean(*s, "Restarting", st.Restarting);
    sr.i64(*s, "ExitCode", st.ExitCode);
    sr.i64(*s, "Pid", st.Pid);
    sr.str(*s, "StartedAt", st.StartedAt);
    sr.str(*s, "FinishedAt", st.FinishedAt);
    if (const json* h = sr.object(*s, "Health")) {
      // Health is set as soon as the object is there, even if its Status is empty. A container
      // without a health check thus differs from one whose state is blank.
      ContainerHealth health;
      sr.child("Health").str(*h, "Status", health.Status);
      st.Health = std::move(health);
    }
  }
  r.i64(j, "RestartCount", o.RestartCount);
  // Docker sends the two sizes only when asked for them, so a missing size stays apart from a size
  // of 0.
  r.optI64(j, "SizeRw", o.SizeRw);
  r.optI64(j, "SizeRootFs", o.SizeRootFs);
  r.eachObject(j, "Mounts", [&](Reader& mr, const json& m) {
    ContainerMountPoint mp;
    mr.str(m, "Type", mp.Type);
    mr.str(m, "Name", mp.Name);
    mr.str(m, "Source", mp.Source);
    mr.str(m, "Destination", mp.Destination);
    mr.str(m, "Driver", mp.Driver);
    mr.str(m, "Mode", mp.Mode);
    mr.boolean(m, "RW", mp.RW);
    mr.str(m, "Propagation", mp.Propagation);
    o.Mounts.push_back(std::move(mp));
  });
  if (const json* ns = r.object(j, "NetworkSettings")) {
    Reader nr = r.child("NetworkSettings");
    ContainerNetworkSettings settings;
    if (const json* nets = nr.object(*ns, "Networks")) {
      for (const auto& [name, ep] : nets->items()) {
        // Catches a failure in the endpoint read in the round before.
        if (!nr.ok()) break;
        if (ep.is_null()) {
          // The bare lookup inserts the entry: a network whose endpoint is null keeps its name,
          // with empty addresses.
          settings.Networks[name];
          continue;
        }
        // The network's name becomes part of the error path, as in Networks.bridge.IPAddress.
        std::string path = "Networks." + name;
        if (!ep.is_object()) {
          nr.fail(nr.pathOf(path), "object", ep);
          break;
        }
        Reader er = nr.child(path);
        EndpointSettings es;
        er.str(ep, "IPAddress", es.IPAddress);
        er.str(ep, "GlobalIPv6Address", es.GlobalIPv6Address);
        settings.Networks[name] = std::move(es);
      }
    }
    o.NetworkSettings = std::move(settings);
  }
}

// Serves both cpu_stats and precpu_stats; the reader passed in carries the path that tells them
// apart in an error.
void fillCPUStats(Reader& r, const json& j, CPUStats& o) {
  if (const json* u = r.object(j, "cpu_usage")) {
    Reader ur = r.child("cpu_usage");
    ur.unsignedNum(*u, "total_usage", o.cpu_usage.total_usage);
    if (const json* per = ur.array(*u, "percpu_usage")) {
      for (const json& x : *per) {
        // Starts at 0 for each element, so a number cannot carry over from its neighbour. The path
        // has empty brackets, so an error names the array but not the position.
        uint64_t v = 0;
        ur.unsignedValue(x, ur.pathOf("percpu_usage[]"), v);
        o.cpu_usage.percpu_usage.push_back(v);
      }
    }
  }
  r.unsignedNum(j, "system_cpu_usage", o.system_cpu_usage);
  r.unsignedNum(j, "online_cpus", o.online_cpus);
}

void fillStats(Reader& r, const json& j, Stats& o) {
  std::string read;
  r.str(j, "read", read);
  // An absent or empty time leaves the default in place. The test of r.ok() keeps a type error
  // found earlier from being followed by a complaint about the time.
  if (!read.empty() && r.ok()) {
    std::optional<Time> t = parseRFC3339(read);
    if (!t) {
      r.failText(fmt::format("member \"read\": {} is not an RFC 3339 time", quote(clipText(read))));
    } else {
      o.read = *t;
    }
  }
  if (const json* c = r.object(j, "cpu_stats")) {
    Reader cr = r.child("cpu_stats");
    fillCPUStats(cr, *c, o.cpu_stats);
  }
  if (const json* c = r.object(j, "precpu_stats")) {
    Reader cr = r.child("precpu_stats");
    fillCPUStats(cr, *c, o.precpu_stats);
  }
  if (const json* m = r.object(j, "memory_stats")) {
    Reader mr = r.child("memory_stats");
    mr.unsignedNum(*m, "usage", o.memory_stats.usage);
    mr.unsignedNum(*m, "limit", o.memory_stats.limit);
    if (const json* st = mr.object(*m, "stats")) {
      // The counter names are not fixed here: each key is taken over as it comes, and a number is
      // stored only after it was read without error.
      for (const auto& [k, v] : st->items()) {
        uint64_t x = 0;
        mr.unsignedValue(v, mr.pathOf("stats." + k), x);
        if (!mr.ok()) break;
        o.memory_stats.stats[k] = x;
      }
    }
  }
  if (const json* b = r.object(j, "blkio_stats")) {
    Reader br = r.child("blkio_stats");
    br.eachObject(*b, "io_service_bytes_recursive", [&](Reader& er, const json& e) {
      BlkioStatEntry entry;
      er.unsignedNum(e, "major", entry.major);
      er.unsignedNum(e, "minor", entry.minor);
      er.str(e, "op", entry.op);
      er.unsignedNum(e, "value", entry.value);
      o.blkio_stats.io_service_bytes_recursive.push_back(std::move(entry));
    });
  }
}

void fillService(Reader& r, const json& j, SwarmService& o) {
  r.str(j, "ID", o.ID);
  r.str(j, "CreatedAt", o.CreatedAt);
  r.str(j, "UpdatedAt", o.UpdatedAt);
  if (const json* spec = r.object(j, "Spec")) {
    Reader sr = r.child("Spec");
    sr.str(*spec, "Name", o.Spec.Name);
    sr.strMap(*spec, "Labels", o.Spec.Labels);
    if (const json* mode = sr.object(*spec, "Mode")) {
      Reader mr = sr.child("Mode");
      ServiceModeSpec& m = o.Spec.Mode;
      if (const json* rep = mr.object(*mode, "Replicated")) {
        ReplicatedModeSpec rs;
        mr.child("Replicated").unsignedNum(*rep, "Replicas", rs.Replicas);
        m.Replicated = rs;
      }
      // The object carries no settings that are read here, so its presence is the whole
      // information: {"Global":{}} gives true, an absent member false. GlobalJob works the same
      // way.
      m.Global = mr.object(*mode, "Global") != nullptr;
      if (const json* rj = mr.object(*mode, "ReplicatedJob")) {
        Reader jr = mr.child("ReplicatedJob");
        ReplicatedJobModeSpec js;
        jr.unsignedNum(*rj, "MaxConcurrent", js.MaxConcurrent);
        jr.unsignedNum(*rj, "TotalCompletions", js.TotalCompletions);
        m.ReplicatedJob = js;
      }
      m.GlobalJob = mr.object(*mode, "GlobalJob") != nullptr;
    }
    if (const json* tt = sr.object(*spec, "TaskTemplate")) {
      Reader tr = sr.child("TaskTemplate");
      if (const json* cs = tr.object(*tt, "ContainerSpec")) {
        // Kept optional, so a template without a container spec differs from one with an empty
        // image.
        ServiceContainerSpec c;
        tr.child("ContainerSpec").str(*cs, "Image", c.Image);
        o.Spec.TaskTemplate.ContainerSpec = std::move(c);
      }
    }
  }
  if (const json* ep = r.object(j, "Endpoint")) {
    Reader er = r.child("Endpoint");
    er.eachObject(*ep, "Ports", [&](Reader& pr, const json& p) {
      ServiceEndpointPort port;
      pr.str(p, "Name", port.Name);
      pr.str(p, "Protocol", port.Protocol);
      pr.unsignedNum(p, "TargetPort", port.TargetPort);
      pr.unsignedNum(p, "PublishedPort", port.PublishedPort);
      pr.str(p, "PublishMode", port.PublishMode);
      o.Endpoint.Ports.push_back(std::move(port));
    });
  }
  if (const json* us = r.object(j, "UpdateStatus")) {
    Reader ur = r.child("UpdateStatus");
    ServiceUpdateStatus u;
    ur.str(*us, "State", u.State);
    ur.str(*us, "Message", u.Message);
    ur.str(*us, "CompletedAt", u.CompletedAt);
    o.UpdateStatus = std::move(u);
  }
  // Docker adds these counts to a service list only when asked with status=true, hence the
  // optional.
  if (const json* ss = r.object(j, "ServiceStatus")) {
    Reader sr = r.child("ServiceStatus");
    ServiceStatusCounts c;
    sr.unsignedNum(*ss, "RunningTasks", c.RunningTasks);
    sr.unsignedNum(*ss, "DesiredTasks", c.DesiredTasks);
    sr.unsignedNum(*ss, "CompletedTasks", c.CompletedTasks);
    o.ServiceStatus = c;
  }
}

// Times stay as the engine's text here, unlike the read time in fillStats, so a malformed one is
// not an error.
void fillTask(Reader& r, const json& j, SwarmTask& o) {
  r.str(j, "ID", o.ID);
  r.str(j, "CreatedAt", o.CreatedAt);
  r.str(j, "UpdatedAt", o.UpdatedAt);
  r.str(j, "ServiceID", o.ServiceID);
  r.i64(j, "Slot", o.Slot);
  r.str(j, "NodeID", o.NodeID);
  r.str(j, "DesiredState", o.DesiredState);
  if (const json* s = r.object(j, "Status")) {
    Reader sr = r.child("Status");
    sr.str(*s, "Timestamp", o.Status.Timestamp);
    sr.str(*s, "State", o.Status.State);
    sr.str(*s, "Message", o.Status.Message);
    sr.str(*s, "Err", o.Status.Err);
    if (const json* cs = sr.object(*s, "ContainerStatus")) {
      TaskContainerStatus c;
      sr.child("ContainerStatus").str(*cs, "ContainerID", c.ContainerID);
      o.Status.ContainerStatus = std::move(c);
    }
  }
}

// The text in what names the document in the error, as in "decode container inspection: ...". The
// result is either fully filled or the error, never a part of both.
template <class T, class Fill>
Result<T> decodeObject(std::string_view what, std::string_view body, Fill fill) {
  T out{};
  Error err = decodeJsonObject(what, body, [&](Reader& r, const json& j) { fill(r, j, out); });
  if (!err.ok()) return err;
  return out;
}

}  // namespace

namespace {

// The inspection read as the scan meets its members, building no tree. A member met again
// replaces what the first gave, null included (a null resets to the zero value), as in the
// full tree where the last of equal names wins. False where the reader is unsure of the text
// or a member is not of its type: the caller then decodes the full way, which words the error.

// A member's name as the decoders compare it with the names they read: the lengths first
// (most names met are of another length), then the bytes, inline.
struct MemberName {
  std::string_view text;
  // Lets a callback take a plain string_view where names are data and not keywords, as in
  // pullNetworks and pullStrMap.
  operator std::string_view() const { return text; }
  template <size_t N>
  [[gnu::always_inline]] bool operator==(const char (&word)[N]) const {
    // N counts the closing NUL of the literal: for "Id" it is 3, so two bytes are compared. The
    // length test comes first and keeps memcmp within the text.
    return text.size() == N - 1 && std::memcmp(text.data(), word, N - 1) == 0;
  }
};

// Calls onMember with the reader standing before the member's value. The callback has to consume
// exactly that value, by reading it, taking a null or skipping it, or return false to give up.
template <class OnMember>
bool pullObject(JsonPull& p, const OnMember& onMember) {
  if (!p.enterObject()) return false;
  std::string_view name;
  while (p.member(name)) {
    if (!onMember(MemberName{name})) return false;
  }
  // member() also returns false on broken text, so the end of the loop alone does not prove that
  // the object was closed.
  return !p.failed();
}

// A string as a new one, not keeping the room of a member met before under the same name: the
// room of the decoded texts counts against a list's bound, and must be the full tree's.
void freshString(std::string& s) {
  // Room beyond that of an empty string means an allocation, which clear() would keep. If a long
  // Id is followed by a second, short Id, footprint would otherwise still count the capacity of
  // the long one.
  if (s.capacity() != std::string().capacity()) {
    std::string().swap(s);
  } else {
    s.clear();
  }
}

// Null is tried first and leaves the text empty; anything else has to be a string, or the whole
// pull reading is given up.
bool pullStr(JsonPull& p, std::string& out) {
  freshString(out);
  return p.null() || p.string(out);
}

bool pullBool(JsonPull& p, bool& out) {
  out = false;
  return p.null() || p.boolean(out);
}

bool pullI64(JsonPull& p, int64_t& out) {
  out = 0;
  return p.null() || p.integer(out);
}

bool pullOptI64(JsonPull& p, std::optional<int64_t>& out) {
  out.reset();
  if (p.null()) return true;
  // Read into a local, so that out is set only by a number that was read completely.
  int64_t x = 0;
  if (!p.integer(x)) return false;
  out = x;
  return true;
}

bool pullState(JsonPull& p, ContainerState& st) {
  // The whole state is reset first, so a second State member replaces the first and does not merge
  // with it.
  st = ContainerState{};
  if (p.null()) return true;
  return pullObject(p, [&](MemberName n) {
    if (n == "Status") return pullStr(p, st.Status);
    if (n == "Running") return pullBool(p, st.Running);
    if (n == "Paused") return pullBool(p, st.Paused);
    if (n == "Restarting") return pullBool(p, st.Restarting);
    if (n == "ExitCode") return pullI64(p, st.ExitCode);
    if (n == "Pid") return pullI64(p, st.Pid);
    if (n == "StartedAt") return pullStr(p, st.StartedAt);
    if (n == "FinishedAt") return pullStr(p, st.FinishedAt);
    if (n == "Health") {
      // Reset before the null test: a Health object followed by "Health": null ends with no
      // health, as the tree gives it.
      st.Health.reset();
      if (p.null()) return true;
      ContainerHealth& h = st.Health.emplace();
      return pullObject(
          p, [&](MemberName m) { return m == "Status" ? pullStr(p, h.Status) : p.skip(); });
    }
    // Unknown members still have to be consumed, or the next call of member() would start in the
    // middle of a value.
    return p.skip();
  });
}

// The objects of an array, null elements passed over as in the tree (eachObject).
template <class T, class OnMember>
bool pullObjects(JsonPull& p, std::vector<T>& out, const OnMember& onMember) {
  out.clear();
  if (p.null()) return true;
  if (!p.enterArray()) return false;
  while (p.element()) {
    if (p.null()) continue;
    // Built in place and filled through the reference, which serves for this round only, as the
    // next emplace_back may move the elements.
    T& t = out.emplace_back();
    if (!pullObject(p, [&](MemberName n) { return onMember(t, n); })) return false;
  }
  return !p.failed();
}

// The member names must stay those that fillContainerInspect reads for Mounts, since an unknown
// name is skipped silently and would leave its field empty.
bool pullMounts(JsonPull& p, std::vector<ContainerMountPoint>& out) {
  return pullObjects(p, out, [&](ContainerMountPoint& mp, MemberName n) {
    if (n == "Type") return pullStr(p, mp.Type);
    if (n == "Name") return pullStr(p, mp.Name);
    if (n == "Source") return pullStr(p, mp.Source);
    if (n == "Destination") return pullStr(p, mp.Destination);
    if (n == "Driver") return pullStr(p, mp.Driver);
    if (n == "Mode") return pullStr(p, mp.Mode);
    if (n == "RW") return pullBool(p, mp.RW);
    if (n == "Propagation") return pullStr(p, mp.Propagation);
    return p.skip();
  });
}

bool pullNetworks(JsonPull& p, std::map<std::string, EndpointSettings>& out) {
  out.clear();
  if (p.null()) return true;
  return pullObject(p, [&](std::string_view name) {
    // The view is copied into the key before the value is read. A name met twice finds its earlier
    // entry here, and the next line empties it.
    EndpointSettings& es = out[std::string(name)];
    es = EndpointSettings{};
    // A null endpoint keeps its name with empty addresses, as in fillContainerInspect.
    if (p.null()) return true;
    return pullObject(p, [&](MemberName n) {
      if (n == "IPAddress") return pullStr(p, es.IPAddress);
      if (n == "GlobalIPv6Address") return pullStr(p, es.GlobalIPv6Address);
      return p.skip();
    });
  });
}

bool pullStrList(JsonPull& p, std::vector<std::string>& out) {
  out.clear();
  if (p.null()) return true;
  if (!p.enterArray()) return false;
  while (p.element()) {
    // A null element stays in the list as an empty string and is not dropped, unlike the null
    // objects in pullObjects.
    std::string& s = out.emplace_back();
    if (!p.null() && !p.string(s)) return false;
  }
  return !p.failed();
}

bool pullStrMap(JsonPull& p, StringMap& out) {
  out.clear();
  if (p.null()) return true;
  return pullObject(p, [&](std::string_view key) {
    // For a repeated key this is the earlier value, so it is emptied before the new one is read.
    std::string& v = out[std::string(key)];
    freshString(v);
    return p.null() || p.string(v);
  });
}

// A value out of range is left to the full way, which keeps it as an omission.
bool pullPort(JsonPull& p, uint16_t& out) {
  out = 0;
  if (p.null()) return true;
  int64_t x = 0;
  // The range is tested before the cast, which would turn 70000 into 4464. Returning false gives
  // up the pull reading of the whole entry, not just of this port.
  if (!p.integer(x) || x < 0 || x > std::numeric_limits<uint16_t>::max()) return false;
  out = static_cast<uint16_t>(x);
  return true;
}

bool pullPorts(JsonPull& p, std::vector<ContainerSummaryPort>& out) {
  return pullObjects(p, out, [&](ContainerSummaryPort& port, MemberName n) {
    if (n == "IP") return pullStr(p, port.IP);
    if (n == "PrivatePort") return pullPort(p, port.PrivatePort);
    if (n == "PublicPort") return pullPort(p, port.PublicPort);
    if (n == "Type") return pullStr(p, port.Type);
    return p.skip();
  });
}

// One list entry, as fillContainerSummary reads it from a tree.
std::optional<ContainerSummary> pullContainerSummary(std::string_view entry) {
  JsonPull p(entry);
  ContainerSummary o;
  bool ok = pullObject(p, [&](MemberName n) {
    if (n == "Id") return pullStr(p, o.Id);
    if (n == "Names") return pullStrList(p, o.Names);
    if (n == "Image") return pullStr(p, o.Image);
    if (n == "Created") return pullI64(p, o.Created);
    if (n == "State") return pullStr(p, o.State);
    if (n == "Status") return pullStr(p, o.Status);
    if (n == "Ports") return pullPorts(p, o.Ports);
    if (n == "Labels") return pullStrMap(p, o.Labels);
    return p.skip();
  });
  // end() requires that nothing follows the closing brace. Text after it sends the caller to the
  // tree, which reports the error.
  if (!ok || !p.end()) return std::nullopt;
  return o;
}

std::optional<ContainerInspect> pullContainerInspect(std::string_view body) {
  JsonPull p(body);
  ContainerInspect o;
  bool ok = pullObject(p, [&](MemberName n) {
    if (n == "Id") return pullStr(p, o.Id);
    if (n == "Name") return pullStr(p, o.Name);
    if (n == "State") return pullState(p, o.State);
    if (n == "RestartCount") return pullI64(p, o.RestartCount);
    if (n == "SizeRw") return pullOptI64(p, o.SizeRw);
    if (n == "SizeRootFs") return pullOptI64(p, o.SizeRootFs);
    if (n == "Mounts") return pullMounts(p, o.Mounts);
    if (n == "NetworkSettings") {
      // As for Health, the reset comes before the null test, so that the last of several members
      // wins.
      o.NetworkSettings.reset();
      if (p.null()) return true;
      // Set before any member is read, so an empty object gives settings without networks and not
      // an empty optional, the same as the tree.
      ContainerNetworkSettings& ns = o.NetworkSettings.emplace();
      return pullObject(p, [&](MemberName m) {
        return m == "Networks" ? pullNetworks(p, ns.Networks) : p.skip();
      });
    }
    return p.skip();
  });
  if (!ok || !p.end()) return std::nullopt;
  return o;
}

}  // namespace

// What ListDecoder needs to know of an entry type: its name in errors, how to fill it from a tree,
// whether it keeps omissions and how much memory it takes. A further list type needs a
// specialisation here and an instantiation below.
template <class T>
struct listTraits;

template <>
struct listTraits<ContainerSummary> {
  static constexpr std::string_view kWhat = "container list";
  // True requires the entry type to have an Omitted member, which decodeEntry then assigns.
  static constexpr bool kKeepsOmissions = true;
  static void fill(Reader& r, const json& j, ContainerSummary& o) { fillContainerSummary(r, j, o); }
  // Estimates the memory an entry holds, using capacity and not size because the unused room is
  // allocated too. Omitted counts as well, so it has to be set before this is called.
  static size_t footprint(const ContainerSummary& o) {
    size_t n =
        sizeof o + o.Id.capacity() + o.Image.capacity() + o.State.capacity() + o.Status.capacity();
    for (const std::string& name : o.Names) n += sizeof name + name.capacity();
    for (const ContainerSummaryPort& p : o.Ports)
      n += sizeof p + p.IP.capacity() + p.Type.capacity();
    // Two labels cost twice kMapNodeBytes plus the room of their four texts, so many short labels
    // weigh more than their text suggests.
    for (const auto& [k, v] : o.Labels) n += kMapNodeBytes + k.capacity() + v.capacity();
    for (const std::string& t : o.Omitted) n += sizeof t + t.capacity();
    return n;
  }
};

template <>
struct listTraits<SwarmService> {
  static constexpr std::string_view kWhat = "service list";
  static constexpr bool kKeepsOmissions = false;
  static void fill(Reader& r, const json& j, SwarmService& o) { fillService(r, j, o); }
  static size_t footprint(const SwarmService& o) {
    size_t n = sizeof o + o.ID.capacity() + o.Spec.Name.capacity() + o.CreatedAt.capacity() +
               o.UpdatedAt.capacity();
    for (const auto& [k, v] : o.Spec.Labels) n += kMapNodeBytes + k.capacity() + v.capacity();
    // The optional struct itself lies inside sizeof o; only the room of its text is added.
    if (o.Spec.TaskTemplate.ContainerSpec) n += o.Spec.TaskTemplate.ContainerSpec->Image.capacity();
    for (const ServiceEndpointPort& p : o.Endpoint.Ports) {
      n += sizeof p + p.Name.capacity() + p.Protocol.capacity() + p.PublishMode.capacity();
    }
    if (o.UpdateStatus) {
      n += o.UpdateStatus->State.capacity() + o.UpdateStatus->Message.capacity() +
           o.UpdateStatus->CompletedAt.capacity();
    }
    return n;
  }
};

template <>
struct listTraits<SwarmTask> {
  static constexpr std::string_view kWhat = "task list";
  static constexpr bool kKeepsOmissions = false;
  static void fill(Reader& r, const json& j, SwarmTask& o) { fillTask(r, j, o); }
  static size_t footprint(const SwarmTask& o) {
    size_t n = sizeof o + o.ID.capacity() + o.CreatedAt.capacity() + o.UpdatedAt.capacity() +
               o.ServiceID.capacity() + o.NodeID.capacity() + o.DesiredState.capacity() +
               o.Status.Timestamp.capacity() + o.Status.State.capacity() +
               o.Status.Message.capacity() + o.Status.Err.capacity();
    // Added only when present, since reading through an empty optional is undefined.
    if (o.Status.ContainerStatus) n += o.Status.ContainerStatus->ContainerID.capacity();
    return n;
  }
};

// Both callbacks capture this, so a decoder has to stay where it was built; one that was moved or
// copied would still call back into the old object. The splitter finds the entries and gets the
// limit for a single one.
template <class T>
ListDecoder<T>::ListDecoder(size_t maxDecodedBytes, bool pull)
    : maxDecodedBytes_(maxDecodedBytes),
      pull_(pull),
      splitter_(
          kMaxListEntryBytes,
          [this](std::string_view element, size_t index) { return addEntry(element, index); },
          [this](std::string_view whole) { return notArray(whole); }) {}

namespace {

// One entry's text decoded into t, with its omissions; nothing else is touched.
template <class T>
Error decodeEntry(std::string_view text, size_t index, T& t) {
  // An entry sits one level below the list.
  Result<json> doc = parseJson(text, kMaxJsonDepth - 1);
  if (!doc.ok()) return doc.error();
  std::string path = fmt::format("[{}]", index);
  // A null entry is refused too: at index 3 the message is member "[3]": expected object, got
  // null.
  if (!doc->is_object()) {
    return Error::New(
        fmt::format("member \"{}\": expected object, got {}", path, doc->type_name()));
  }
  Error err;
  std::vector<std::string> omitted;
  // The path makes errors inside the entry start with its index. For lists that do not keep
  // omissions the reader gets a null pointer instead of a place to collect them.
  Reader r(err, path, listTraits<T>::kKeepsOmissions ? &omitted : nullptr);
  listTraits<T>::fill(r, *doc, t);
  // Checked before the omissions are handed over, so a failed entry is not given any.
  if (!err.ok()) return err;
  if constexpr (listTraits<T>::kKeepsOmissions) t.Omitted = std::move(omitted);
  return Error();
}

}  // namespace

// The splitter calls this for each element. The entry is built in a local and appended last, so a
// failure leaves out_ as it was.
template <class T>
Error ListDecoder<T>::addEntry(std::string_view element, size_t index) {
  T t{};
  Error err;
  bool done = false;
  if constexpr (std::is_same_v<T, ContainerSummary>) {
    // As for an inspection: the members read as the scan meets them, and the whole entry's
    // tree for what the scan is unsure of, for an omission and for every error.
    if (pull_) {
      // An empty result is not an error, it only leaves done false, and decodeEntry below then
      // starts on the untouched t.
      if (std::optional<ContainerSummary> s = pullContainerSummary(element)) {
        t = std::move(*s);
        done = true;
      }
    }
  }
  if (!done) err = decodeEntry(element, index, t);
  if (!err.ok()) return err;
  // Added before the test, so the entry that crosses the bound is not stored: with a bound of 100,
  // entries of 60 and 50 fail at the second. The decoded size is what counts because short text
  // can grow, as a port written {} still takes a whole ContainerSummaryPort.
  decodedBytes_ += listTraits<T>::footprint(t);
  if (decodedBytes_ > maxDecodedBytes_) {
    return Error::New(fmt::format("the entries up to \"[{}]\" exceed {} bytes once decoded", index,
                                  maxDecodedBytes_));
  }
  out_.push_back(std::move(t));
  return Error();
}

template <class T>
Error ListDecoder<T>::notArray(std::string_view whole) {
  // The text is parsed only to choose the answer: a syntax error is passed on, null counts as an
  // empty list, and any other value is named by its type.
  Result<json> doc = parseJson(whole);
  if (!doc.ok()) return doc.error();
  if (doc->is_null()) return Error();  // an engine with nothing to list may say null
  return Error::New(fmt::format("expected an array, got {}", doc->type_name()));
}

template <class T>
Error ListDecoder<T>::feed(std::string_view chunk) {
  // The first error sticks: later chunks are not looked at, and each further call returns the same
  // error.
  if (!err_.ok()) return err_;
  // Runs on success as well, so wrap has to leave an empty error empty, or the first chunk would
  // already end the decoding.
  err_ = Error::wrap(fmt::format("decode {}", listTraits<T>::kWhat), splitter_.feed(chunk));
  return err_;
}

template <class T>
Result<std::vector<T>> ListDecoder<T>::finish() {
  // After a failed feed the splitter is not asked again, so the caller gets the first error and
  // not one that follows from it.
  if (err_.ok()) {
    err_ = Error::wrap(fmt::format("decode {}", listTraits<T>::kWhat), splitter_.finish());
  }
  if (!err_.ok()) return err_;
  // A member is not moved by a plain return, so the move is spelt out. It empties out_, which
  // makes this the decoder's last call.
  return std::move(out_);
}

// The member bodies live in this source file, so a ListDecoder of another type would compile
// elsewhere but fail to link without its own line here.
template class ListDecoder<ContainerSummary>;
template class ListDecoder<SwarmService>;
template class ListDecoder<SwarmTask>;

namespace {

// Feeds the whole body as one chunk. finish is still needed, as it lets the splitter judge the end
// of the text and hands out the entries.
template <class T>
Result<std::vector<T>> decodeWhole(std::string_view body) {
  ListDecoder<T> d;
  if (Error e = d.feed(body); !e.ok()) return e;
  return d.finish();
}

}  // namespace

Result<Info> decodeInfo(std::string_view body) {
  return decodeObject<Info>("info", body, fillInfo);
}

Result<EngineVersion> decodeVersion(std::string_view body) {
  return decodeObject<EngineVersion>("version", body,
                                     [](Reader& r, const json& j, EngineVersion& o) {
                                       r.str(j, "ApiVersion", o.ApiVersion);
                                       r.str(j, "MinAPIVersion", o.MinAPIVersion);
                                     });
}

Result<std::vector<ContainerSummary>> decodeContainerList(std::string_view body) {
  return decodeWhole<ContainerSummary>(body);
}

Result<std::vector<ContainerSummary>> decodeContainerListTree(std::string_view body) {
  // The false turns pull reading off, so each entry goes through decodeEntry. The result should
  // equal that of decodeContainerList, which makes the two comparable.
  ListDecoder<ContainerSummary> d(kMaxDecodedListBytes, false);
  if (Error e = d.feed(body); !e.ok()) return e;
  return d.finish();
}

Result<ContainerInspect> decodeContainerInspect(std::string_view body) {
  // Text the pull reading gives up on is read a second time from the start, so a malformed body
  // costs two passes but gets the tree's error.
  if (std::optional<ContainerInspect> o = pullContainerInspect(body)) return std::move(*o);
  return decodeContainerInspectTree(body);
}

Result<ContainerInspect> decodeContainerInspectTree(std::string_view body) {
  return decodeObject<ContainerInspect>("container inspection", body, fillContainerInspect);
}

Result<Stats> decodeStats(std::string_view body) {
  return decodeObject<Stats>("stats", body, fillStats);
}

Result<std::vector<SwarmService>> decodeServiceList(std::string_view body) {
  return decodeWhole<SwarmService>(body);
}

Result<std::vector<SwarmTask>> decodeTaskList(std::string_view body) {
  return decodeWhole<SwarmTask>(body);
}

std::string engineErrorMessage(std::string_view body) {
  // The engine's JSON message when there is one, else the text itself.
  if (Result<json> doc = parseJson(body); doc.ok() && doc->is_object()) {
    // The body {"message":"No such container: nope"} gives just the inner text. An object without
    // a message, or with one that is not a string, falls through to the raw body.
    auto it = doc->find("message");
    if (it != doc->end() && it->is_string()) return clipText(it->get_ref<const std::string&>());
  }
  // Plain-text replies end up here, trimmed of surrounding blanks; an empty body gives an empty
  // message.
  return clipText(trimSpaceView(body));
}

}  // namespace movra::dockeragent
