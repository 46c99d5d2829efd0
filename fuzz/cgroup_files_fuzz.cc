// The kernel statistics source's parsers on any text: /proc/<pid>/cgroup lines (and locating
// a container's folders in them, and placing namespace-relative paths in the host's tree), and
// every counter file it reads, alone and assembled into a statistics document. Properties: a
// placed path is absolute and never climbs ("..") out; a located folder is a prefix of the line
// it came from.
#include <string>

#include "dockeragent/cgroup_stats.h"
#include "fuzz/fuzz_input.h"

namespace {

const std::string kID = "8a5529963c1052e4e304651c6fc9952c899d391fabfc144e1cc4ed101fb8b787";

void checkPlaced(const movra::Result<std::string>& p) {
  if (!p.ok()) return;
  MOVRA_FUZZ_CHECK(!p->empty() && p->front() == '/');
  MOVRA_FUZZ_CHECK(p->find("/../") == std::string::npos);
  MOVRA_FUZZ_CHECK(p->size() < 3 || p->compare(p->size() - 3, 3, "/..") != 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace movra::dockeragent;
  std::string_view text = movra::fuzz::asText(data, size);

  if (auto entries = parseProcCgroup(text); entries.ok()) {
    for (const cgroupEntry& e : *entries) {
      checkPlaced(hostCgroupPath("", e.path));
      checkPlaced(hostCgroupPath("/machine.slice/libpod-" + kID + ".scope/container", e.path));
    }
    if (auto loc = locateContainerCgroup(*entries, kID); loc.ok() && loc->v2) {
      for (const std::string& folder : loc->limitFolders) {
        MOVRA_FUZZ_CHECK(folder.size() >= loc->memory.size());
        MOVRA_FUZZ_CHECK(folder.compare(0, loc->memory.size(), loc->memory) == 0);
      }
    }
  }
  (void)namesContainer(text, kID);
  (void)parseCgroupUint(text);
  (void)parseCgroupLimit(text);
  (void)parseCgroupUintList(text);
  (void)parseCgroupFlatKeyed(text);
  (void)parseBlkioServiceBytes(text);
  (void)parseIoStat(text);
  (void)parseMemTotal(text);

  // The text as each file of a document in turn, the others well-formed.
  for (int which = 0; which < 2; ++which) {
    cgroupFiles f;
    f.v2 = which == 1;
    f.procStat = "cpu 1 2 3 4 5 6 7 8 0 0\ncpu0 1 2 3 4 5 6 7 8 0 0\n";
    f.meminfo = "MemTotal: 1000 kB\n";
    f.memoryStat = std::string(text);
    f.cpuacctUsage = f.memoryUsage = f.memoryLimit = std::string(text);
    f.cpuacctUsagePercpu = f.blkioServiceBytes = std::string(text);
    f.cpuStat = f.memoryCurrent = f.memoryMax = f.ioStat = std::string(text);
    f.leafMemoryMax = {std::string(text)};
    if (auto s = statsFromCgroupFiles(f); s.ok()) {
      Stats podman = *s;
      asAnonMemoryDocument(podman);
    }
  }
  return 0;
}
