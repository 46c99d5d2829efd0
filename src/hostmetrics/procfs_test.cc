/*
 * Feeds literal /proc and os-release text, or hand-filled structs, to the parsers and helpers of
 * procfs_internal.h and compares what comes back with figures worked out by hand. No test reads
 * the host or shares state with another, so they run in any order. Where a parser returns a
 * Result, a test asserts ok() before it dereferences the value. Tables of inputs print the failing
 * text, since one assertion serves several cases.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "hostmetrics/procfs_internal.h"

namespace movra::hostmetrics {
namespace {

TEST(ParseProcStat, ReadsTotalAndPerCPULines) {
  auto st = parseProcStat(
      "cpu  10 2 3 40 5 6 7 8 100 200\n"
      "cpu0 1 1 1 1 1 1 1 1 0 0\n"
      "cpu1 2 2 2 2 2 2 2 2 0 0\n"
      "intr 12345 0 0\n"
      "ctxt 999\n");
  ASSERT_TRUE(st.ok()) << st.error().text();
  // 10+2+3+6+7+8 = 36. Idle (40) and Iowait (5) count only towards the total, which is 36+40+5 =
  // 81.
  EXPECT_EQ(st->Total.busy(), 10u + 2 + 3 + 6 + 7 + 8);  // guest (100, 200) not added again
  EXPECT_EQ(st->Total.total(), 36u + 40 + 5);
  EXPECT_EQ(st->PerCPU.size(), 2u);
  EXPECT_EQ(st->CPUs, 2u);
}

TEST(ParseProcStat, TotalAloneCountsThePerCPULines) {
  const char* text =
      "cpu0 1 1 1 1\n"
      "cpu  10 2 3 40 5 6 7 8\n"
      "cpu1 x\n"  // not read without the per-CPU times
      "intr 12345 0 0\n";
  // The total is found although a "cpu0" line stands before it, and the unreadable "cpu1 x" still
  // adds one to CPUs.
  auto st = parseProcStat(text, false);
  ASSERT_TRUE(st.ok()) << st.error().text();
  EXPECT_EQ(st->Total.total(), 81u);
  EXPECT_TRUE(st->PerCPU.empty());
  EXPECT_EQ(st->CPUs, 2u);
  // The same text with the default perCPUTimes = true: now "cpu1 x" has to be parsed, and one bad
  // line fails the whole call.
  EXPECT_FALSE(parseProcStat(text).ok());
  EXPECT_FALSE(parseProcStat("cpu0 1 1 1 1\n", false).ok());  // no total
}

TEST(ParseProcStat, OldKernelWithoutStealAndErrors) {
  EXPECT_FALSE(parseProcStat("cpu 1 2 3\n").ok());  // no idle time
  // Four figures, up to Idle, are the least a line may have. This one has seven, so Steal keeps
  // its default 0.
  auto st = parseProcStat("cpu 1 2 3 4 5 6 7\n");
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->Total.Steal, 0u);
  EXPECT_FALSE(parseProcStat("intr 1\n").ok());
  EXPECT_FALSE(parseProcStat("cpu 1 2 x 4 5\n").ok());
  EXPECT_FALSE(parseProcStat("").ok());
  // Counters: decimal digits only, up to the largest 64-bit value.
  st = parseProcStat("cpu\t18446744073709551615  0 0 1\n");
  ASSERT_TRUE(st.ok());
  // 2^64 - 1 still fits. The first input below is one larger and has to be an error, not wrap
  // round to 0.
  EXPECT_EQ(st->Total.User, 18446744073709551615u);
  // Each line has the four figures needed, so only the form of the first one can be the cause of
  // the error.
  for (const char* bad : {"cpu 18446744073709551616 0 0 1\n", "cpu +1 0 0 1\n", "cpu -1 0 0 1\n",
                          "cpu 1a 0 0 1\n", "cpu 0x1 0 0 1\n"}) {
    EXPECT_FALSE(parseProcStat(bad).ok()) << bad;
  }
}

TEST(CpuBusyPercent, Window) {
  CPUTimes a{100, 0, 100, 700, 100, 0, 0, 0};
  CPUTimes b{150, 10, 120, 800, 110, 5, 5, 10};  // busy +100, idle+iowait +110
  // Busy grows by 50 (User) + 10 (Nice) + 20 (System) + 5 (Irq) + 5 (Softirq) + 10 (Steal) = 100,
  // about 47.6% of the 210 ticks passed.
  EXPECT_DOUBLE_EQ(cpuBusyPercent(a, b), 100.0 / 210 * 100);
  EXPECT_EQ(cpuBusyPercent(a, a), 0);
  // The counters are unsigned: a plain subtraction here would wrap to a huge difference instead of
  // a negative one.
  EXPECT_EQ(cpuBusyPercent(b, a), 0);  // counters went backwards
}

TEST(ParseMeminfo, AvailableAndFallbackFormulas) {
  auto m = parseMeminfo(
      "MemTotal:       1000 kB\nMemFree:         100 kB\nMemAvailable:    600 kB\n"
      "Buffers:          50 kB\nCached:          200 kB\nSwapTotal:       400 kB\n"
      "SwapFree:        300 kB\nHugePages_Total:       0\n");
  ASSERT_TRUE(m.ok()) << m.error().text();
  EXPECT_EQ(m->Total, 1000u * 1024);
  // 1000 - 600 from MemAvailable. The fallback formula would give 1000 - 100 - 50 - 200 = 650, so
  // this shows which of the two was used.
  EXPECT_EQ(m->Used, 400u * 1024);
  EXPECT_EQ(m->Free, 100u * 1024);
  EXPECT_DOUBLE_EQ(m->UsedPercent, 40);
  EXPECT_EQ(m->SwapTotal, 400u * 1024);
  EXPECT_EQ(m->SwapFree, 300u * 1024);

  m = parseMeminfo("MemTotal: 1000 kB\nMemFree: 100 kB\nBuffers: 50 kB\nCached: 250 kB\n");
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->Used, 600u * 1024);  // total - free - buffers - cached
  EXPECT_EQ(m->SwapTotal, 0u);

  // 100 - 900 in unsigned arithmetic would wrap, hence the floor at 0.
  m = parseMeminfo("MemTotal: 100 kB\nMemAvailable: 900 kB\n");  // never below zero
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->Used, 0u);

  m = parseMeminfo("MemFree: 1 kB\n");
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().text(), "parse /proc/meminfo: no MemTotal");

  // A line in another unit, or too big to count in bytes, is not a figure.
  for (const char* bad : {"MemTotal: 2 MB\n", "MemTotal: 18014398509481984 kB\n"}) {
    EXPECT_FALSE(parseMeminfo(bad).ok()) << bad;
  }
  // A skipped MemTotal line does not use up the key: the later line with a usable unit supplies
  // the figure.
  m = parseMeminfo("MemTotal: 2 MB\nMemTotal: 3 kB\nHugePages_Total: 4\n");
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->Total, 3u * 1024);
}

TEST(ParseLoadavg, Table) {
  auto l = parseLoadavg("0.52 1.50 12.00 2/467 12345\n");
  ASSERT_TRUE(l.ok());
  EXPECT_EQ(l->Load1, 0.52);
  EXPECT_EQ(l->Load5, 1.5);
  EXPECT_EQ(l->Load15, 12);
  // "nan" is in the table because common number parsers accept it as a floating-point value, yet
  // it is no load average.
  for (const char* bad : {"", "0.1 0.2", "0.1 x 0.3 1/2 3", "nan 1 1 1/1 1"}) {
    EXPECT_FALSE(parseLoadavg(bad).ok()) << bad;
  }
}

TEST(ParseNetDev, CountersPerInterface) {
  auto c = parseNetDev(
      "Inter-|   Receive                                                |  Transmit\n"
      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets\n"
      "    lo:  1000      10    0    0    0     0          0         0     1000      10    0 "
      "   0    0     0       0          0\n"
      "  eth0:123456789 100 0 0 0 0 0 0 987654321 200 0 0 0 0 0 0\n"
      " bad0: 1 2 3\n");
  ASSERT_TRUE(c.ok());
  // The two heading lines and bad0, with three figures, drop out, which leaves lo at index 0 and
  // eth0 at 1.
  ASSERT_EQ(c->size(), 2u);
  EXPECT_EQ((*c)[1].Name, "eth0");
  EXPECT_EQ((*c)[1].BytesRecv, 123456789u);
  // The ninth figure after the colon. No space follows the colon in the eth0 line, so the name has
  // to end at the colon itself.
  EXPECT_EQ((*c)[1].BytesSent, 987654321u);
}

TEST(ParseMountinfo, FieldsSeparatorAndEscapes) {
  auto parts = parseMountinfo(
      "21 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "37 21 8:3 / /media/My\\040Disk rw master:2 shared:3 - ext4 /dev/disk\\040x rw\n"
      "40 21 0:49 / /run rw - tmpfs tmpfs rw\n"
      "41 21 0:50 / /nosource rw - fuse\n"
      "garbage\n"
      "42 21 0:51 / /x rw no separator here\n"
      "43 21 0:52 / /no\\040source rw - fuse\n");
  // Dropped are "garbage" and the line without a " - ". The optional fields before that separator
  // number none, one or two here, so the type can't be found by a fixed position. A line with a
  // type but no source is kept, with an empty Device.
  ASSERT_EQ(parts.size(), 5u);
  EXPECT_EQ(parts[0].Device, "/dev/sda1");
  EXPECT_EQ(parts[0].Mountpoint, "/");
  EXPECT_EQ(parts[0].Fstype, "ext4");
  EXPECT_EQ(parts[1].Mountpoint, "/media/My Disk");
  EXPECT_EQ(parts[1].Device, "/dev/disk x");
  EXPECT_EQ(parts[2].Fstype, "tmpfs");
  EXPECT_EQ(parts[3].Fstype, "fuse");
  EXPECT_EQ(parts[3].Device, "");
  EXPECT_EQ(parts[4].Mountpoint, "/no source");
  EXPECT_EQ(parts[4].Device, "");

  // Fields are found eight bytes at a time: a separator (space or tab, one or several) at every
  // offset of a word, at the end of the text, and a line without a newline.
  for (size_t len = 1; len <= 17; ++len) {
    // m is len characters long, slash included, so lengths 1 to 17 cross two eight-byte words and
    // start a third.
    const std::string m = "/" + std::string(len - 1, 'm');
    for (const char* sep : {" ", "\t", " \t  "}) {
      const std::string line = std::string("1 2 0:1 / ") + m + sep + "rw" + sep + "-" + sep +
                               std::string(len, 't') + sep + std::string(len, 'd');
      // line is passed by copy, so it can be used again below. The partitions view the text held
      // by the list, so one has to outlive the checks on them.
      auto one = parseMountinfo(line);
      ASSERT_EQ(one.size(), 1u) << line;
      EXPECT_EQ(one[0].Mountpoint, m);
      EXPECT_EQ(one[0].Fstype, std::string(len, 't'));
      EXPECT_EQ(one[0].Device, std::string(len, 'd'));
      // An escape at each offset: only lines holding one are decoded.
      auto escaped = parseMountinfo(line + "\\040e" + sep + "rw");
      ASSERT_EQ(escaped.size(), 1u) << line;
      EXPECT_EQ(escaped[0].Device, std::string(len, 'd') + " e");
    }
  }
}

TEST(UnescapeMountField, Table) {
  // An escape is a backslash and three octal digits that fit a byte: \134 is 1*64 + 3*8 + 4 = 92,
  // the backslash. Anything else stays as written: \04 is too short, 9 is no octal digit, and \477
  // would be 319, above 255.
  const std::pair<const char*, const char*> cases[] = {
      {"a\\040b", "a b"},  {"tab\\011x", "tab\tx"},    {"back\\134slash", "back\\slash"},
      {"nl\\012", "nl\n"}, {"short\\04", "short\\04"}, {"\\999", "\\999"},
      {"\\477", "\\477"},  {"plain", "plain"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(unescapeMountField(in), want) << in;
}

TEST(OsRelease, QuotingAndPlatform) {
  auto kv = parseOsRelease(
      "# comment\n"
      "NAME=\"Ubuntu\"\n"
      "ID=ubuntu\n"
      "ID_LIKE=\"debian  other\"\n"
      "VERSION_ID='22.04'\n"
      "PRETTY_NAME=\"say \\\"hi\\\" \\$x\"\n"
      "BROKEN\n");
  EXPECT_EQ(kv["NAME"], "Ubuntu");
  EXPECT_EQ(kv["PRETTY_NAME"], "say \"hi\" $x");
  auto p = platformFromOsRelease(kv);
  EXPECT_EQ(p.Name, "ubuntu");
  // The first word of "debian  other"; the double space must not yield an empty or joined word.
  EXPECT_EQ(p.Family, "debian");
  EXPECT_EQ(p.Version, "22.04");

  p = platformFromOsRelease(parseOsRelease("ID=debian\nVERSION_ID=\"12\"\n"));
  EXPECT_EQ(p.Family, "debian");  // no ID_LIKE: the ID itself
  EXPECT_EQ(p.Version, "12");
}

// The host source's and the container module's uptime: the first field of the first line.
TEST(ParseUptime, WholeSecondsOfTheFirstField) {
  struct Case {
    std::string text;
    std::optional<uint64_t> want;  // nullopt: an error
  };
  for (const Case& c : std::vector<Case>{
           {"350735.47 234388.90\n", 350735},
           {"  12.9\n99 99\n", 12},
           {"7", 7},
           {"", std::nullopt},
           {"   \n", std::nullopt},
           {"\n1 2\n", std::nullopt},  // the first line decides
           {"abc 1\n", std::nullopt},
           {"-1 2", std::nullopt},
           // Found by fuzzing: converting these to an integer was undefined behaviour.
           {"4444444444444444444444444444444444444\r\r\r", std::nullopt},
           {"nan 1", std::nullopt},
           {"inf", std::nullopt},
           {"1e20", std::nullopt},
       }) {
    Result<uint64_t> got = parseUptime(c.text);
    // 1e20 is a well-formed number but above 2^64 (about 1.8e19), so it belongs with the errors.
    if (c.want) {
      ASSERT_TRUE(got.ok()) << c.text << got.error().text();
      EXPECT_EQ(*got, *c.want) << c.text;
    } else {
      EXPECT_FALSE(got.ok()) << c.text;
    }
  }
  // Only the first line is quoted; the "x" after the newline stays out of the message.
  EXPECT_EQ(parseUptime("abc 1\nx").error().text(), "parse /proc/uptime: malformed \"abc 1\"");
}

TEST(UsageFromFsStat, DfFormula) {
  // 1000 blocks of 4096, 300 free for root, 200 of them for users.
  auto u = usageFromFsStat(FsStat{1000, 300, 200, 4096});
  EXPECT_EQ(u.Total, 4096000u);
  EXPECT_EQ(u.Free, 819200u);
  EXPECT_EQ(u.Used, 2867200u);
  // Used is 1000 - 300 = 700 blocks and 200 are free to users. The 100 blocks kept for root are in
  // neither, so the share is 700 / 900, not 700 / 1000.
  EXPECT_DOUBLE_EQ(u.UsedPercent, 700.0 / 900 * 100);
  auto empty = usageFromFsStat(FsStat{0, 0, 0, 4096});
  EXPECT_EQ(empty.Total, 0u);
  // With no blocks, used + free is 0, and dividing by it would give NaN.
  EXPECT_EQ(empty.UsedPercent, 0);
}

// Counters past 32 bits (a 32-bit build's long and size_t): scripts/cross runs these on armhf.
TEST(ProcCounters, Past32Bits) {
  auto c = parseNetDev(
      "Inter-| Receive | Transmit\n face |bytes packets|bytes packets\n"
      "  eth0:4294967301 4294967296 0 0 0 0 0 0 18446744073709551615 1 0 0 0 0 0 0\n");
  ASSERT_TRUE(c.ok());
  ASSERT_EQ(c->size(), 1u);
  // 2^32 + 5: cut to 32 bits it would read 5.
  EXPECT_EQ((*c)[0].BytesRecv, 4294967301u);
  EXPECT_EQ((*c)[0].BytesSent, 18446744073709551615u);

  auto m = parseMeminfo("MemTotal: 8589934592 kB\nMemFree: 4294967296 kB\n");  // 8 TiB
  ASSERT_TRUE(m.ok());
  // 2^33 kB * 1024 = 2^43 bytes.
  EXPECT_EQ(m->Total, 8796093022208u);
  EXPECT_EQ(m->Free, 4398046511104u);

  // 20 TiB in 4 KiB blocks: 5368709120 blocks.
  auto u = usageFromFsStat(FsStat{5368709120, 4294967297, 4294967296, 4096});
  EXPECT_EQ(u.Total, 21990232555520u);
  EXPECT_EQ(u.Free, 17592186044416u);
  // Bfree is one block more than Bavail, so the figure taken off is 4096 bytes larger than Free
  // above.
  EXPECT_EQ(u.Used, 21990232555520u - 17592186048512u);
}

TEST(InterfaceHelpers, FlagsMacPrefix) {
  InterfaceFlags f;
  f.Up = f.Loopback = f.Multicast = true;
  // The comparison depends on order: names come in the order of the InterfaceFlags fields.
  EXPECT_EQ(flagNames(f), (std::vector<std::string>{"up", "loopback", "multicast"}));
  // The explicit length matters: built from the literal alone, the string would end at the zero
  // byte.
  EXPECT_EQ(formatMAC(std::string("\x02\x42\xAC\x11\x00\x0F", 6)), "02:42:ac:11:00:0f");
  EXPECT_EQ(formatMAC(std::string(6, '\0')), "");
  EXPECT_EQ(formatMAC(""), "");
  EXPECT_EQ(prefixLength(std::string("\xFF\xFF\xFF\x00", 4)), 24);
  // 8 + 8 + 4 bits, a prefix that ends inside a byte.
  EXPECT_EQ(prefixLength(std::string("\xFF\xFF\xF0\x00", 4)), 20);
  EXPECT_EQ(prefixLength(std::string(16, '\xFF')), 128);
  EXPECT_EQ(prefixLength(""), 0);
}

}  // namespace
}  // namespace movra::hostmetrics
