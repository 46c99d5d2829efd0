/*
 * Turns the engine's JSON replies into typed structs. Each decode function hands a fill function
 * to decodeObject or decodeList, which parses the body, runs the fill function over the one object
 * or over the list's elements, and then looks at a single shared Error. The fill functions read
 * members through a Reader; a nested object gets a child Reader with a longer path but the same
 * Error, so a failure at any depth stops later reads everywhere. The readers hand out pointers
 * into the parsed document, which must outlive them, and a half-filled result is dropped when the
 * Error is set. engineErrorMessage stands apart and reports no error of its own.
 */
#include "dockeragent/engine_decode.h"

#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "base/json_reader.h"
#include "base/strings.h"

namespace movra::dockeragent {
namespace {

using nlohmann::json;

// Reads members of one JSON object into fields, keeping the first type error. Every method is
// a no-op after an error, so a decoder reads straight through and checks once at the end.
class Reader {
 public:
  Reader(Error& err, std::string path) : err_(err), path_(std::move(path)) {}

  // Joins the prefix and the key with a dot: "Swarm" and "NodeID" give "Swarm.NodeID". With an
  // empty prefix the key stands alone, so top-level members carry no leading dot.
  std::string pathOf(std::string_view key) const {
    return path_.empty() ? std::string(key) : fmt::format("{}.{}", path_, key);
  }

  // The member, or nullptr when missing, null, or after an error.
  const json* find(const json& obj, const char* key) const {
    // This check is what makes the methods built on find skip their work after an error: they see
    // the same nullptr as for a missing member.
    if (!err_.ok()) return nullptr;
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return nullptr;
    return &*it;
  }

  // A path holds the engine's own keys (label names): cut like any quoted peer text.
  void fail(std::string_view path, std::string_view expected, const json& got) {
    if (err_.ok()) {
      err_ = Error::New(fmt::format("member \"{}\": expected {}, got {}", clipText(path),
                                    expected, got.type_name()));
    }
  }

  // For values of the right JSON type whose content is unacceptable, such as a number out of
  // range; the caller puts the path into the text and clips it.
  void failText(std::string text) {
    if (err_.ok()) err_ = Error::New(std::move(text));
  }

  void str(const json& obj, const char* key, std::string& out) {
    if (const json* v = find(obj, key)) strValue(*v, pathOf(key), out);
  }
  void boolean(const json& obj, const char* key, bool& out) {
    const json* v = find(obj, key);
    if (v == nullptr) return;
    if (!v->is_boolean()) return fail(pathOf(key), "boolean", *v);
    out = v->get<bool>();
  }
  void i64(const json& obj, const char* key, int64_t& out) {
    if (const json* v = find(obj, key)) i64Value(*v, pathOf(key), out);
  }
  // Leaves out unset when the member is missing or null, so a reported 0 stays distinct from no
  // report.
  void optI64(const json& obj, const char* key, std::optional<int64_t>& out) {
    const json* v = find(obj, key);
    if (v == nullptr) return;
    int64_t x = 0;
    i64Value(*v, pathOf(key), x);
    // i64Value returns no status; without this check a rejected value would be stored as 0.
    if (err_.ok()) out = x;
  }
  template <class U>
  void unsignedNum(const json& obj, const char* key, U& out) {
    if (const json* v = find(obj, key)) unsignedValue(*v, pathOf(key), out);
  }
  // Replaces out when the member is an array and leaves it alone when it is missing or null. A
  // null element becomes an empty string, so positions are kept: ["a", null] gives "a" and "".
  void strList(const json& obj, const char* key, std::vector<std::string>& out) {
    const json* v = find(obj, key);
    if (v == nullptr) return;
    if (!v->is_array()) return fail(pathOf(key), "array", *v);
    out.clear();
    out.reserve(v->size());
    for (const json& item : *v) {
      std::string s;
      strValue(item, pathOf(key) + "[]", s);
      if (!err_.ok()) return;
      out.push_back(std::move(s));
    }
  }
  // Adds to out without clearing it, overwriting equal keys. A key whose value is null is kept
  // with an empty string.
  void strMap(const json& obj, const char* key, StringMap& out) {
    const json* v = find(obj, key);
    if (v == nullptr) return;
    if (!v->is_object()) return fail(pathOf(key), "object", *v);
    for (const auto& [k, item] : v->items()) {
      std::string s;
      strValue(item, pathOf(key) + "." + k, s);
      if (!err_.ok()) return;
      out[k] = std::move(s);
    }
  }
  // The member as an object (nullptr when missing or null, or not an object: then an error).
  const json* object(const json& obj, const char* key) {
    const json* v = find(obj, key);
    if (v == nullptr) return nullptr;
    if (!v->is_object()) {
      fail(pathOf(key), "object", *v);
      return nullptr;
    }
    return v;
  }
  const json* array(const json& obj, const char* key) {
    const json* v = find(obj, key);
    if (v == nullptr) return nullptr;
    if (!v->is_array()) {
      fail(pathOf(key), "array", *v);
      return nullptr;
    }
    return v;
  }

  void strValue(const json& v, std::string_view path, std::string& out) {
    if (!err_.ok() || v.is_null()) return;
    if (!v.is_string()) return fail(path, "string", v);
    out = v.get<std::string>();
  }
  // The JSON library stores a parsed non-negative integer as unsigned, so 5 takes the second
  // branch and -5 the first. 9223372036854775808 is one above the int64_t maximum and fails, as do
  // fractions and numbers written like 1e3, which are held as floating point. Null leaves out
  // unchanged.
  void i64Value(const json& v, std::string_view path, int64_t& out) {
    if (!err_.ok() || v.is_null()) return;
    if (v.is_number_integer() && !v.is_number_unsigned()) {
      out = v.get<int64_t>();
    } else if (v.is_number_unsigned() &&
               v.get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max())) {
      out = int64_t(v.get<uint64_t>());
    } else {
      fail(path, "64-bit integer", v);
    }
  }
  template <class U>
  void unsignedValue(const json& v, std::string_view path, U& out) {
    if (!err_.ok() || v.is_null()) return;
    uint64_t x = 0;
    if (v.is_number_unsigned()) {
      x = v.get<uint64_t>();
    } else if (v.is_number_integer() && v.get<int64_t>() >= 0) {
      x = uint64_t(v.get<int64_t>());
    } else {
      return fail(path, fmt::format("unsigned {}-bit integer", sizeof(U) * 8), v);
    }
    // Must come before the cast to U, which would silently keep just the low bits: 70000 would
    // become 4464 in 16 bits.
    if (x > std::numeric_limits<U>::max()) {
      return failText(fmt::format("member \"{}\": {} out of range for unsigned {}-bit integer",
                                  clipText(path), x, sizeof(U) * 8));
    }
    out = U(x);
  }

  Reader child(std::string_view key) const { return Reader(err_, pathOf(key)); }
  bool ok() const { return err_.ok(); }

 private:
  Error& err_;
  std::string path_;
};

// Parses body as T (an object) or a list of T, with the decoder fill(Reader&, obj, T&).
template <class T, class Fill>
Result<T> decodeObject(std::string_view what, std::string_view body, Fill fill) {
  Result<json> doc = parseJson(body);
  if (!doc.ok()) return Error::wrap(fmt::format("decode {}", what), doc.error());
  T out{};
  Error err;
  // A null document is an error here, while decodeList takes it as an empty list.
  if (!doc->is_object()) {
    err = Error::New(fmt::format("expected an object, got {}", doc->type_name()));
  } else {
    Reader r(err, "");
    fill(r, *doc, out);
  }
  if (!err.ok()) return Error::wrap(fmt::format("decode {}", what), err);
  return out;
}

// Decodes element by element and stops at the first failure. For a container list of
// [{"Id":"a"},{"Id":7}] the first element is filled, the second fails at member "[1].Id", and the
// whole list is dropped in favour of that error. A null element is an error too, whereas
// eachObject skips one.
template <class T, class Fill>
Result<std::vector<T>> decodeList(std::string_view what, std::string_view body, Fill fill) {
  Result<json> doc = parseJson(body);
  if (!doc.ok()) return Error::wrap(fmt::format("decode {}", what), doc.error());
  std::vector<T> out;
  Error err;
  if (doc->is_null()) return out;
  if (!doc->is_array()) {
    err = Error::New(fmt::format("expected an array, got {}", doc->type_name()));
  } else {
    out.reserve(doc->size());
    for (size_t i = 0; i < doc->size() && err.ok(); ++i) {
      const json& item = (*doc)[i];
      std::string path = fmt::format("[{}]", i);
      if (!item.is_object()) {
        err = Error::New(
            fmt::format("member \"{}\": expected object, got {}", path, item.type_name()));
        break;
      }
      Reader r(err, path);
      T t{};
      fill(r, item, t);
      out.push_back(std::move(t));
    }
  }
  if (!err.ok()) return Error::wrap(fmt::format("decode {}", what), err);
  return out;
}

// Calls fn(reader, element) for every object of the array member key.
template <class Fn>
void eachObject(Reader& r, const json& obj, const char* key, Fn fn) {
  const json* arr = r.array(obj, key);
  if (arr == nullptr) return;
  for (size_t i = 0; i < arr->size() && r.ok(); ++i) {
    const json& item = (*arr)[i];
    std::string path = fmt::format("{}[{}]", key, i);
    // A skipped null makes the output shorter than the array, but the index in paths still counts
    // it: in [null, {...}] the object is reported as element 1.
    if (item.is_null()) continue;
    if (!item.is_object()) return r.fail(r.pathOf(path), "object", item);
    // Paths nest: a wrong Type in the first port of the third container is named
    // "[2].Ports[0].Type".
    Reader c = r.child(path);
    fn(c, item);
  }
}

void fillInfo(Reader& r, const json& j, Info& o) {
  r.str(j, "ID", o.ID);
  r.str(j, "Name", o.Name);
  r.str(j, "ServerVersion", o.ServerVersion);
  r.str(j, "OperatingSystem", o.OperatingSystem);
  r.str(j, "KernelVersion", o.KernelVersion);
  r.str(j, "Architecture", o.Architecture);
  r.i64(j, "NCPU", o.NCPU);
  r.i64(j, "MemTotal", o.MemTotal);
  // DriverStatus is a list of two-element arrays rather than objects, so it is walked by hand.
  // Missing halves stay empty, elements past the second are ignored, and null pairs are skipped:
  // [["a","b"],null,["c"]] gives ("a","b") and ("c","").
  if (const json* ds = r.array(j, "DriverStatus")) {
    for (size_t i = 0; i < ds->size() && r.ok(); ++i) {
      const json& pair = (*ds)[i];
      std::string path = r.pathOf(fmt::format("DriverStatus[{}]", i));
      if (pair.is_null()) continue;
      if (!pair.is_array()) return r.fail(path, "array", pair);
      std::pair<std::string, std::string> p;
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
    // An object that is present sets Cluster even when it holds no members, so presence can be
    // told apart from content.
    if (const json* c = sr.object(*s, "Cluster")) {
      Reader cr = sr.child("Cluster");
      SwarmCluster cluster;
      cr.str(*c, "ID", cluster.ID);
      if (const json* spec = cr.object(*c, "Spec")) {
        cr.child("Spec").str(*spec, "Name", cluster.Spec.Name);
      }
      o.Swarm.Cluster = std::move(cluster);
    }
  }
}

void fillContainerSummary(Reader& r, const json& j, ContainerSummary& o) {
  r.str(j, "Id", o.Id);
  r.strList(j, "Names", o.Names);
  r.str(j, "Image", o.Image);
  r.i64(j, "Created", o.Created);
  r.str(j, "State", o.State);
  r.str(j, "Status", o.Status);
  eachObject(r, j, "Ports", [&](Reader& pr, const json& p) {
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
    // Health is assigned only when the container reports one, which differs from a Health with an
    // empty Status.
    if (const json* h = sr.object(*s, "Health")) {
      ContainerHealth health;
      sr.child("Health").str(*h, "Status", health.Status);
      st.Health = std::move(health);
    }
  }
  r.i64(j, "RestartCount", o.RestartCount);
  r.optI64(j, "SizeRw", o.SizeRw);
  r.optI64(j, "SizeRootFs", o.SizeRootFs);
  eachObject(r, j, "Mounts", [&](Reader& mr, const json& m) {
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
        if (!nr.ok()) break;
        // Indexing the map creates an entry with default addresses, so a network with a null
        // endpoint is still listed by name.
        if (ep.is_null()) {
          settings.Networks[name];
          continue;
        }
        // The path of nr ends at NetworkSettings, so the Networks level is added here:
        // "NetworkSettings.Networks.bridge.IPAddress".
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

// Serves both samples of a stats reply; r carries the prefix that tells cpu_stats from
// precpu_stats in errors.
void fillCPUStats(Reader& r, const json& j, CPUStats& o) {
  if (const json* u = r.object(j, "cpu_usage")) {
    Reader ur = r.child("cpu_usage");
    ur.unsignedNum(*u, "total_usage", o.cpu_usage.total_usage);
    if (const json* per = ur.array(*u, "percpu_usage")) {
      for (const json& x : *per) {
        uint64_t v = 0;
        ur.unsignedValue(x, ur.pathOf("percpu_usage[]"), v);
        // A null counter is stored as 0 instead of being skipped, so the values keep the positions
        // they had in the array.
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
  // A missing or empty time leaves o.read at its default; only a non-empty text that does not
  // parse is an error.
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
      // The set of counter names is open, so all are copied. One negative or non-integer value
      // fails the entire reply, and a null value is stored as 0.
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
    eachObject(br, *b, "io_service_bytes_recursive", [&](Reader& er, const json& e) {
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
    // Each mode is read on its own; nothing here demands that exactly one be present, so users of
    // the result must be ready for none or several.
    if (const json* mode = sr.object(*spec, "Mode")) {
      Reader mr = sr.child("Mode");
      ServiceModeSpec& m = o.Spec.Mode;
      if (const json* rep = mr.object(*mode, "Replicated")) {
        ReplicatedModeSpec rs;
        // A Replicated object without Replicas still sets the mode and leaves the count at its
        // default.
        mr.child("Replicated").unsignedNum(*rep, "Replicas", rs.Replicas);
        m.Replicated = rs;
      }
      // Only presence counts: {"Global": {}} gives true, a missing or null member false, and a
      // value that is not an object records an error. GlobalJob works the same way.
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
        ServiceContainerSpec c;
        tr.child("ContainerSpec").str(*cs, "Image", c.Image);
        o.Spec.TaskTemplate.ContainerSpec = std::move(c);
      }
    }
  }
  if (const json* ep = r.object(j, "Endpoint")) {
    Reader er = r.child("Endpoint");
    eachObject(er, *ep, "Ports", [&](Reader& pr, const json& p) {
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
  // Built apart and assigned only when the object is present, so counts of zero are distinct from
  // counts that were not sent.
  if (const json* ss = r.object(j, "ServiceStatus")) {
    Reader sr = r.child("ServiceStatus");
    ServiceStatusCounts c;
    sr.unsignedNum(*ss, "RunningTasks", c.RunningTasks);
    sr.unsignedNum(*ss, "DesiredTasks", c.DesiredTasks);
    sr.unsignedNum(*ss, "CompletedTasks", c.CompletedTasks);
    o.ServiceStatus = c;
  }
}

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
    // ContainerStatus is set only if the object is there; an empty object gives one with its
    // ContainerID at the default.
    if (const json* cs = sr.object(*s, "ContainerStatus")) {
      TaskContainerStatus c;
      sr.child("ContainerStatus").str(*cs, "ContainerID", c.ContainerID);
      o.Status.ContainerStatus = std::move(c);
    }
  }
}

}  // namespace

Result<Info> decodeInfo(std::string_view body) {
  return decodeObject<Info>("info", body, fillInfo);
}

Result<std::vector<ContainerSummary>> decodeContainerList(std::string_view body) {
  return decodeList<ContainerSummary>("container list", body, fillContainerSummary);
}

Result<ContainerInspect> decodeContainerInspect(std::string_view body) {
  return decodeObject<ContainerInspect>("container inspection", body, fillContainerInspect);
}

Result<Stats> decodeStats(std::string_view body) {
  return decodeObject<Stats>("stats", body, fillStats);
}

Result<std::vector<SwarmService>> decodeServiceList(std::string_view body) {
  return decodeList<SwarmService>("service list", body, fillService);
}

Result<std::vector<SwarmTask>> decodeTaskList(std::string_view body) {
  return decodeList<SwarmTask>("task list", body, fillTask);
}

// A body that is not JSON, is not an object, or has no text in message falls through to the plain
// text. {"message":"no such container"} gives no such container, while {"message":5} gives the
// whole body, trimmed and clipped.
std::string engineErrorMessage(std::string_view body) {
  // The engine's JSON message when there is one, else the text itself.
  if (Result<json> doc = parseJson(body); doc.ok() && doc->is_object()) {
    auto it = doc->find("message");
    if (it != doc->end() && it->is_string()) return clipText(it->get_ref<const std::string&>());
  }
  return clipText(trimSpaceView(body));
}

}  // namespace movra::dockeragent
