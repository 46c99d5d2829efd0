// parseMountinfo on any /proc/self/mountinfo text reads what a plain field-list parse of each
// line reads (the parser splits lines a word at a time), and the escape decoding of one field
// never makes a field longer.
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "hostmetrics/procfs_internal.h"

namespace {

using movra::hostmetrics::unescapeMountField;

struct Mount {
  std::string Device, Mountpoint, Fstype, DeviceID, Root;
};

// The same reading the slow way: every field of every line in a list, each decoded into a
// string of its own.
std::vector<Mount> reference(std::string_view text) {
  std::vector<Mount> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    std::vector<std::string_view> f;
    for (size_t i = 0; i < line.size();) {
      while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
      size_t start = i;
      while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
      if (i > start) f.push_back(line.substr(start, i - start));
    }
    if (f.size() < 6) continue;
    size_t dash = 6;
    while (dash < f.size() && f[dash] != "-") ++dash;
    if (dash + 1 >= f.size()) continue;
    Mount p;
    p.Mountpoint = unescapeMountField(f[4]);
    p.Fstype = unescapeMountField(f[dash + 1]);
    p.Device = dash + 2 < f.size() ? unescapeMountField(f[dash + 2]) : "";
    p.DeviceID = std::string(f[2]);
    p.Root = unescapeMountField(f[3]);
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = movra::fuzz::asText(data, size);
  auto mounts = movra::hostmetrics::parseMountinfo(std::string(text));
  auto want = reference(text);
  MOVRA_FUZZ_CHECK(mounts.size() == want.size());
  for (size_t i = 0; i < mounts.size(); ++i) {
    const movra::hostmetrics::Partition& a = mounts[i];
    const Mount& b = want[i];
    MOVRA_FUZZ_CHECK(a.Mountpoint == b.Mountpoint && a.Fstype == b.Fstype && a.Device == b.Device &&
                     a.DeviceID == b.DeviceID && a.Root == b.Root);
  }
  MOVRA_FUZZ_CHECK(unescapeMountField(text).size() <= text.size());
  return 0;
}
