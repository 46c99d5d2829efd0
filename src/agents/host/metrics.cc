/*
 * Turns memory, disk and network records into JSON objects, one overload per record type,
 * appending to a JsonWriter that the caller owns. Each overload opens and closes its own object,
 * so a caller can place it after a key or inside an array. Nothing is returned: a failure stays in
 * the writer for the caller to check.
 */
#include "agents/host/metrics.h"

namespace movra::agents::host {

void encode(JsonWriter& w, const MemoryMetric& m) {
  w.beginObject();
  if (m.TotalBytes != 0) w.key("totalBytes").i64(m.TotalBytes);
  if (m.UsedBytes != 0) w.key("usedBytes").i64(m.UsedBytes);
  if (m.FreeBytes != 0) w.key("freeBytes").i64(m.FreeBytes);
  // NaN compares unequal to 0, so it passes this test and reaches f64 as an error instead of
  // vanishing like a zero.
  if (m.Usage != 0) w.key("usage").f64(m.Usage);
  if (m.SwapTotal != 0) w.key("swapTotalBytes").i64(m.SwapTotal);
  if (m.SwapUsed != 0) w.key("swapUsedBytes").i64(m.SwapUsed);
  w.endObject();
}

void encode(JsonWriter& w, const Disk& d) {
  w.beginObject();
  if (!d.Device.empty()) w.key("device").string(d.Device);
  if (!d.Mountpoint.empty()) w.key("mountpoint").string(d.Mountpoint);
  if (!d.Filesystem.empty()) w.key("filesystem").string(d.Filesystem);
  if (!d.Type.empty()) w.key("type").string(d.Type);
  if (d.TotalBytes != 0) w.key("totalBytes").i64(d.TotalBytes);
  if (d.UsedBytes != 0) w.key("usedBytes").i64(d.UsedBytes);
  if (d.FreeBytes != 0) w.key("freeBytes").i64(d.FreeBytes);
  if (d.Usage != 0) w.key("usage").f64(d.Usage);
  w.endObject();
}

void encode(JsonWriter& w, const NetworkInterface& n) {
  w.beginObject();
  w.key("name").string(n.Name);  // always written
  if (!n.MAC.empty()) w.key("mac").string(n.MAC);
  if (!n.Addresses.empty()) {
    w.key("addresses").beginArray();
    for (const auto& a : n.Addresses) w.string(a);
    w.endArray();
  }
  if (n.RXBytes != 0) w.key("rxBytes").u64(n.RXBytes);
  if (n.TXBytes != 0) w.key("txBytes").u64(n.TXBytes);
  // Tests presence, not value.
  if (n.SpeedMbps) w.key("speedMbps").i64(*n.SpeedMbps);
  w.endObject();
}

}  // namespace movra::agents::host
