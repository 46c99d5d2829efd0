// Peak resident memory of decoding one container list the way the engine client does: the
// answer fed to the decoder in 16 KiB pieces, as libcurl hands them over, never held whole.
// Prints figures; fails only when it cannot run at all. One shape per process, so that the
// peak (VmHWM) is that shape's alone:
//
//   movra_list_peak real 5000       5,000 container entries as a real engine writes them
//   movra_list_peak tiny            64 MiB of empty entries "{}"
//   movra_list_peak labels          64 MiB of entries, each 1 MiB of one-letter labels
//   movra_list_peak strings         64 MiB of entries, each one 1 MiB text
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "dockeragent/engine/engine_client.h"
#include "dockeragent/engine/engine_decode.h"
#include "proc_status.h"

namespace {

using movra::dockeragent::ContainerSummary;
using movra::dockeragent::ListDecoder;

// A list entry shaped like Docker's: ID, names, image, ports, a handful of labels.
std::string realEntry(int i) {
  char id[65];
  std::snprintf(id, sizeof id, "%064x", i);
  std::string e = std::string(R"({"Id":")") + id + R"(","Names":["/svc-)" + std::to_string(i) +
                  R"("],"Image":"registry.example.com/team/app:1.2.3","ImageID":"sha256:)" + id +
                  R"(","Command":"/entrypoint.sh serve","Created":1766290000,"Ports":[)"
                  R"({"IP":"0.0.0.0","PrivatePort":8080,"PublicPort":)" +
                  std::to_string(20000 + i % 40000) +
                  R"(,"Type":"tcp"}],"Labels":{"com.docker.compose.project":"shop",)"
                  R"("com.docker.compose.service":"web","com.docker.compose.version":"2.20.2",)"
                  R"("org.opencontainers.image.source":"https://example.com/app"},)"
                  R"("State":"running","Status":"Up 3 days","HostConfig":{"NetworkMode":"bridge"},)"
                  R"("NetworkSettings":{"Networks":{"bridge":{"IPAddress":"172.17.0.2"}}},)"
                  R"("Mounts":[]})";
  return e;
}

// Calls piece() with the list's text in 16 KiB pieces, producing it as it goes.
template <class Next>
bool produce(ListDecoder<ContainerSummary>& d, Next next) {
  std::string buf = "[";
  bool first = true;
  std::string entry;
  while (next(entry)) {
    if (!first) buf += ',';
    first = false;
    buf += entry;
    while (buf.size() >= 16384) {
      if (!d.feed(std::string_view(buf).substr(0, 16384)).ok()) return false;
      buf.erase(0, 16384);
    }
  }
  buf += ']';
  return d.feed(buf).ok();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s real N | tiny | labels | strings\n", argv[0]);
    return 2;
  }
  std::string shape = argv[1];
  const size_t cap = movra::dockeragent::kMaxListBytes;
  long before = statusKB("VmRSS");
  ListDecoder<ContainerSummary> d;
  size_t produced = 0;
  int n = 0;
  bool ok = true;
  if (shape == "real") {
    int count = argc > 2 ? std::atoi(argv[2]) : 5000;
    ok = produce(d, [&](std::string& e) {
      if (n == count) return false;
      e = realEntry(n++);
      produced += e.size() + 1;
      return true;
    });
  } else if (shape == "tiny" || shape == "labels" || shape == "strings") {
    std::string unit;
    if (shape == "tiny") unit = "{}";
    if (shape == "labels") {
      unit = R"({"Labels":{)";
      for (int i = 0; unit.size() < (1u << 20) - 32; ++i) {
        unit += (i ? ",\"" : "\"") + std::to_string(i) + "\":\"\"";
      }
      unit += "}}";
    }
    if (shape == "strings") unit = R"({"Id":")" + std::string((1u << 20) - 32, 'x') + R"("})";
    ok = produce(d, [&](std::string& e) {
      if (produced + unit.size() + 1 > cap) return false;
      e = unit;
      produced += unit.size() + 1;
      ++n;
      return true;
    });
  } else {
    std::fprintf(stderr, "unknown shape %s\n", shape.c_str());
    return 2;
  }
  auto list =
      ok ? d.finish()
         : movra::Result<std::vector<ContainerSummary>>(movra::Error::New("refused while feeding"));
  std::string outcome = list.ok() ? std::to_string(list->size()) + " entries decoded"
                                  : "refused: " + d.finish().error().text().substr(0, 120);
  std::printf("%-8s %9.1f MiB of list text, %7d entries: %s\n", shape.c_str(),
              static_cast<double>(produced) / (1 << 20), n, outcome.c_str());
  std::printf("         RSS before %.1f MB, after %.1f MB, peak %.1f MB\n", before / 1000.0,
              statusKB("VmRSS") / 1000.0, statusKB("VmHWM") / 1000.0);
  return 0;
}
