#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>
#include <optional>

#include "base/strings.h"
#include "hostmetrics/procfs_internal.h"

namespace movra::hostmetrics {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Splits a line on runs of spaces and tabs.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isBlank(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !isBlank(line[i])) ++i;
    // Trailing blanks leave start at the end of the line, and this test keeps them from adding an
    // empty field.
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// Where the first space or tab of s is, or s.size(). Eight bytes at a time: mount points and
// the counters of /proc/stat make up most of what is scanned.
size_t findBlank(std::string_view s) {
  size_t i = 0;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  auto zeroBytes = [](uint64_t x) { return (x - kOnes) & ~x & kHigh; };
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, sizeof w);
    // The lowest marked byte is exact (a borrow only marks bytes above a zero byte).
    uint64_t hit = zeroBytes(w ^ (kOnes * ' ')) | zeroBytes(w ^ (kOnes * '\t'));
    if (hit != 0) return i + static_cast<size_t>(__builtin_ctzll(hit)) / 8;
  }
#endif
  while (i < s.size() && !isBlank(s[i])) ++i;
  return i;
}

// The next field of a line split as fields() does, taken off its front; empty at the end.
std::string_view nextField(std::string_view& line) {
  size_t i = 0;
  while (i < line.size() && isBlank(line[i])) ++i;
  line.remove_prefix(i);
  size_t end = findBlank(line);
  std::string_view f = line.substr(0, end);
  line.remove_prefix(end);
  return f;
}

// Calls fn for each line (without its newline).
template <class Fn>
void forEachLine(std::string_view text, Fn fn) {
  // A final newline yields no extra empty line, but blank lines inside the text do reach fn:
  // "a\n\nb" gives three calls.
  while (!text.empty()) {
    size_t nl = text.find('\n');
    fn(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

// Decimal digits only, as from_chars reads them, without its generality: the many short
// counters of /proc/stat go through here.
bool parseU64(std::string_view s, uint64_t& out) {
  if (s.empty()) return false;
  uint64_t v = 0;
  for (char c : s) {
    auto d = static_cast<unsigned>(static_cast<unsigned char>(c) - '0');
    if (d > 9 || __builtin_mul_overflow(v, 10, &v) || __builtin_add_overflow(v, d, &v)) {
      return false;
    }
  }
  out = v;
  return true;
}

bool parseDouble(std::string_view s, double& out) {
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // from_chars accepts "nan" and "inf" as numbers, so finiteness needs its own test.
  return ec == std::errc() && end == s.data() + s.size() && std::isfinite(out);
}

Error badLine(std::string_view file, std::string_view line) {
  return Error::New("parse " + std::string(file) + ": malformed line " + quote(line));
}

// Unsigned subtraction would wrap to a huge value if a counter went backwards, so that case gives
// 0.
uint64_t delta(uint64_t before, uint64_t after) { return after > before ? after - before : 0; }

}  // namespace

Result<ProcStat> parseProcStat(std::string_view text, bool perCPUTimes) {
  ProcStat st;
  bool haveTotal = false;
  Error err;
  forEachLine(text, [&](std::string_view line) {
    if (!err.ok() || line.substr(0, 3) != "cpu") return;
    std::string_view rest = line;
    const std::string_view name = nextField(rest);
    const bool total = name == "cpu";
    if (!total) {
      ++st.CPUs;
      if (!perCPUTimes) return;
    }
    // user nice system idle [iowait irq softirq steal ...]: older kernels stop earlier.
    uint64_t v[8] = {};
    size_t n = 0;
    // Fields split and read in one pass: this file is read for every cycle of both modules.
    const char* at = rest.data();
    const char* const end = at + rest.size();
    while (n < 8) {
      while (at < end && isBlank(*at)) ++at;
      if (at == end) break;
      const char* const start = at;
      uint64_t x = 0;
      for (; at < end; ++at) {
        auto d = static_cast<unsigned>(static_cast<unsigned char>(*at) - '0');
        if (d > 9) break;
        x = x * 10 + d;
      }
      // A field is digits only; up to 19 cannot overflow, longer ones take the checked way.
      const std::string_view f(start, static_cast<size_t>(at - start));
      if (f.empty() || (at < end && !isBlank(*at)) || (f.size() > 19 && !parseU64(f, x))) {
        err = badLine("/proc/stat", line);
        return;
      }
      v[n++] = x;
    }
    if (n < 4) {
      err = badLine("/proc/stat", line);
      return;
    }
    CPUTimes t{v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]};
    if (total) {
      st.Total = t;
      haveTotal = true;
    } else {
      st.PerCPU.push_back(t);
    }
  });
  if (!err.ok()) return err;
  if (!haveTotal) return Error::New("parse /proc/stat: no \"cpu\" line");
  return st;
}

double cpuBusyPercent(const CPUTimes& before, const CPUTimes& after) {
  uint64_t busy = delta(before.busy(), after.busy());
  uint64_t total = delta(before.total(), after.total());
  if (total == 0) return 0;
  // Total can grow by less than busy when idle or iowait goes backwards: busy up 100 and idle down
  // 40 gives a total of 60, and the cap holds the result at 100.
  if (busy > total) busy = total;
  return static_cast<double>(busy) / static_cast<double>(total) * 100;
}

Result<MemoryStats> parseMeminfo(std::string_view text) {
  // Only these are read; a key listed twice takes its last well-formed value.
  enum Key { kMemTotal, kMemFree, kMemAvailable, kBuffers, kCached, kSwapTotal, kSwapFree, kKeys };
  static constexpr std::string_view kNames[kKeys] = {
      "MemTotal", "MemFree", "MemAvailable", "Buffers", "Cached", "SwapTotal", "SwapFree"};
  std::optional<uint64_t> values[kKeys];
  forEachLine(text, [&](std::string_view line) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    const std::string_view key = line.substr(0, colon);
    const std::string_view* known = std::find(std::begin(kNames), std::end(kNames), key);
    if (known == std::end(kNames)) return;
    std::string_view rest = line.substr(colon + 1);
    const std::string_view number = nextField(rest);
    uint64_t v = 0;
    if (number.empty() || !parseU64(number, v)) return;
    const std::string_view unit = nextField(rest);
    if (unit == "kB" ? __builtin_mul_overflow(v, 1024, &v) : !unit.empty()) return;
    values[known - std::begin(kNames)] = v;
  });
  auto get = [&](Key k) { return values[k]; };
  auto total = get(kMemTotal);
  if (!total) return Error::New("parse /proc/meminfo: no MemTotal");
  MemoryStats m;
  m.Total = *total;
  m.Free = get(kMemFree).value_or(0);
  if (auto avail = get(kMemAvailable)) {
    m.Available = *avail;
  } else {
    uint64_t reclaimable = m.Free + get(kBuffers).value_or(0) + get(kCached).value_or(0);
    m.Available = reclaimable;
  }
  m.Used = m.Total > m.Available ? m.Total - m.Available : 0;
  m.UsedPercent =
      m.Total == 0 ? 0 : static_cast<double>(m.Used) / static_cast<double>(m.Total) * 100;
  m.SwapTotal = get(kSwapTotal).value_or(0);
  m.SwapFree = get(kSwapFree).value_or(0);
  return m;
}

Result<LoadAverages> parseLoadavg(std::string_view text) {
  auto f = fields(trimSpaceView(text));
  LoadAverages l;
  if (f.size() < 3 || !parseDouble(f[0], l.Load1) || !parseDouble(f[1], l.Load5) ||
      !parseDouble(f[2], l.Load15)) {
    return Error::New("parse /proc/loadavg: malformed " + quote(trimSpaceView(text)));
  }
  return l;
}

Result<std::vector<InterfaceCounters>> parseNetDev(std::string_view text) {
  std::vector<InterfaceCounters> out;
  forEachLine(text, [&](std::string_view line) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;  // the two header lines
    std::string_view name = trimSpaceView(line.substr(0, colon));
    std::string_view rest = line.substr(colon + 1);
    std::string_view f[9];
    for (std::string_view& x : f) x = nextField(rest);
    InterfaceCounters c;
    if (name.empty() || f[8].empty() || !parseU64(f[0], c.BytesRecv) ||
        !parseU64(f[8], c.BytesSent)) {
      return;
    }
    c.Name = std::string(name);
    out.push_back(std::move(c));
  });
  return out;
}

namespace {

// Decodes the field of n bytes at s where it is; the decoded length.
size_t unescapeMountFieldInPlace(char* s, size_t n) {
  auto octal = [](char c) { return c >= '0' && c <= '7'; };
  size_t out = 0;
  for (size_t i = 0; i < n; ++i) {
    // The kernel writes space, tab, newline and backslash as \ooo; \4xx and up is no byte.
    if (s[i] == '\\' && n - i > 3 && s[i + 1] <= '3' && octal(s[i + 1]) && octal(s[i + 2]) &&
        octal(s[i + 3])) {
      s[out++] = static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
      continue;
    }
    s[out++] = s[i];
  }
  return out;
}

}  // namespace

std::string unescapeMountField(std::string_view s) {
  std::string out(s);
  if (s.find('\\') != std::string_view::npos) {
    out.resize(unescapeMountFieldInPlace(out.data(), out.size()));
  }
  return out;
}

namespace {

// The fields of a line split as fields() does, handed to fn (which returns false to stop) from
// a mask of the line's blanks made eight bytes at a time: a mount table is most of what a host
// cycle parses.
template <class Fn>
void forEachField(std::string_view line, Fn fn) {
  const char* const d = line.data();
  const size_t n = line.size();
  size_t start = 0;  // where the field after the last blank begins
  auto blankAt = [&](size_t i) {
    if (i > start && !fn(std::string_view(d + start, i - start))) return false;
    start = i + 1;
    return true;
  };
  size_t i = 0;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
  // The high bit of each byte of x that is zero, exactly (no borrow crosses bytes).
  auto zeroBytes = [](uint64_t x) { return ~(((x & kLow7) + kLow7) | x | kLow7); };
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, d + i, sizeof w);
    for (uint64_t hit = zeroBytes(w ^ (kOnes * ' ')) | zeroBytes(w ^ (kOnes * '\t')); hit != 0;
         hit &= hit - 1) {
      if (!blankAt(i + static_cast<size_t>(__builtin_ctzll(hit)) / 8)) return;
    }
  }
#endif
  for (; i < n; ++i) {
    if (isBlank(d[i]) && !blankAt(i)) return;
  }
  if (n > start) fn(std::string_view(d + start, n - start));
}

}  // namespace

PartitionList parseMountinfo(std::string text) {
  // id parent major:minor root mountpoint options [optional...] - fstype source superoptions
  auto owned = std::make_shared<std::string>(std::move(text));
  const std::string_view all = *owned;
  std::vector<Partition> out;
  size_t lines = 1;
  for (size_t i = all.find('\n'); i != std::string_view::npos; i = all.find('\n', i + 1)) ++lines;
  out.reserve(lines);
  forEachLine(all, [&](std::string_view line) {
    std::string_view deviceID, root, mountpoint, fstype, source;
    int before = 0;  // fields read before the separator, up to the options
    bool separated = false;
    forEachField(line, [&](std::string_view f) {
      if (before < 6) {
        if (before == 2) deviceID = f;
        if (before == 3) root = f;
        if (before == 4) mountpoint = f;
        ++before;
      } else if (!separated) {
        separated = f == "-";
      } else if (fstype.empty()) {
        fstype = f;
      } else {
        source = f;
        return false;  // the super options are not read
      }
      return true;
    });
    if (before < 6 || fstype.empty()) return;
    // Only a line holding the kernel's escape (a backslash) needs its fields decoded: in place,
    // since decoding never lengthens a field, and the fields do not overlap.
    if (line.find('\\') != std::string_view::npos) {
      auto decode = [&owned](std::string_view f) {
        if (f.empty()) return f;  // a missing source views nothing
        char* at = owned->data() + (f.data() - owned->data());
        return std::string_view(at, unescapeMountFieldInPlace(at, f.size()));
      };
      source = decode(source);
      mountpoint = decode(mountpoint);
      fstype = decode(fstype);
      root = decode(root);
    }
    out.push_back(Partition{source, mountpoint, fstype, deviceID, root});
  });
  return PartitionList(std::move(owned), std::move(out));
}

namespace {

// One os-release value: "..." (backslash escapes \" \\ \$ \`), '...', or bare text.
std::string osReleaseValue(std::string_view v) {
  v = trimSpaceView(v);
  if (v.empty()) return {};
  std::string out;
  if (v.front() == '"') {
    for (size_t i = 1; i < v.size(); ++i) {
      char c = v[i];
      // Text after the closing quote is ignored; without a closing quote the value runs to the end
      // of the line.
      if (c == '"') break;
      if (c == '\\' && i + 1 < v.size()) {
        char n = v[i + 1];
        if (n == '"' || n == '\\' || n == '$' || n == '`') {
          out.push_back(n);
          ++i;
          continue;
        }
      }
      // A backslash before any other character is kept as it stands, so "\n" remains two
      // characters.
      out.push_back(c);
    }
    return out;
  }
  if (v.front() == '\'') {
    size_t end = v.find('\'', 1);
    // The content starts at index 1, so its length is end - 1: in '22.04' the closing quote is at
    // 6 and five characters are taken. An unclosed quote takes the rest.
    return std::string(v.substr(1, end == std::string_view::npos ? end : end - 1));
  }
  return std::string(v);
}

}  // namespace

std::map<std::string, std::string> parseOsRelease(std::string_view text) {
  std::map<std::string, std::string> out;
  forEachLine(text, [&](std::string_view line) {
    line = trimSpaceView(line);
    if (line.empty() || line.front() == '#') return;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0) return;
    // A key that appears twice keeps its last value.
    out[std::string(trimSpaceView(line.substr(0, eq)))] = osReleaseValue(line.substr(eq + 1));
  });
  return out;
}

Platform platformFromOsRelease(const std::map<std::string, std::string>& osRelease) {
  auto get = [&](const char* k) -> std::string {
    auto it = osRelease.find(k);
    return it == osRelease.end() ? std::string() : it->second;
  };
  Platform p;
  p.Name = get("ID");
  p.Version = get("VERSION_ID");
  // The string needs a name of its own because fields returns views into it; splitting a temporary
  // would leave them dangling.
  const std::string idLike = get("ID_LIKE");
  auto like = fields(idLike);
  p.Family = like.empty() ? p.Name : std::string(like.front());
  return p;
}

Result<uint64_t> parseUptime(std::string_view text) {
  const std::string_view line = trimSpaceView(text.substr(0, text.find('\n')));
  auto f = fields(line);
  double secs = 0;
  // Only a figure that fits the result converts: NaN, infinities and huge values do not.
  if (f.empty() || !parseDouble(f[0], secs) || !(secs >= 0 && secs < 0x1p64)) {
    return Error::New("parse /proc/uptime: malformed " + quote(line));
  }
  return static_cast<uint64_t>(secs);
}

UsageStats usageFromFsStat(const FsStat& st) {
  UsageStats u;
  u.Total = st.Blocks * st.Frsize;
  u.Free = st.Bavail * st.Frsize;
  u.Used = (st.Blocks > st.Bfree ? st.Blocks - st.Bfree : 0) * st.Frsize;
  uint64_t denom = u.Used + u.Free;
  u.UsedPercent = denom == 0 ? 0 : static_cast<double>(u.Used) / static_cast<double>(denom) * 100;
  return u;
}

std::vector<std::string> flagNames(const InterfaceFlags& f) {
  std::vector<std::string> out;
  if (f.Up) out.emplace_back("up");
  if (f.Broadcast) out.emplace_back("broadcast");
  if (f.Loopback) out.emplace_back("loopback");
  if (f.PointToPoint) out.emplace_back("pointtopoint");
  if (f.Multicast) out.emplace_back("multicast");
  return out;
}

std::string formatMAC(std::string_view bytes) {
  // It starts true and stays so for an empty input, so both cases return the empty string.
  bool allZero = true;
  for (char b : bytes) allZero = allZero && b == 0;
  if (allZero) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Without the cast, a byte such as 0xAC could be negative as a char and b >> 4 would index
    // outside kHex. As unsigned it gives 10 and 12, "ac".
    auto b = static_cast<unsigned char>(bytes[i]);
    if (i > 0) out.push_back(':');
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

int prefixLength(std::string_view mask) {
  int n = 0;
  for (char c : mask) {
    auto b = static_cast<unsigned char>(c);
    for (int bit = 7; bit >= 0; --bit) {
      // Counting stops at the first zero bit, so later one bits are ignored. FF FF F0 00 gives 8 +
      // 8 + 4 = 20.
      if ((b >> bit & 1) == 0) return n;
      ++n;
    }
  }
  return n;
}

}  // namespace movra::hostmetrics
