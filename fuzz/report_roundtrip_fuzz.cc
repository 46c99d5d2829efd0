// Round trip of random container-host reports: a Report built from the fuzz bytes is encoded
// with EncodeReport and read back with nlohmann::json, member by member: every member in
// record order, the omission rules kept, numbers exact (floats too), texts unchanged (valid
// UTF-8) or replaced but still valid, times reading back as the same point and zone. A report
// with a non-finite float or a time outside years 0-9999 must give an encoding error, never
// text; any other report must encode.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>

#include "agents/docker/report.h"
#include "base/time.h"
#include "fuzz/fuzz_input.h"

namespace movra::fuzz {
namespace {

using agents::docker::Report;
using Json = nlohmann::ordered_json;  // keeps the written key order

// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF), as a JSON reader
// demands.
bool validUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t n;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      // A lead byte of C0 or C1 could only start an overlong two-byte form, so the range begins at
      // C2 and the check after the loop needs no case for n == 1. For C3 A9, cp starts as 3 and
      // becomes (3 << 6) | 0x29 = 0xE9.
      n = 1, cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2, cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    for (size_t k = 1; k <= n; ++k) {
      // A sequence cut off by the end of the string is invalid; this test must come before s[i +
      // k] is read.
      if (i + k >= s.size()) return false;
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // The lead byte alone does not rule these out: E0 80 80 gives 0 (overlong), ED A0 80 gives
    // 0xD800 (a surrogate) and F4 90 80 80 gives 0x110000 (too large). Here n counts continuation
    // bytes, so n == 2 means a three-byte form.
    if ((n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

// Builds records from the fuzz bytes and remembers what the encoder must refuse.
class Gen {
 public:
  // Keeps a reference, so the provider must outlive the generator. When the bytes run out, the
  // provider returns the lowest value of the range asked for, so building a report ends for any
  // input size.
  explicit Gen(FuzzedDataProvider& p) : p_(p) {}
  // Both flags only ever go from false to true, and they describe the whole report. They are
  // therefore complete only once report() has returned.
  bool expectFloatError = false;
  bool expectTimeError = false;

  bool flag() { return p_.ConsumeBool(); }
  size_t count(size_t max) { return p_.ConsumeIntegralInRange<size_t>(0, max); }

  // One draw in eight gives an empty text, which exercises the omission rules, one gives raw
  // bytes, and the other six give valid UTF-8 of up to 12 code points, or 48 bytes.
  std::string str() {
    switch (p_.ConsumeIntegralInRange(0, 7)) {
      case 0:
        return "";
      case 1:  // any bytes: control characters, quotes, invalid UTF-8
        return p_.ConsumeRandomLengthString(24);
      default: {  // valid UTF-8 from code points of every length
        std::string s;
        size_t n = count(12);
        for (size_t i = 0; i < n; ++i) appendCodePoint(s, codePoint());
        return s;
      }
    }
  }

  // Zero gets a quarter of the draws because a zero member may have to be left out of the JSON, a
  // case that a full-range draw would almost never hit. Half of the draws cover the full range,
  // including both limits.
  int64_t i64() {
    switch (p_.ConsumeIntegralInRange(0, 3)) {
      case 0:
        return 0;
      case 1:
        return p_.ConsumeIntegralInRange<int64_t>(-1000, 1000);
      default:
        return p_.ConsumeIntegral<int64_t>();
    }
  }
  uint64_t u64() { return flag() ? 0 : p_.ConsumeIntegral<uint64_t>(); }
  uint32_t u32() { return flag() ? 0 : p_.ConsumeIntegral<uint32_t>(); }

  double f64() {
    double v;
    switch (p_.ConsumeIntegralInRange(0, 4)) {
      case 0:
        v = 0;
        break;
      case 1:  // percentages and the like
        // Gives 0 to 100 in steps of a thousandth: a draw of 12345 becomes 12.345, which has no
        // exact binary form and so tests that the written digits read back to the same double.
        v = p_.ConsumeIntegralInRange(0, 100000) / 1000.0;
        break;
      case 2:
        // Whole numbers beyond 2^53 are rounded in this conversion. The rounded double is what the
        // record holds, and so what must come back.
        v = static_cast<double>(p_.ConsumeIntegral<int64_t>());
        break;
      default: {  // any bit pattern: subnormals, huge, NaN, infinities, -0
        uint64_t bits = p_.ConsumeIntegral<uint64_t>();
        std::memcpy(&v, &bits, sizeof v);
      }
    }
    // One NaN or infinity anywhere in the report is enough for EncodeReport to have to refuse it,
    // so every double in the report is drawn through this method.
    if (!std::isfinite(v)) expectFloatError = true;
    return v;
  }

  Time time() {
    Time t;
    // Years from about -300 to 10300, so both edges of the writable range are crossed.
    t.unixSeconds = p_.ConsumeIntegralInRange<int64_t>(-71'700'000'000, 263'000'000'000);
    t.nanos = flag() ? 0 : p_.ConsumeIntegralInRange<int32_t>(0, 999'999'999);
    // RFC 3339 writes an offset as hours and minutes only, so it is drawn in whole minutes, up to
    // 23:59 either way. An offset with odd seconds could not survive the round trip.
    t.offsetSeconds = flag() ? 0 : p_.ConsumeIntegralInRange<int32_t>(-1439, 1439) * 60;
    // The formatter decides which times count as unwritable, so this test demands that
    // EncodeReport and formatRFC3339Nano agree instead of keeping a second copy of the year limits
    // here.
    if (!formatRFC3339Nano(t).ok()) expectTimeError = true;
    return t;
  }
  std::optional<Time> optTime() {
    if (flag()) return std::nullopt;
    return time();
  }

  // Braced initialisers are evaluated left to right, which fixes the order of the draws. As
  // function arguments they could be evaluated in another order, and the same input could then
  // build a different report with another compiler.
  agents::host::MemoryMetric memory() { return {i64(), i64(), i64(), f64(), i64(), i64()}; }

  Report report() {
    Report r;
    r.Agent = {str(), str(), i64()};
    auto& h = r.Host;
    h.Hostname = str(), h.Name = str(), h.MachineID = str(), h.OS = str(), h.Runtime = str();
    h.RuntimeVersion = str(), h.KernelVersion = str(), h.Architecture = str();
    h.DockerVersion = str(), h.TotalCPU = i64(), h.TotalMemoryBytes = i64();
    h.UptimeSeconds = i64();
    if (flag()) {
      h.Swarm = agents::docker::SwarmInfo{str(), str(), str(), flag(), str(), str(), str(), str()};
    }
    h.CPUUsagePercent = f64();
    // The count is drawn once, in the loop's initialiser, and then counted down. Calling count()
    // in the loop condition would draw a new limit and use up input on every pass.
    for (size_t i = count(3); i > 0; --i) h.LoadAverage.push_back(f64());
    h.Memory = memory();
    for (size_t i = count(3); i > 0; --i) {
      h.Disks.push_back({str(), str(), str(), str(), i64(), i64(), i64(), f64()});
    }
    for (size_t i = count(3); i > 0; --i) {
      agents::host::NetworkInterface n{str(), str(), {}, u64(), u64(), std::nullopt};
      for (size_t k = count(3); k > 0; --k) n.Addresses.push_back(str());
      if (flag()) n.SpeedMbps = i64();
      h.Network.push_back(std::move(n));
    }
    // Absent containers and an empty list are different cases: the first must be written as null,
    // the second as an empty array. Services and tasks below have no such split, and an empty list
    // of them is left out.
    if (flag()) {
      r.Containers.emplace();
      for (size_t i = count(3); i > 0; --i) r.Containers->push_back(container());
    }
    for (size_t i = count(3); i > 0; --i) r.Services.push_back(service());
    for (size_t i = count(3); i > 0; --i) r.Tasks.push_back(task());
    r.Timestamp = time();
    return r;
  }

 private:
  uint32_t codePoint() {
    switch (p_.ConsumeIntegralInRange(0, 3)) {
      case 0:
        return p_.ConsumeIntegralInRange<uint32_t>(0, 0x7F);
      case 1:
        return p_.ConsumeIntegralInRange<uint32_t>(0x80, 0x7FF);
      case 2: {
        uint32_t c = p_.ConsumeIntegralInRange<uint32_t>(0x800, 0xFFFF);
        // Surrogates cannot be encoded in valid UTF-8, so they become U+FFFD. Without this, the
        // default branch of str() could produce invalid text.
        return c >= 0xD800 && c <= 0xDFFF ? 0xFFFD : c;
      }
      default:
        return p_.ConsumeIntegralInRange<uint32_t>(0x10000, 0x10FFFF);
    }
  }
  // Expects a code point that codePoint() can return: no surrogate and nothing above 0x10FFFF,
  // since neither is checked here. For example, 0x20AC takes the three-byte branch and gives E2 82
  // AC.
  static void appendCodePoint(std::string& s, uint32_t c) {
    if (c < 0x80) {
      s.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      s.push_back(static_cast<char>(0xC0 | (c >> 6)));
      s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      s.push_back(static_cast<char>(0xE0 | (c >> 12)));
      s.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      s.push_back(static_cast<char>(0xF0 | (c >> 18)));
      s.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }

  agents::docker::LabelTable labels() {
    agents::docker::LabelTable t;
    // A key drawn twice keeps one entry with the later value, so the table can end up smaller than
    // the count drawn. Two empty keys are the likeliest case.
    for (size_t i = count(3); i > 0; --i) t[str()] = str();
    return t;
  }

  agents::docker::Container container() {
    agents::docker::Container c;
    c.ID = str(), c.Name = str(), c.Image = str(), c.CreatedAt = time(), c.State = str();
    c.Status = str(), c.Health = str(), c.CPUPercent = f64(), c.MemoryUsageBytes = i64();
    c.MemoryLimitBytes = i64(), c.MemoryPercent = f64(), c.UptimeSeconds = i64();
    // Start and finish times may be absent, while CreatedAt above is a plain time and is always
    // present. checkContainer expects the same split.
    c.RestartCount = i64(), c.ExitCode = i64(), c.StartedAt = optTime();
    c.FinishedAt = optTime();
    for (size_t i = count(2); i > 0; --i) c.Ports.push_back({i64(), i64(), str(), str()});
    c.Labels = labels();
    for (size_t i = count(2); i > 0; --i) c.Networks.push_back({str(), str(), str()});
    c.WritableLayerBytes = i64(), c.RootFilesystemBytes = i64();
    if (flag()) c.BlockIO = agents::docker::ContainerBlockIO{u64(), u64()};
    for (size_t i = count(2); i > 0; --i) {
      c.Mounts.push_back({str(), str(), str(), str(), flag(), str(), str(), str()});
    }
    if (flag()) {
      c.Podman = agents::docker::PodmanContainer{str(), str(), flag(), str(), str(),
                                                 str(), str(), str(),  str(), str()};
    }
    return c;
  }

  agents::docker::Service service() {
    agents::docker::Service s;
    s.ID = str(), s.Name = str(), s.Stack = str(), s.Image = str(), s.Mode = str();
    s.DesiredTasks = i64(), s.RunningTasks = i64(), s.CompletedTasks = i64();
    s.Labels = labels();
    for (size_t i = count(2); i > 0; --i) {
      s.EndpointPorts.push_back({str(), str(), u32(), u32(), str()});
    }
    if (flag()) s.UpdateStatus = agents::docker::ServiceUpdate{str(), str(), optTime()};
    s.CreatedAt = optTime(), s.UpdatedAt = optTime();
    return s;
  }

  agents::docker::Task task() {
    agents::docker::Task t;
    t.ID = str(), t.ServiceID = str(), t.ServiceName = str(), t.Slot = i64();
    t.NodeID = str(), t.NodeName = str(), t.DesiredState = str(), t.CurrentState = str();
    t.Error = str(), t.Message = str(), t.ContainerID = str(), t.ContainerName = str();
    t.CreatedAt = time(), t.UpdatedAt = optTime(), t.StartedAt = optTime();
    t.CompletedAt = optTime();
    return t;
  }

  FuzzedDataProvider& p_;
};

// Says when a member must appear. With kOmitZero, a zero number, false, or an empty text or list
// must be missing from the JSON; with kAlways it must be written whatever its value.
enum Rule { kAlways, kOmitZero };

// Reads one JSON object member by member in record order; at the end nothing may be left.
class Obj {
 public:
  // Only a reference to the JSON value is kept, so that value must outlive the reader.
  explicit Obj(const Json& j) : j_(j) { MOVRA_FUZZ_CHECK(j.is_object()); }
  // Catches members that no check asked for, such as a new one added at the end of a record. Since
  // it runs at the end of the scope, each record needs its own reader, and a field added to the
  // encoder needs a matching call in the check function.
  ~Obj() { MOVRA_FUZZ_CHECK(pos_ == j_.size()); }

  // The next member if it has this key.
  const Json* next(std::string_view key) {
    if (pos_ >= j_.size()) return nullptr;
    // Iterators over a JSON object do not support adding an offset directly, so std::next walks
    // from the first member. A mismatch below leaves pos_ alone, and the member stays in place for
    // the next call.
    auto it = std::next(j_.begin(), static_cast<std::ptrdiff_t>(pos_));
    if (it.key() != key) return nullptr;
    ++pos_;
    return &it.value();
  }
  // The member, which must be there when written (zero values of kOmitZero members are not).
  const Json* take(std::string_view key, bool written) {
    // The lookup happens even when the member should be missing. That is how a member written
    // against the omission rule is caught here, under its own key.
    const Json* v = next(key);
    if (!written) {
      MOVRA_FUZZ_CHECK(v == nullptr);
      return nullptr;
    }
    // The check macro prints only its condition, which is the same for every member, so the key
    // has to be printed before the abort.
    if (v == nullptr)
      std::fprintf(stderr, "missing or out of order: %.*s\n", static_cast<int>(key.size()),
                   key.data());
    MOVRA_FUZZ_CHECK(v != nullptr);
    return v;
  }

  void str(std::string_view key, const std::string& want, Rule rule = kOmitZero) {
    const Json* v = take(key, rule == kAlways || !want.empty());
    if (v) sameText(*v, want);
  }
  void i64(std::string_view key, int64_t want, Rule rule = kOmitZero) {
    const Json* v = take(key, rule == kAlways || want != 0);
    if (!v) return;
    // Rejects a number written with a fraction or exponent, such as 5.0, which get<int64_t>()
    // would otherwise convert without complaint.
    MOVRA_FUZZ_CHECK(v->is_number_integer());
    MOVRA_FUZZ_CHECK(v->get<int64_t>() == want);
  }
  void u64(std::string_view key, uint64_t want) {
    const Json* v = take(key, want != 0);
    if (!v) return;
    // The parser stores a non-negative integer as unsigned, so values above the int64_t maximum
    // stay exact. One too large for uint64_t would be read as a float and fail here.
    MOVRA_FUZZ_CHECK(v->is_number_unsigned());
    MOVRA_FUZZ_CHECK(v->get<uint64_t>() == want);
  }
  void f64(std::string_view key, double want, Rule rule = kOmitZero) {
    // Negative zero compares equal to 0, so it counts as omitted under kOmitZero. NaN never gets
    // here, because a report holding one must already have been refused.
    const Json* v = take(key, rule == kAlways || want != 0);
    if (v) sameFloat(*v, want);
  }
  void boolean(std::string_view key, bool want, Rule rule = kOmitZero) {
    const Json* v = take(key, rule == kAlways || want);
    if (!v) return;
    MOVRA_FUZZ_CHECK(v->is_boolean() && v->get<bool>() == want);
  }
  // A plain Time converts to a filled optional, so passing one makes the member mandatory. An
  // empty optional means that the key must not appear.
  void time(std::string_view key, const std::optional<Time>& want) {
    const Json* v = take(key, want.has_value());
    if (!v) return;
    MOVRA_FUZZ_CHECK(v->is_string());
    std::optional<Time> got = parseRFC3339(v->get<std::string>());
    MOVRA_FUZZ_CHECK(got && *got == *want);
  }
  void labels(std::string_view key, const agents::docker::LabelTable& want) {
    const Json* v = take(key, !want.empty());
    if (!v) return;
    MOVRA_FUZZ_CHECK(v->is_object());
    bool exact = true;
    for (const auto& [k, _] : want) exact = exact && validUTF8(k);
    if (!exact) return;  // replaced keys may collide; the text was still valid JSON
    MOVRA_FUZZ_CHECK(v->size() == want.size());
    // Walks the JSON members and the table in step, so a wrong order fails as well as a wrong key.
    // The size check above keeps the iterator from running past the end.
    auto it = v->begin();
    for (const auto& [k, val] : want) {  // ascending byte order
      MOVRA_FUZZ_CHECK(it.key() == k);
      sameText(it.value(), val);
      ++it;
    }
  }
  // An array member; each element is checked by fn.
  template <class T, class Fn>
  void list(std::string_view key, const std::vector<T>& want, Fn fn, Rule rule = kOmitZero) {
    const Json* v = take(key, rule == kAlways || !want.empty());
    if (!v) return;
    MOVRA_FUZZ_CHECK(v->is_array() && v->size() == want.size());
    for (size_t i = 0; i < want.size(); ++i) fn((*v)[i], want[i]);
  }
  template <class T, class Fn>
  void object(std::string_view key, const std::optional<T>& want, Fn fn) {
    const Json* v = take(key, want.has_value());
    if (v) fn(*v, *want);
  }

  static void sameText(const Json& v, const std::string& want) {
    MOVRA_FUZZ_CHECK(v.is_string());
    // Borrows the string stored in the JSON value instead of copying it for each comparison.
    const std::string& got = v.get_ref<const std::string&>();
    if (validUTF8(want)) {
      MOVRA_FUZZ_CHECK(got == want);
    } else {
      // An empty text is valid UTF-8, so want has at least one byte here. What the bad bytes turn
      // into is not compared.
      MOVRA_FUZZ_CHECK(!got.empty());  // replaced, not dropped
    }
  }
  static void sameFloat(const Json& v, double want) {
    // Accepts integers as well, because a whole double such as 3 may be written without a fraction
    // and is then parsed as an integer; get<double>() converts either kind.
    MOVRA_FUZZ_CHECK(v.is_number());
    MOVRA_FUZZ_CHECK(v.get<double>() == want);
  }

 private:
  const Json& j_;
  size_t pos_ = 0;
};

void checkMemory(const Json& j, const agents::host::MemoryMetric& m) {
  Obj o(j);
  o.i64("totalBytes", m.TotalBytes);
  o.i64("usedBytes", m.UsedBytes);
  o.i64("freeBytes", m.FreeBytes);
  o.f64("usage", m.Usage);
  o.i64("swapTotalBytes", m.SwapTotal);
  o.i64("swapUsedBytes", m.SwapUsed);
}

void checkHost(const Json& j, const agents::docker::HostInfo& h) {
  Obj o(j);
  // The calls must follow the order in which the encoder writes the members. Swapping two of them
  // makes the check fail as soon as both are present in the JSON.
  o.str("hostname", h.Hostname, kAlways);
  o.str("name", h.Name);
  o.str("machineId", h.MachineID);
  o.str("os", h.OS);
  o.str("runtime", h.Runtime);
  o.str("runtimeVersion", h.RuntimeVersion);
  o.str("kernelVersion", h.KernelVersion);
  o.str("architecture", h.Architecture);
  o.str("dockerVersion", h.DockerVersion);
  o.i64("totalCpu", h.TotalCPU);
  o.i64("totalMemoryBytes", h.TotalMemoryBytes);
  o.i64("uptimeSeconds", h.UptimeSeconds);
  o.object("swarm", h.Swarm, [](const Json& v, const agents::docker::SwarmInfo& s) {
    Obj so(v);
    so.str("nodeId", s.NodeID);
    so.str("nodeRole", s.NodeRole);
    so.str("localState", s.LocalState);
    so.boolean("controlAvailable", s.ControlAvailable);
    so.str("clusterId", s.ClusterID);
    so.str("clusterName", s.ClusterName);
    so.str("scope", s.Scope);
    so.str("error", s.Error);
  });
  o.f64("cpuUsagePercent", h.CPUUsagePercent);
  o.list("loadAverage", h.LoadAverage, Obj::sameFloat);
  // Memory is required even when all its figures are zero. In that case checkMemory expects an
  // empty object, since each of its members is omitted at zero.
  const Json* mem = o.take("memory", true);
  checkMemory(*mem, h.Memory);
  o.list("disks", h.Disks, [](const Json& v, const agents::host::Disk& d) {
    Obj d_(v);
    d_.str("device", d.Device);
    d_.str("mountpoint", d.Mountpoint);
    d_.str("filesystem", d.Filesystem);
    d_.str("type", d.Type);
    d_.i64("totalBytes", d.TotalBytes);
    d_.i64("usedBytes", d.UsedBytes);
    d_.i64("freeBytes", d.FreeBytes);
    d_.f64("usage", d.Usage);
  });
  o.list("network", h.Network, [](const Json& v, const agents::host::NetworkInterface& n) {
    Obj no(v);
    no.str("name", n.Name, kAlways);
    no.str("mac", n.MAC);
    no.list("addresses", n.Addresses, Obj::sameText);
    no.u64("rxBytes", n.RXBytes);
    no.u64("txBytes", n.TXBytes);
    // The speed is optional, so a known speed of 0 must still be written. The i64() helper would
    // treat that 0 as omitted by default, hence the direct use of take().
    const Json* speed = no.take("speedMbps", n.SpeedMbps.has_value());
    if (speed)
      MOVRA_FUZZ_CHECK(speed->is_number_integer() && speed->get<int64_t>() == *n.SpeedMbps);
  });
}

void checkContainer(const Json& j, const agents::docker::Container& c) {
  Obj o(j);
  o.str("id", c.ID, kAlways);
  o.str("name", c.Name, kAlways);
  o.str("image", c.Image, kAlways);
  o.time("createdAt", c.CreatedAt);
  o.str("state", c.State, kAlways);
  o.str("status", c.Status, kAlways);
  o.str("health", c.Health);
  // These figures are written even at zero, unlike the host's cpuUsagePercent, so a container at 0
  // percent must still show the member.
  o.f64("cpuPercent", c.CPUPercent, kAlways);
  o.i64("memoryUsageBytes", c.MemoryUsageBytes, kAlways);
  o.i64("memoryLimitBytes", c.MemoryLimitBytes, kAlways);
  o.f64("memoryPercent", c.MemoryPercent, kAlways);
  o.i64("uptimeSeconds", c.UptimeSeconds, kAlways);
  o.i64("restartCount", c.RestartCount, kAlways);
  o.i64("exitCode", c.ExitCode, kAlways);
  o.time("startedAt", c.StartedAt);
  o.time("finishedAt", c.FinishedAt);
  o.list("ports", c.Ports, [](const Json& v, const agents::docker::ContainerPort& p) {
    Obj po(v);
    po.i64("privatePort", p.PrivatePort, kAlways);
    po.i64("publicPort", p.PublicPort);
    po.str("protocol", p.Protocol, kAlways);
    po.str("ip", p.IP);
  });
  o.labels("labels", c.Labels);
  o.list("networks", c.Networks, [](const Json& v, const agents::docker::ContainerNetwork& n) {
    Obj no(v);
    no.str("name", n.Name, kAlways);
    no.str("ipv4", n.IPv4);
    no.str("ipv6", n.IPv6);
  });
  o.i64("writableLayerBytes", c.WritableLayerBytes);
  o.i64("rootFilesystemBytes", c.RootFilesystemBytes);
  // Presence depends on the optional, not on the counters: a filled record with both at zero must
  // appear as an empty object.
  o.object("blockIo", c.BlockIO, [](const Json& v, const agents::docker::ContainerBlockIO& b) {
    Obj bo(v);
    bo.u64("readBytes", b.ReadBytes);
    bo.u64("writeBytes", b.WriteBytes);
  });
  o.list("mounts", c.Mounts, [](const Json& v, const agents::docker::ContainerMount& m) {
    Obj mo(v);
    mo.str("type", m.Type);
    mo.str("source", m.Source);
    mo.str("destination", m.Destination);
    mo.str("mode", m.Mode);
    mo.boolean("rw", m.RW, kAlways);
    mo.str("propagation", m.Propagation);
    mo.str("name", m.Name);
    mo.str("driver", m.Driver);
  });
  o.object("podman", c.Podman, [](const Json& v, const agents::docker::PodmanContainer& p) {
    Obj po(v);
    po.str("podName", p.PodName);
    po.str("podId", p.PodID);
    po.boolean("infra", p.Infra);
    po.str("composeProject", p.ComposeProject);
    po.str("composeService", p.ComposeService);
    po.str("composeWorkdir", p.ComposeWorkdir);
    po.str("composeConfigHash", p.ComposeConfig);
    po.str("autoUpdatePolicy", p.AutoUpdatePolicy);
    po.str("autoUpdateRestart", p.AutoUpdateRestart);
    po.str("userNamespace", p.UserNS);
  });
}

void checkService(const Json& j, const agents::docker::Service& s) {
  Obj o(j);
  o.str("id", s.ID, kAlways);
  o.str("name", s.Name, kAlways);
  o.str("stack", s.Stack);
  o.str("image", s.Image);
  o.str("mode", s.Mode);
  o.i64("desiredTasks", s.DesiredTasks);
  o.i64("runningTasks", s.RunningTasks);
  o.i64("completedTasks", s.CompletedTasks);
  o.labels("labels", s.Labels);
  o.list("endpointPorts", s.EndpointPorts, [](const Json& v, const agents::docker::ServicePort& p) {
    Obj po(v);
    po.str("name", p.Name);
    po.str("protocol", p.Protocol);
    // Ports are 32-bit in the record and widen to 64 bits without loss, so the unsigned check
    // serves them too.
    po.u64("targetPort", p.TargetPort);
    po.u64("publishedPort", p.PublishedPort);
    po.str("publishMode", p.PublishMode);
  });
  o.object("updateStatus", s.UpdateStatus,
           [](const Json& v, const agents::docker::ServiceUpdate& u) {
             Obj uo(v);
             uo.str("state", u.State);
             uo.str("message", u.Message);
             uo.time("completedAt", u.CompletedAt);
           });
  o.time("createdAt", s.CreatedAt);
  o.time("updatedAt", s.UpdatedAt);
}

void checkTask(const Json& j, const agents::docker::Task& t) {
  Obj o(j);
  o.str("id", t.ID, kAlways);
  o.str("serviceId", t.ServiceID);
  o.str("serviceName", t.ServiceName);
  o.i64("slot", t.Slot);
  o.str("nodeId", t.NodeID);
  o.str("nodeName", t.NodeName);
  o.str("desiredState", t.DesiredState);
  o.str("currentState", t.CurrentState);
  o.str("error", t.Error);
  o.str("message", t.Message);
  o.str("containerId", t.ContainerID);
  o.str("containerName", t.ContainerName);
  o.time("createdAt", t.CreatedAt);  // always written, the zero point too
  o.time("updatedAt", t.UpdatedAt);
  o.time("startedAt", t.StartedAt);
  o.time("completedAt", t.CompletedAt);
}

void checkReport(const Json& j, const Report& r) {
  Obj o(j);
  const Json* agent = o.take("agent", true);
  {
    // The inner scope ends the agent's reader here, so leftover agent members are reported before
    // the host is looked at.
    Obj a(*agent);
    a.str("id", r.Agent.ID, kAlways);
    a.str("version", r.Agent.Version, kAlways);
    a.i64("intervalSeconds", r.Agent.IntervalSeconds, kAlways);
  }
  // take() aborts when a required member is missing, so the pointer can be dereferenced without a
  // test of its own.
  checkHost(*o.take("host", true), r.Host);
  const Json* containers = o.take("containers", true);
  if (r.Containers) {
    MOVRA_FUZZ_CHECK(containers->is_array() && containers->size() == r.Containers->size());
    for (size_t i = 0; i < r.Containers->size(); ++i) {
      checkContainer((*containers)[i], (*r.Containers)[i]);
    }
  } else {
    MOVRA_FUZZ_CHECK(containers->is_null());
  }
  o.list("services", r.Services, checkService);
  o.list("tasks", r.Tasks, checkTask);
  o.time("timestamp", r.Timestamp);
}

}  // namespace
}  // namespace movra::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace movra::fuzz;
  FuzzedDataProvider provider(data, size);
  Gen gen(provider);
  // The report must be built before the two flags are read below, since drawing its values is what
  // sets them.
  Report report = gen.report();

  movra::Result<std::string> text = movra::agents::docker::EncodeReport(report);
  if (gen.expectFloatError || gen.expectTimeError) {
    MOVRA_FUZZ_CHECK(!text.ok());
    MOVRA_FUZZ_CHECK(!text.error().text().empty());
    // With both a bad float and a bad time in the report, either may be the one named, so the
    // exact prefix is demanded only when the float is the sole cause.
    if (!gen.expectTimeError) {
      MOVRA_FUZZ_CHECK(text.error().text().find("json: unsupported value: ") == 0);
    }
    return 0;
  }
  MOVRA_FUZZ_CHECK(text.ok());
  // With exceptions off, malformed text gives a discarded value, so the failure is reported by the
  // check below and not by an uncaught exception.
  Json j = Json::parse(*text, nullptr, /*allow_exceptions=*/false);
  MOVRA_FUZZ_CHECK(!j.is_discarded());
  checkReport(j, report);
  return 0;
}
