/*
 * Pins the metric encoders to exact JSON text, which covers key order, left-out zeros and number
 * forms together. The json helper gives each value a fresh writer and expects no error, so the
 * non-finite case, which wants one, drives its own writer.
 */
#include "agents/host/metrics.h"

#include <gtest/gtest.h>

#include <cmath>

namespace movra::agents::host {
namespace {

// Uses EXPECT because gtest's ASSERT macros return without a value and do not compile in a
// function that returns a string.
template <class T>
std::string json(const T& v) {
  JsonWriter w;
  encode(w, v);
  EXPECT_TRUE(w.error().ok()) << w.error().text();
  return w.text();
}

TEST(MetricsEncode, MemoryKeysInOrderAndZeroOmitted) {
  EXPECT_EQ(json(MemoryMetric{}), "{}");
  EXPECT_EQ(json(MemoryMetric{16, 4, 12, 25, 8, 2}),
            R"({"totalBytes":16,"usedBytes":4,"freeBytes":12,"usage":25,)"
            R"("swapTotalBytes":8,"swapUsedBytes":2})");
  MemoryMetric m;
  m.TotalBytes = 10;
  m.Usage = 12.5;
  EXPECT_EQ(json(m), R"({"totalBytes":10,"usage":12.5})");
}

TEST(MetricsEncode, Disk) {
  EXPECT_EQ(json(Disk{}), "{}");
  Disk d{"/dev/sda1", "/", "ext4", "ext4", 1000, 250, 750, 25};
  EXPECT_EQ(json(d), R"({"device":"/dev/sda1","mountpoint":"/","filesystem":"ext4",)"
                     R"("type":"ext4","totalBytes":1000,"usedBytes":250,"freeBytes":750,)"
                     R"("usage":25})");
}

TEST(MetricsEncode, NetworkInterfaceNameAlwaysWritten) {
  EXPECT_EQ(json(NetworkInterface{}), R"({"name":""})");
  // The received count is 2^64 - 1, which int64_t cannot hold, so the expected text fails if the
  // counter is ever written as a signed number.
  NetworkInterface n{
      "eth0", "aa:bb:cc:dd:ee:ff", {"192.168.1.20/24", "fe80::1/64"}, 18446744073709551615ull,
      7,      std::nullopt};
  EXPECT_EQ(json(n), R"({"name":"eth0","mac":"aa:bb:cc:dd:ee:ff",)"
                     R"("addresses":["192.168.1.20/24","fe80::1/64"],)"
                     R"("rxBytes":18446744073709551615,"txBytes":7})");
  n.SpeedMbps = 0;  // present counts, even when zero
  EXPECT_NE(json(n).find(R"("speedMbps":0)"), std::string::npos);
}

TEST(MetricsEncode, NonFiniteUsageIsAnEncodingError) {
  JsonWriter w;
  Disk d;
  d.Usage = std::nan("");
  encode(w, d);
  EXPECT_FALSE(w.error().ok());
}

}  // namespace
}  // namespace movra::agents::host
