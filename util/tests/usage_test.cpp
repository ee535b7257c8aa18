/*
 * Checks the usage report from the /proc text up to the printed lines. Constant texts go through
 * the parsers into snapshots, and usage_lines turns two snapshots and the seconds between them
 * into text, so rates and percentages can be worked out by hand. The monitor is run on copies of
 * those texts in a temporary directory, where repeated requests must collapse into few bursts. The
 * last two tests use the running system: log_usage must be cheap once its first call is done, and
 * diskstats must agree with the real file.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "test_support/no_alloc.hpp"
#include "test_support/no_wait.hpp"
#include "test_support/temp_root.hpp"
#include "usage.hpp"
#include "util/fs.hpp"
#include "util/sys.hpp"

namespace file_usage_test {
namespace {

using namespace util::sys::detail;
using namespace std::chrono_literals;

constexpr std::string_view kStat =
    "cpu  100 0 100 800 0 0 0 0 0 0\n"
    "cpu0 50 0 50 400 0 0 0 0 0 0\n"
    "cpu1 50 0 50 400 0 0 0 0 0 0\n"
    "intr 12345\n";
// Against kStat, cpu1 gains 140 ticks in total: 100 user, 20 idle, 10 iowait, 5 irq and 5 softirq.
// Iowait counts as idle, so 30 are idle and 110 busy, which gives 78.57 %.
constexpr std::string_view kStatLater =
    "cpu  300 0 100 1000 0 0 0 0 0 0\n"
    "cpu0 150 0 50 500 0 0 0 0 0 0\n"   // 100 of 200 busy: 50 %
    "cpu1 150 0 50 420 10 5 5 0 0 0\n";  // 110 of 140 busy
constexpr std::string_view kMeminfo =
    "MemTotal:       1000 kB\nMemFree:         250 kB\nMemAvailable:    900 kB\n"
    "SwapTotal:       400 kB\nSwapFree:        100 kB\n";
constexpr std::string_view kNetDev =
    "Inter-|   Receive                                                |  Transmit\n"
    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls carrier compressed\n"
    "    lo:    1000      10    0    0    0     0          0         0     1000      10    0    0    0     0       0          0\n"
    "  eth0:   50000      10    0    0    0     0          0         0     9000      10    0    0    0     0       0          0\n";
constexpr std::string_view kNetDevLater =
    "Inter-|   Receive                                                |  Transmit\n"
    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls carrier compressed\n"
    "    lo:    3048      10    0    0    0     0          0         0     1000      10    0    0    0     0       0          0\n"
    "  eth0:   40000      10    0    0    0     0          0         0    13096      10    0    0    0     0       0          0\n";
// Sectors read stand in the sixth column and sectors written in the tenth. The disk and its
// partition are both summed: 2000 + 1000 written, 4000 + 1000 read.
constexpr std::string_view kDiskstats =
    "   8       0 sda 100 0 4000 0 50 0 2000 0 0 0 0 0 0 0 0 0 0\n"
    "   8       1 sda1 90 0 1000 0 40 0 1000 0 0 0 0 0 0 0 0 0 0\n";

TEST(UsageParse, ReadsTheProcFiles) {
  const auto cpus = parse_stat(kStat);
  ASSERT_EQ(cpus.size(), 2u);
  EXPECT_EQ(cpus[0].name, "cpu0");
  EXPECT_EQ(cpus[0].work, 100u);
  EXPECT_EQ(cpus[0].total, 500u);
  const auto mem = parse_meminfo(kMeminfo);
  EXPECT_EQ(mem.total, 1000);
  EXPECT_EQ(mem.free, 250);  // MemFree, not MemAvailable
  const auto nets = parse_net_dev(kNetDev);
  ASSERT_EQ(nets.size(), 2u);
  EXPECT_EQ(nets[1].name, "eth0");
  EXPECT_EQ(nets[1].rx, 50000u);
  EXPECT_EQ(nets[1].tx, 9000u);
  // The pair is written first, then read. Empty text is a valid sum of zero, while a line whose
  // counters are not numbers gives no result at all.
  EXPECT_EQ(parse_diskstats(kDiskstats), std::make_pair(std::uint64_t{3000}, std::uint64_t{5000}));
  EXPECT_EQ(parse_diskstats(""), std::make_pair(std::uint64_t{0}, std::uint64_t{0}));
  EXPECT_FALSE(parse_diskstats("8 0 sda x y\n"));
  // The mount point, the second field, must be exactly "/": a mount on /root does not count.
  EXPECT_TRUE(has_root_mount("overlay / overlay rw 0 0\nproc /proc proc rw 0 0\n"));
  EXPECT_FALSE(has_root_mount("proc /proc proc rw 0 0\n/dev/sda1 /root ext4 rw 0 0\n"));
}

TEST(UsageLines, OneBurstInTheFixedOrderWithTwoDecimals) {
  Snapshot before{parse_stat(kStat), parse_meminfo(kMeminfo), parse_net_dev(kNetDev), {3000, 5000}};
  // The later meminfo is empty, yet 75 % is expected for memory and swap, so both come from the
  // earlier snapshot. Disk counters are 512-byte sectors: 8 more written over 2 s is 4096 / 2 =
  // 2048 bytes a second, shown as tx 2.00kB/s. Network counters are already bytes: 2048 more
  // received on lo gives 1.00kB/s.
  Snapshot after{parse_stat(kStatLater), parse_meminfo(""), parse_net_dev(kNetDevLater), {3000 + 8, 5000 + 4}};
  const auto lines = usage_lines(before, after, 42.126, 2.0);
  const std::vector<std::string> expected = {
      "cpu cpu0 usage: 50.00%",
      "cpu cpu1 usage: 78.57%",
      "memory usage: 75.00%",
      "swap usage: 75.00%",
      "disk usage: 42.13%",
      "disk tx(2.00kB/s) rx(1.00kB/s)",
      "net lo tx(0.00kB/s) rx(1.00kB/s)",
      "net eth0 tx(2.00kB/s) rx(0.00kB/s)",  // a receive counter that went down shows 0
  };
  EXPECT_EQ(lines, expected);
}

TEST(UsageLines, NoSwapPrintsNanAndNoRootMountPrintsNoDiskUsage) {
  Snapshot s{{}, parse_meminfo("MemTotal: 10 kB\nMemFree: 5 kB\nSwapTotal: 0 kB\nSwapFree: 0 kB\n"), {}, {10, 10}};
  Snapshot later = s;
  // The counters are unsigned, so a plain 4 - 10 would wrap to a huge rate; a drop has to show as
  // 0.
  later.disk = {4, 4};  // sums that went down
  const auto lines = usage_lines(s, later, std::nullopt, 2.0);
  const std::vector<std::string> expected = {"memory usage: 50.00%", "swap usage: NaN%", "disk tx(0.00kB/s) rx(0.00kB/s)"};
  EXPECT_EQ(lines, expected);
}

TEST(UsageMonitor, TenQuickRequestsGiveAtMostTwoBursts) {
  test_support::TempRoot root;
  Sources src;
  for (auto [field, text] : {std::pair{&src.stat, kStat}, {&src.meminfo, kMeminfo}, {&src.net_dev, kNetDev},
                             {&src.diskstats, kDiskstats}}) {
    *field = (root.path() / field->substr(field->rfind('/') + 1)).string();
    ASSERT_TRUE(util::fs::write_file_atomic(*field, text));
  }
  src.mounts = (root.path() / "mounts").string();
  ASSERT_TRUE(util::fs::write_file_atomic(src.mounts, "proc /proc proc rw 0 0\n"));

  // Guards bursts and first, which the callback writes and the test reads.
  std::mutex m;
  int bursts = 0;
  std::vector<std::string> first;
  {
    Monitor monitor(src, 150ms, [&](const std::string& line) {
      std::lock_guard l(m);
      if (line.starts_with("memory usage: ")) ++bursts;
      // A burst's cpu lines come before its memory line, so those of a second burst are still
      // collected here. The checks below therefore index only into the start of the list.
      if (bursts <= 1) first.push_back(line);
    });
    for (int i = 0; i < 10; ++i) monitor.request();
    std::this_thread::sleep_for(1s);
  }
  std::lock_guard l(m);
  EXPECT_GE(bursts, 1);
  EXPECT_LE(bursts, 2);
  ASSERT_GE(first.size(), 5u);
  // The stat file never changes, so both the busy and the total difference are 0; this prints
  // 0.00, unlike swap of size 0, which prints NaN.
  EXPECT_EQ(first[0], "cpu cpu0 usage: 0.00%");
  EXPECT_EQ(first[2], "memory usage: 75.00%");
  for (const auto& line : first) EXPECT_FALSE(line.starts_with("disk usage")) << line;
}

TEST(UsageMonitor, RequestsAfterTheFirstNeitherAllocateNorWait) {
  util::sys::log_usage();  // start-up makes the first request, which creates the monitor
  test_support::NoAllocScope heap;
  test_support::NoWaitScope waits;
  for (int i = 0; i < 10000; ++i) util::sys::log_usage();
  EXPECT_TRUE(heap.clean()) << heap.allocations() << " allocations, " << heap.frees() << " frees";
  EXPECT_EQ(waits.waits(), 0u);
}

TEST(UsageDiskstats, SumsTheSystemsCountersOrGivesZeros) {
  // The counters only grow, so the reading lies between two parses of the file taken around it.
  const auto before = util::fs::read_file("/proc/diskstats");
  const auto [written, read] = util::sys::diskstats();
  const auto after = util::fs::read_file("/proc/diskstats");
  const auto low = before ? parse_diskstats(*before) : std::nullopt;
  const auto high = after ? parse_diskstats(*after) : std::nullopt;
  // A file that is missing and one that does not parse are treated alike: both counters must then
  // be 0.
  if (!low || !high) {
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(read, 0u);
    return;
  }
  EXPECT_GE(written, low->first);
  EXPECT_LE(written, high->first);
  EXPECT_GE(read, low->second);
  EXPECT_LE(read, high->second);
}

}  // namespace
}  // namespace file_usage_test
