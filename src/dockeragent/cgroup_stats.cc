/*
 * Turns the text of /proc and cgroup files, read by the caller, into the Stats document that a
 * container engine would give. One group of functions finds the container: parseProcCgroup splits
 * a process's cgroup lines, hostCgroupPath resolves paths seen through a cgroup namespace, and
 * locateContainerCgroup picks the folders to read. The other group parses the files found there,
 * and statsFromCgroupFiles joins their figures with the host's CPU time and memory, along separate
 * branches for cgroup v1 and v2. A required file that is absent or malformed gives an error
 * instead of a partly filled document. Host figures carry their own errors, so they can be worked
 * out once and used for several containers.
 */
#include "dockeragent/cgroup_stats.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <functional>
#include <iterator>
#include <limits>
#include <span>
#include <utility>

#include "base/strings.h"
#include "hostmetrics/procfs.h"

namespace movra::dockeragent {

namespace {

// The same six bytes that isBlank tests. The two must agree, or fields() and the parsers that
// split in place would cut a line differently.
constexpr std::string_view kBlank = " \t\r\v\f\n";

// The lines of a file, without their line ends; blank lines left out.
std::vector<std::string_view> lines(std::string_view text) {
  // The views point into `text`, which has to outlive them. A last line without a line end is
  // still taken, as substr then runs to the end.
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    line = trimSpaceView(line);
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

bool isBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }  // one of kBlank
// A byte from 0x80 up may belong to a multi-byte space, so such a line goes to trimSpaceView,
// which decides.
bool needsTrim(char c) { return isBlank(c) || static_cast<unsigned char>(c) >= 0x80; }

// fn(line) for the lines of lines(), without a list of them; stops at the first error.
template <class Fn>
Error eachLine(std::string_view text, Fn&& fn) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    // A line that starts and ends in a printable ASCII byte has nothing to trim.
    if (!line.empty() && (needsTrim(line.front()) || needsTrim(line.back()))) {
      line = trimSpaceView(line);
    }
    if (line.empty()) continue;
    if (Error e = fn(line); !e.ok()) return e;
  }
  return Error();
}

// White-space separated fields of one line.
std::vector<std::string_view> fields(std::string_view line) {
  // A run of blanks counts as one separator, so no field is empty: " a  b" gives "a" and "b".
  std::vector<std::string_view> out;
  size_t i = 0;
  while (true) {
    i = line.find_first_not_of(kBlank, i);
    if (i == std::string_view::npos) break;
    size_t end = line.find_first_of(kBlank, i);
    if (end == std::string_view::npos) end = line.size();
    out.push_back(line.substr(i, end - i));
    i = end;
  }
  return out;
}

// The whole text must be decimal digits. "12x" fails because from_chars stops before the end, "-1"
// and "+1" because it takes no sign here, and 2^64 because it is out of range.
std::optional<uint64_t> toUint(std::string_view s) {
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

Error badNumber(std::string_view what, std::string_view value) {
  return Error::New(fmt::format("{}: invalid number {}", what, quote(clipText(value))));
}

// "major:minor" of a block device.
std::optional<std::pair<uint64_t, uint64_t>> parseDevice(std::string_view s) {
  // "8:0" gives 8 and 0. "8:" and ":0" fail on the empty half, and "8:0:1" fails because the
  // second half still holds a colon.
  size_t colon = s.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::optional<uint64_t> major = toUint(s.substr(0, colon));
  std::optional<uint64_t> minor = toUint(s.substr(colon + 1));
  if (!major || !minor) return std::nullopt;
  return std::make_pair(*major, *minor);
}

bool contains(const std::vector<std::string>& v, std::string_view s) {
  for (const std::string& x : v) {
    if (x == s) return true;
  }
  return false;
}

// The folder of one v1 hierarchy: its mount is named by its controllers ("cpu,cpuacct").
std::string v1Folder(const cgroupEntry& e, const std::string& path) {
  // The path brings its own leading slash, so {"cpu", "cpuacct"} and "/docker/x" give
  // "cpu,cpuacct/docker/x", a path relative to the folder that holds the mounts.
  return join(e.controllers, ",") + path;
}

// Accepts full IDs alone. A shortened one could fit the folders of several containers.
bool isLowerHex64(std::string_view id) {
  if (id.size() != 64) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The path up to its deepest folder that names the container (an engine may put the process
// in a leaf below the container's own folder); none when no folder names it.
std::optional<std::string> containerFolder(std::string_view path, std::string_view id) {
  // Overwritten at each match, so the deepest matching folder wins: "/docker/<id>/init" gives
  // "/docker/<id>". The empty piece before the first slash matches nothing.
  size_t end = std::string_view::npos;
  size_t start = 0;
  while (start < path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    if (namesContainer(path.substr(start, slash - start), id)) end = slash;
    start = slash + 1;
  }
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(path.substr(0, end));
}

Error notTheContainer(const cgroupEntry& e) {
  return Error::New(fmt::format("cgroup {} does not name the container", quote(e.path)));
}

// A file the figures need.
Result<std::string_view> need(const std::optional<std::string>& file, std::string_view name) {
  // The view points into the caller's optional, so the file must stay unchanged while the result
  // is in use.
  if (!file) return Error::New(fmt::format("{} not readable", name));
  return std::string_view(*file);
}

// Puts the file's name in front of a parser's error, which by itself says no more than "counter"
// or "limit".
template <class T>
Result<T> within(std::string_view name, Result<T> r) {
  if (!r.ok()) return Error::wrap(std::string(name), r.error());
  return r;
}

// The memory.stat entries the engine passes on (it copies known members, not the whole file):
// on cgroup v1 as Docker sends them here, on cgroup v2 as its API reference lists them. Sorted,
// in the order of the document's map, which is filled from its end.
constexpr std::string_view kV1MemoryStatKeys[] = {
    "active_anon",
    "active_file",
    "cache",
    "dirty",
    "hierarchical_memory_limit",
    "hierarchical_memsw_limit",
    "inactive_anon",
    "inactive_file",
    "mapped_file",
    "pgfault",
    "pgmajfault",
    "pgpgin",
    "pgpgout",
    "rss",
    "rss_huge",
    "total_active_anon",
    "total_active_file",
    "total_cache",
    "total_dirty",
    "total_inactive_anon",
    "total_inactive_file",
    "total_mapped_file",
    "total_pgfault",
    "total_pgmajfault",
    "total_pgpgin",
    "total_pgpgout",
    "total_rss",
    "total_rss_huge",
    "total_unevictable",
    "total_writeback",
    "unevictable",
    "writeback",
};
constexpr std::string_view kV2MemoryStatKeys[] = {
    "active_anon",
    "active_file",
    "anon",
    "anon_thp",
    "file",
    "file_dirty",
    "file_mapped",
    "file_writeback",
    "inactive_anon",
    "inactive_file",
    "kernel_stack",
    "pgactivate",
    "pgdeactivate",
    "pgfault",
    "pglazyfree",
    "pglazyfreed",
    "pgmajfault",
    "pgrefill",
    "pgscan",
    "pgsteal",
    "shmem",
    "slab",
    "slab_reclaimable",
    "slab_unreclaimable",
    "sock",
    "thp_collapse_alloc",
    "thp_fault_alloc",
    "unevictable",
    "workingset_activate",
    "workingset_nodereclaim",
    "workingset_refault",
};
// statsFromCgroupFiles appends entries in table order, so a name added out of place would put the
// document's map out of order. This stops the build instead.
static_assert(std::is_sorted(std::begin(kV1MemoryStatKeys), std::end(kV1MemoryStatKeys)));
static_assert(std::is_sorted(std::begin(kV2MemoryStatKeys), std::end(kV2MemoryStatKeys)));
constexpr size_t kMaxMemoryStatKeys = 64;  // a bit each in a word
// `seen` in statsFromCgroupFiles is one 64-bit word. A longer table would shift past its width,
// which is undefined, and write beyond `values`.
static_assert(std::size(kV1MemoryStatKeys) <= kMaxMemoryStatKeys &&
              std::size(kV2MemoryStatKeys) <= kMaxMemoryStatKeys);

// The place of a name in one of those tables: an open-addressing table of their places, so that
// each of memory.stat's few dozen lines costs about one comparison.
class keyIndex {
 public:
  // Keeps a view of the keys, so the table must outlive the index; the ones used here are static.
  explicit keyIndex(std::span<const std::string_view> keys) : keys_(keys) {
    for (size_t i = 0; i < keys.size(); ++i) {
      size_t slot = hash(keys[i]);
      while (slots_[slot] != 0) slot = (slot + 1) % kSlots;
      // Stores the place plus one, because 0 marks a free slot. With at most 64 keys it fits in a
      // byte.
      slots_[slot] = static_cast<uint8_t>(i + 1);
    }
  }
  std::span<const std::string_view> keys() const { return keys_; }
  std::optional<size_t> find(std::string_view key) const {
    // hash() reads the first, middle and last byte, which an empty key does not have.
    if (key.empty()) return std::nullopt;
    // Probes on from the hashed slot until the key or a free slot turns up. The loop ends for
    // unknown keys too, because at least three quarters of the slots are free.
    for (size_t slot = hash(key); slots_[slot] != 0; slot = (slot + 1) % kSlots) {
      const size_t i = slots_[slot] - 1u;
      if (keys_[i] == key) return i;
    }
    return std::nullopt;
  }

 private:
  static constexpr size_t kSlots = 4 * kMaxMemoryStatKeys;  // at most a quarter full
  // Looks at the length and three bytes, not the whole key. For "rss" that is 3*131 + 114*31 +
  // 115*7 + 115 = 4847, slot 239. Keys that collide cost further comparisons but cannot be
  // confused, as find() compares them in full.
  static size_t hash(std::string_view key) {
    const auto at = [&](size_t i) { return static_cast<unsigned char>(key[i]); };
    return (key.size() * 131 + at(0) * 31 + at(key.size() / 2) * 7 + at(key.size() - 1)) % kSlots;
  }

  std::span<const std::string_view> keys_;
  std::array<uint8_t, kSlots> slots_{};
};

// Each index is built once, on first use, and just read afterwards, so threads can share it and
// the reference stays valid.
const keyIndex& engineMemoryStatKeys(bool v2) {
  static const keyIndex v1Keys(kV1MemoryStatKeys);
  static const keyIndex v2Keys(kV2MemoryStatKeys);
  return v2 ? v2Keys : v1Keys;
}

}  // namespace

// Case and surrounding blanks are ignored, and an empty setting means auto. The error quotes the
// value as it was given.
Result<statsSource> parseStatsSource(std::string_view value) {
  std::string v = toLower(trimSpace(value));
  if (v.empty() || v == "auto") return statsSource::kAuto;
  if (v == "cgroup") return statsSource::kCgroup;
  if (v == "engine") return statsSource::kEngine;
  return Error::New(
      fmt::format("unsupported stats source {}: must be auto, cgroup, or engine", quote(value)));
}

bool isLocalEngine(std::string_view daemonHost) { return daemonHost.rfind("unix://", 0) == 0; }

// Takes the bare ID, "docker-<id>.scope", "libpod-<id>.scope" and the like. The ID must follow the
// prefix directly, so "libpod-conmon-<id>.scope", a folder beside the container's, does not match.
bool namesContainer(std::string_view folder, std::string_view id) {
  if (!isLowerHex64(id)) return false;
  if (folder == id) return true;
  for (std::string_view prefix : {"docker-", "libpod-", "crio-", "cri-containerd-"}) {
    if (folder.size() < prefix.size() + id.size() || folder.substr(0, prefix.size()) != prefix ||
        folder.substr(prefix.size(), id.size()) != id) {
      continue;
    }
    std::string_view rest = folder.substr(prefix.size() + id.size());
    // cgroupfs drivers name the folder without systemd's unit suffix.
    if (rest == ".scope" || (rest.empty() && (prefix == "libpod-" || prefix == "crio-"))) {
      return true;
    }
  }
  return false;
}

// Places `path`, as seen from a namespace rooted at `nsRoot`, in the host's hierarchy. With root
// "/system.slice/agent.service", the path "/../docker-x.scope" becomes
// "/system.slice/docker-x.scope".
Result<std::string> hostCgroupPath(std::string_view nsRoot, std::string_view path) {
  if (path.empty() || path.front() != '/') {
    return Error::New(fmt::format("cgroup path {} is not absolute", quote(clipText(path))));
  }
  std::vector<std::string_view> parts;
  // Both texts feed the same stack of folders, so a leading ".." in the path removes the last
  // folder of the namespace root.
  for (std::string_view p : {nsRoot, path}) {
    while (!p.empty()) {
      size_t slash = p.find('/');
      std::string_view part = p.substr(0, slash);
      p.remove_prefix(slash == std::string_view::npos ? p.size() : slash + 1);
      if (part.empty() || part == ".") continue;
      if (part != "..") {
        parts.push_back(part);
      } else if (!parts.empty()) {
        parts.pop_back();
      } else {
        // More ".." than known folders: the real place lies above what can be seen. Stopping at
        // "/" instead would point to some other cgroup.
        return Error::wrap(fmt::format("cgroup path {}", quote(clipText(path))),
                           errCgroupNamespaceHidden());
      }
    }
  }
  std::string out;
  for (std::string_view part : parts) {
    out += '/';
    out += part;
  }
  // Nothing left on the stack means the root itself, which must not come back as an empty path.
  return out.empty() ? std::string("/") : out;
}

const Error& errCgroupNamespaceHidden() {
  // One object for the whole process, so the returned reference does not dangle.
  static const Error e = Error::New(
      "outside the agent's cgroup namespace, and the host's cgroup hierarchy is not in view");
  return e;
}

// True for Podman with a major version below 5: "4.3.1" reads as 4, since from_chars stops at the
// dot. A version that does not start with a number, after an optional "v", gives false, and so
// does any other runtime.
bool podmanReportsAnonMemory(std::string_view runtime, std::string_view serverVersion) {
  if (runtime != "podman") return false;
  std::string_view v = trimSpaceView(serverVersion);
  if (!v.empty() && (v.front() == 'v' || v.front() == 'V')) v.remove_prefix(1);
  uint64_t major = 0;
  auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), major);
  if (ec != std::errc() || ptr == v.data()) return false;
  return major < 5;
}

// Reduces the memory part to anonymous memory as usage, with no detail entries. A reader that
// takes file cache off usage would otherwise take it off a figure that holds none. Without an
// "anon" entry, which the v1 key table lacks, the document stays as it is.
void asAnonMemoryDocument(Stats& s) {
  auto anon = s.memory_stats.stats.find("anon");
  if (anon == s.memory_stats.stats.end()) return;
  // Must come before clear(), which invalidates the iterator.
  s.memory_stats.usage = anon->second;
  s.memory_stats.stats.clear();
}

// Cuts a line at its first two colons, so a path may contain more of them.
// "4:cpu,cpuacct:/docker/x" gives hierarchy "4", two controllers and the path; "0::/x" gives no
// controllers. One malformed line fails the whole text, and so does a text without lines.
Result<std::vector<cgroupEntry>> parseProcCgroup(std::string_view text) {
  std::vector<cgroupEntry> out;
  for (std::string_view line : lines(text)) {
    size_t first = line.find(':');
    size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) {
      return Error::New(
          fmt::format("cgroup line {}: want id:controllers:path", quote(clipText(line))));
    }
    cgroupEntry e;
    e.hierarchy = std::string(line.substr(0, first));
    std::string_view controllers = line.substr(first + 1, second - first - 1);
    // An empty field must leave the list empty, since locateContainerCgroup knows the v2 line by
    // that.
    if (!controllers.empty()) e.controllers = split(controllers, ",");
    e.path = std::string(line.substr(second + 1));
    out.push_back(std::move(e));
  }
  if (out.empty()) return Error::New("no cgroup lines");
  return out;
}

// Decides between cgroup v1 and v2 and gives the folders to read. A path in which no folder
// carries the ID is an error, so figures of a parent or of another container are not passed off as
// this one's.
Result<cgroupLocation> locateContainerCgroup(const std::vector<cgroupEntry>& entries,
                                             std::string_view id) {
  if (!isLowerHex64(id)) {
    return Error::New(fmt::format("container ID {} is not 64 hex digits", quote(clipText(id, 80))));
  }
  // These point into `entries`; if a controller is listed twice, the later line counts.
  const cgroupEntry* cpu = nullptr;
  const cgroupEntry* memory = nullptr;
  const cgroupEntry* blkio = nullptr;
  const cgroupEntry* unified = nullptr;
  for (const cgroupEntry& e : entries) {
    if (e.hierarchy == "0" && e.controllers.empty()) unified = &e;
    if (contains(e.controllers, "cpuacct")) cpu = &e;
    if (contains(e.controllers, "memory")) memory = &e;
    if (contains(e.controllers, "blkio")) blkio = &e;
  }
  cgroupLocation loc;
  // Tested before the unified line, because a hybrid host lists a "0::" line beside the v1
  // hierarchies while the controllers are still on v1.
  if (cpu != nullptr && memory != nullptr) {
    std::optional<std::string> cpuPath = containerFolder(cpu->path, id);
    if (!cpuPath) return notTheContainer(*cpu);
    std::optional<std::string> memoryPath = containerFolder(memory->path, id);
    if (!memoryPath) return notTheContainer(*memory);
    loc.cpu = v1Folder(*cpu, *cpuPath);
    loc.memory = v1Folder(*memory, *memoryPath);
    // A missing blkio hierarchy is accepted and leaves its folder empty, but one that is listed
    // has to name the container like the others.
    if (blkio != nullptr) {
      std::optional<std::string> blkioPath = containerFolder(blkio->path, id);
      if (!blkioPath) return notTheContainer(*blkio);
      loc.blkio = v1Folder(*blkio, *blkioPath);
    }
    return loc;
  }
  // No falling back to the unified line here: a controller belongs to one hierarchy at a time, so
  // the one found on v1 would have no figures on v2.
  if (cpu != nullptr || memory != nullptr) {
    return Error::New("cgroup v1 without both the cpuacct and the memory controller");
  }
  if (unified == nullptr) return Error::New("no cgroup v1 cpuacct or cgroup v2 line");
  std::optional<std::string> path = containerFolder(unified->path, id);
  if (!path) return notTheContainer(*unified);
  loc.v2 = true;
  // Cgroup v2 has a single tree, so the three folders are the same and carry no controller prefix.
  loc.cpu = loc.memory = loc.blkio = *path;
  // The process's own folder first, then each parent up to the container's.
  for (std::string leaf = unified->path; leaf.size() > path->size(); leaf.erase(leaf.rfind('/'))) {
    // For a process in "/docker/<id>/a/b" this adds that folder and then "/docker/<id>/a". The
    // container's path is a prefix of the leaf, so cutting at the last slash arrives exactly at
    // its length.
    loc.limitFolders.push_back(leaf);
  }
  // The loop stops before the container's own folder, so it is added here. It is the sole entry
  // when the process sits directly in it.
  loc.limitFolders.push_back(*path);
  return loc;
}

// For files that hold one plain number. "max" is an error here; files that may say so go through
// parseCgroupLimit.
Result<uint64_t> parseCgroupUint(std::string_view text) {
  std::string_view v = trimSpaceView(text);
  std::optional<uint64_t> n = toUint(v);
  if (!n) return badNumber("counter", v);
  return *n;
}

// The two layers differ in meaning: a failed Result is unreadable text, while an empty optional
// inside a good one means that no limit is set.
Result<std::optional<uint64_t>> parseCgroupLimit(std::string_view text) {
  std::string_view v = trimSpaceView(text);
  if (v == "max") return std::optional<uint64_t>();
  std::optional<uint64_t> n = toUint(v);
  if (!n) return badNumber("limit", v);
  return std::optional<uint64_t>(*n);
}

Result<std::vector<uint64_t>> parseCgroupUintList(std::string_view text) {
  // The fields of fields(), split in place: a list per CPU, read for every container.
  std::vector<uint64_t> out;
  // A guess that saves regrowth, not a bound: "1 2 3 " has three spaces and reserves four places
  // for three numbers.
  out.reserve(static_cast<size_t>(std::count(text.begin(), text.end(), ' ')) + 1);
  const size_t size = text.size();
  for (size_t i = 0;;) {
    while (i < size && isBlank(text[i])) ++i;
    // The one normal way out, reached after trailing blanks as well. Text with no numbers
    // therefore gives an empty list and no error.
    if (i == size) break;
    const size_t start = i;
    while (i < size && !isBlank(text[i])) ++i;
    const std::string_view f = text.substr(start, i - start);
    std::optional<uint64_t> n = toUint(f);
    if (!n) return badNumber("counter list", f);
    out.push_back(*n);
  }
  return out;
}

namespace {

// eachCgroupKeyed without a function object per line.
template <class Fn>
Error forEachKeyed(std::string_view text, Fn&& fn) {
  // `fn` runs line by line, before the later lines have been checked. When an error comes back it
  // may already have been called, so the caller has to drop what it gathered.
  return eachLine(text, [&](std::string_view line) {
    // Exactly two fields, split as fields() splits them, without a list per line. The line is
    // trimmed: it starts with the key.
    const size_t size = line.size();
    size_t keyEnd = 0;
    while (keyEnd < size && !isBlank(line[keyEnd])) ++keyEnd;
    size_t valueStart = keyEnd;
    while (valueStart < size && isBlank(line[valueStart])) ++valueStart;
    size_t valueEnd = valueStart;
    while (valueEnd < size && !isBlank(line[valueEnd])) ++valueEnd;
    size_t rest = valueEnd;
    while (rest < size && isBlank(line[rest])) ++rest;
    // The first test catches a key without a value, the second a third field: "cache" and "cache
    // 12 kB" are both refused.
    if (valueStart == size || rest != size) {
      return Error::New(fmt::format("line {}: want key and value", quote(clipText(line))));
    }
    std::string_view key = line.substr(0, keyEnd);
    std::string_view value = line.substr(valueStart, valueEnd - valueStart);
    std::optional<uint64_t> n = toUint(value);
    if (!n) return badNumber(key, value);
    fn(key, *n);
    return Error();
  });
}

}  // namespace

Error eachCgroupKeyed(std::string_view text,
                      const std::function<void(std::string_view, uint64_t)>& fn) {
  return forEachKeyed(text, fn);
}

// A key that occurs twice keeps its last value. On an error the entries read so far are dropped.
Result<std::map<std::string, uint64_t>> parseCgroupFlatKeyed(std::string_view text) {
  std::map<std::string, uint64_t> out;
  Error e =
      eachCgroupKeyed(text, [&](std::string_view key, uint64_t n) { out[std::string(key)] = n; });
  if (!e.ok()) return e;
  return out;
}

Result<std::vector<BlkioStatEntry>> parseBlkioServiceBytes(std::string_view text) {
  std::vector<BlkioStatEntry> out;
  for (std::string_view line : lines(text)) {
    std::vector<std::string_view> f = fields(line);
    // The closing "Total 8192" line belongs to no device and is skipped. A device's own "8:0 Total
    // 8192" has three fields and is kept with "Total" as its op, so a reader must not add it to
    // the reads and writes.
    if (f.size() == 2 && f[0] == "Total") continue;
    std::optional<std::pair<uint64_t, uint64_t>> dev =
        f.size() == 3 ? parseDevice(f[0]) : std::nullopt;
    // The field count is tested first, so f[2] is not read on a shorter line.
    std::optional<uint64_t> value = f.size() == 3 ? toUint(f[2]) : std::nullopt;
    if (!dev || !value) {
      return Error::New(
          fmt::format("blkio line {}: want major:minor op value", quote(clipText(line))));
    }
    out.push_back({dev->first, dev->second, std::string(f[1]), *value});
  }
  return out;
}

// "8:0 rbytes=4096 wbytes=512 rios=1" gives a "read" entry of 4096 and a "write" entry of 512 for
// device 8:0. Other keys are passed over without checking their values.
Result<std::vector<BlkioStatEntry>> parseIoStat(std::string_view text) {
  std::vector<BlkioStatEntry> out;
  for (std::string_view line : lines(text)) {
    std::vector<std::string_view> f = fields(line);
    std::optional<std::pair<uint64_t, uint64_t>> dev = f.empty() ? std::nullopt : parseDevice(f[0]);
    if (!dev) {
      return Error::New(
          fmt::format("io.stat line {}: want major:minor key=value...", quote(clipText(line))));
    }
    std::optional<uint64_t> rbytes, wbytes;
    for (size_t i = 1; i < f.size(); ++i) {
      size_t eq = f[i].find('=');
      if (eq == std::string_view::npos) continue;  // keys of later kernels may differ in shape
      std::string_view key = f[i].substr(0, eq);
      if (key != "rbytes" && key != "wbytes") continue;
      std::optional<uint64_t> n = toUint(f[i].substr(eq + 1));
      if (!n) return badNumber(key, f[i].substr(eq + 1));
      (key == "rbytes" ? rbytes : wbytes) = n;
    }
    // Two entries per line, read before write. A counter that the line lacks counts as 0, so a
    // device without figures still appears.
    out.push_back({dev->first, dev->second, "read", rbytes.value_or(0)});
    out.push_back({dev->first, dev->second, "write", wbytes.value_or(0)});
  }
  return out;
}

// The result has to be in bytes, as statsFromCgroupFiles compares it with cgroup limits.
Result<uint64_t> parseMemTotal(std::string_view text) {
  Result<hostmetrics::MemoryStats> m = hostmetrics::parseMeminfo(text);
  if (!m.ok()) return Error::New("meminfo: no MemTotal line in kB");
  return m->Total;
}

namespace {

Result<cgroupHostCPU> hostCPUFrom(const std::optional<std::string>& procStatFile,
                                  int64_t clockTicks) {
  Result<std::string_view> procStatText = need(procStatFile, "/proc/stat");
  if (!procStatText.ok()) return procStatText.error();
  // The "cpuN" lines are only counted: the engine's figure is the total's.
  Result<hostmetrics::ProcStat> procStat = hostmetrics::parseProcStat(*procStatText, false);
  if (!procStat.ok()) return Error::wrap("/proc/stat", procStat.error());
  // The total over all CPUs, in clock ticks since boot.
  const hostmetrics::CPUTimes& t = procStat->Total;
  // Steal time is not in the engine's sum.
  uint64_t ticks = t.User + t.Nice + t.System + t.Idle + t.Iowait + t.Irq + t.Softirq;
  // An unknown tick rate, given as 0 or less, is taken as 100 per second, which also keeps the
  // divisions below from dividing by zero.
  uint64_t hz = clockTicks > 0 ? static_cast<uint64_t>(clockTicks) : 100;
  cgroupHostCPU cpu;
  // Ticks to nanoseconds, whole seconds first and the remainder after. 12345 ticks at 100 Hz are
  // 123 s plus 45 ticks: 123,000,000,000 + 450,000,000. Multiplying first would overflow 64 bits
  // beyond some 18.4 billion ticks, which 64 CPUs at 100 Hz reach in about 33 days.
  cpu.systemUsage = ticks / hz * 1'000'000'000 + ticks % hz * 1'000'000'000 / hz;
  cpu.onlineCPUs = static_cast<uint32_t>(procStat->CPUs);
  return cpu;
}

Result<uint64_t> memTotalFrom(const std::optional<std::string>& meminfoFile) {
  Result<std::string_view> meminfoText = need(meminfoFile, "/proc/meminfo");
  if (!meminfoText.ok()) return meminfoText.error();
  return parseMemTotal(*meminfoText);
}

}  // namespace

cgroupHostFigures hostFiguresFromFiles(const std::optional<std::string>& procStat,
                                       const std::optional<std::string>& meminfo,
                                       int64_t clockTicks) {
  // The two results fail independently, and their errors stay inside the struct until
  // statsFromCgroupFiles needs the figure.
  return {hostCPUFrom(procStat, clockTicks), memTotalFrom(meminfo)};
}

// Parses the host's files again on each call. For several containers, call hostFiguresFromFiles
// once and use the overload below.
Result<Stats> statsFromCgroupFiles(const cgroupFiles& files) {
  return statsFromCgroupFiles(
      files, hostFiguresFromFiles(files.procStat, files.meminfo, files.clockTicks));
}

// Ends at the first figure that is missing or malformed, so the order of the steps also decides
// which error is reported.
Result<Stats> statsFromCgroupFiles(const cgroupFiles& files, const cgroupHostFigures& host) {
  Stats s;
  // The host's side first: it is what the container's CPU time is measured against.
  if (!host.cpu.ok()) return host.cpu.error();
  s.cpu_stats.system_cpu_usage = host.cpu->systemUsage;
  s.cpu_stats.online_cpus = host.cpu->onlineCPUs;

  Result<std::string_view> memoryStatText = need(files.memoryStat, "memory.stat");
  if (!memoryStatText.ok()) return memoryStatText.error();
  // Only the entries the engine passes on are kept, read straight from the text; a later line
  // of the same key wins, as in parseCgroupFlatKeyed.
  const keyIndex& index = engineMemoryStatKeys(files.v2);
  const std::span<const std::string_view> keep = index.keys();
  // Left uninitialised: a place may be read only if its bit in `seen` is set.
  uint64_t values[kMaxMemoryStatKeys];
  uint64_t seen = 0;
  Error memoryStat = forEachKeyed(*memoryStatText, [&](std::string_view key, uint64_t value) {
    std::optional<size_t> i = index.find(key);
    // The number has been parsed by now, so a malformed line fails the file even when its key
    // would be dropped.
    if (!i) return;
    values[*i] = value;
    seen |= uint64_t{1} << *i;
  });
  if (!memoryStat.ok()) return Error::wrap("memory.stat", memoryStat);
  CounterMap& kept = s.memory_stats.stats;
  // One bit per distinct key found, hence the exact number of entries to come.
  kept.reserve(static_cast<size_t>(std::popcount(seen)));
  for (size_t i = 0; i < keep.size(); ++i) {
    // Going through the table, and not the file, gives sorted keys whatever order the kernel wrote
    // them in. A key absent from the file is left out and not reported as 0.
    if (seen & (uint64_t{1} << i)) kept.appendLast(keep[i], values[i]);
  }

  // Stays empty for a container without a limit. Both branches set it, and `blkio` to the I/O file
  // of their version, for the shared steps at the end.
  std::optional<uint64_t> limit;
  const std::optional<std::string>* blkio = nullptr;
  if (!files.v2) {
    // Optional: without this file the per-CPU list is empty, and cpuacct.usage must then supply
    // the total.
    if (files.cpuacctUsagePercpu) {
      Result<std::vector<uint64_t>> percpu =
          within("cpuacct.usage_percpu", parseCgroupUintList(*files.cpuacctUsagePercpu));
      if (!percpu.ok()) return percpu.error();
      s.cpu_stats.cpu_usage.percpu_usage = std::move(*percpu);
    }
    if (files.cpuacctUsage) {
      Result<uint64_t> total = within("cpuacct.usage", parseCgroupUint(*files.cpuacctUsage));
      if (!total.ok()) return total.error();
      s.cpu_stats.cpu_usage.total_usage = *total;
    } else if (files.cpuacctUsagePercpu) {
      // cpuacct.usage is the kernel's sum of these very counters, taken afresh for each read.
      for (uint64_t n : s.cpu_stats.cpu_usage.percpu_usage) s.cpu_stats.cpu_usage.total_usage += n;
    } else {
      return Error::New("cpuacct.usage not readable");
    }
    Result<std::string_view> memUsage = need(files.memoryUsage, "memory.usage_in_bytes");
    if (!memUsage.ok()) return memUsage.error();
    Result<uint64_t> used = within("memory.usage_in_bytes", parseCgroupUint(*memUsage));
    if (!used.ok()) return used.error();
    s.memory_stats.usage = *used;
    Result<std::string_view> memLimit = need(files.memoryLimit, "memory.limit_in_bytes");
    if (!memLimit.ok()) return memLimit.error();
    Result<std::optional<uint64_t>> l =
        within("memory.limit_in_bytes", parseCgroupLimit(*memLimit));
    if (!l.ok()) return l.error();
    limit = *l;
    blkio = &files.blkioServiceBytes;
  } else {
    Result<std::string_view> cpuStatText = need(files.cpuStat, "cpu.stat");
    if (!cpuStatText.ok()) return cpuStatText.error();
    // An optional and not 0, so that an idle container's true 0 is told from a file without the
    // line.
    std::optional<uint64_t> usec;
    Error cpuStat = forEachKeyed(*cpuStatText, [&](std::string_view key, uint64_t value) {
      if (key == "usage_usec") usec = value;
    });
    if (!cpuStat.ok()) return Error::wrap("cpu.stat", cpuStat);
    if (!usec) return Error::New("cpu.stat: no usage_usec");
    // Microseconds to nanoseconds, the unit of the host's CPU figure: 1500 becomes 1,500,000.
    s.cpu_stats.cpu_usage.total_usage = *usec * 1000;
    Result<std::string_view> current = need(files.memoryCurrent, "memory.current");
    if (!current.ok()) return current.error();
    Result<uint64_t> used = within("memory.current", parseCgroupUint(*current));
    if (!used.ok()) return used.error();
    s.memory_stats.usage = *used;
    Result<std::string_view> max = need(files.memoryMax, "memory.max");
    if (!max.ok()) return max.error();
    Result<std::optional<uint64_t>> l = within("memory.max", parseCgroupLimit(*max));
    if (!l.ok()) return l.error();
    limit = *l;
    for (const std::string& leafMax : files.leafMemoryMax) {
      Result<std::optional<uint64_t>> leaf = within("memory.max", parseCgroupLimit(leafMax));
      if (!leaf.ok()) return leaf.error();
      // The tightest limit on the way down to the process applies. A container at "max" with a
      // leaf at 536870912 ends up with 536870912, while a leaf at "max" changes nothing.
      if (*leaf && (!limit || **leaf < *limit)) limit = *leaf;
    }
    blkio = &files.ioStat;
  }

  // The engine reports an unlimited container (and a limit above the host's memory) with the
  // host's memory as its limit.
  if (!host.memTotal.ok()) return host.memTotal.error();
  const uint64_t memTotal = *host.memTotal;
  // With 8,000,000,000 bytes in the host, a limit of 536870912 is kept, and both "max" and the
  // huge number that v1 shows for no limit become 8,000,000,000.
  s.memory_stats.limit = limit && *limit < memTotal ? *limit : memTotal;

  // An absent I/O file leaves the list empty without an error, but one that is there and malformed
  // fails the whole document.
  if (*blkio) {
    Result<std::vector<BlkioStatEntry>> entries =
        files.v2
            ? within("io.stat", parseIoStat(**blkio))
            : within("blkio.throttle.io_service_bytes_recursive", parseBlkioServiceBytes(**blkio));
    if (!entries.ok()) return entries.error();
    s.blkio_stats.io_service_bytes_recursive = std::move(*entries);
  }
  return s;
}

}  // namespace movra::dockeragent
