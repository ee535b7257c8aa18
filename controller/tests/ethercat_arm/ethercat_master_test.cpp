// The EtherCAT master: the configuration handed to the library, every set-up failure, the exchange through the
// simulated master, the reset policy and the library loader's refusal.
#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

#include "controller/ethercat_arm/clock.hpp"
#include "controller/ethercat_arm/master.hpp"
#include "controller/ethercat_arm/master_api.hpp"
#include "controller/testing/sim_master.hpp"
#include "guards.hpp"
#include "test_support/log_capture.hpp"
#include "test_support/temp_root.hpp"

namespace file_ethercat_master_test {
namespace {

using namespace ::controller::ethercat_arm::rtdm;

// The reboot hook is a plain function with no state of its own, so the count lives in a global.
// Nothing clears it between tests, so a test that compares it has to zero it first.
int g_reboots = 0;
void count_reboot() noexcept { ++g_reboots; }

// Checks while it converts: an entry with a subindex other than 0 or a width other than 32 bits
// fails the calling test, and the indices come back in their original order.
std::vector<std::uint16_t> indices(const std::vector<PdoEntryInfo>& entries) {
  std::vector<std::uint16_t> out;
  for (const auto& e : entries) {
    EXPECT_EQ(e.subindex, 0);
    EXPECT_EQ(e.bit_length, 32);
    out.push_back(e.index);
  }
  return out;
}
// Both ends are included, so run(0x7026, 0x7029) gives four indices. The counter is wider than the
// indices, so a last value of 0xFFFF would still end the loop.
std::vector<std::uint16_t> run(std::uint16_t first, std::uint16_t last) {
  std::vector<std::uint16_t> out;
  for (unsigned i = first; i <= last; ++i) out.push_back(static_cast<std::uint16_t>(i));
  return out;
}

// Pins the whole layout: 21 + 4 output entries and 21 + 4 input entries of 4 bytes each make the
// 200-byte domain. Changing one list shifts every offset behind it.
TEST(EtherCatMaster, TheLibraryGetsTheBoardsConfiguration) {
  SimMaster sim;
  auto m = EtherCATMaster::create(sim, 0, &count_reboot);
  ASSERT_TRUE(m);
  const auto& r = sim.record();
  EXPECT_EQ(r.master_index, 0u);
  EXPECT_EQ(r.alias, 0);
  EXPECT_EQ(r.position, 0);
  EXPECT_EQ(r.vendor_id, 0x186u);
  EXPECT_EQ(r.product_code, 3u);
  ASSERT_EQ(r.syncs.size(), 4u);
  // Both arrays are indexed by the sync manager's number. Only number 2, which carries the output
  // entries, has its watchdog enabled.
  const Direction dirs[] = {Direction::Output, Direction::Input, Direction::Output, Direction::Input};
  const WatchdogMode wds[] = {WatchdogMode::Disable, WatchdogMode::Disable, WatchdogMode::Enable, WatchdogMode::Disable};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(r.syncs[i].index, i);
    EXPECT_EQ(r.syncs[i].dir, dirs[i]);
    EXPECT_EQ(r.syncs[i].watchdog, wds[i]);
  }
  EXPECT_TRUE(r.syncs[0].pdos.empty());
  EXPECT_TRUE(r.syncs[1].pdos.empty());
  ASSERT_EQ(r.syncs[2].pdos.size(), 2u);
  EXPECT_EQ(r.syncs[2].pdos[0].first, 0x1600);
  EXPECT_EQ(indices(r.syncs[2].pdos[0].second), run(0x7011, 0x7025));
  EXPECT_EQ(r.syncs[2].pdos[1].first, 0x1601);
  EXPECT_EQ(indices(r.syncs[2].pdos[1].second), run(0x7026, 0x7029));
  ASSERT_EQ(r.syncs[3].pdos.size(), 2u);
  EXPECT_EQ(r.syncs[3].pdos[0].first, 0x1A00);
  EXPECT_EQ(indices(r.syncs[3].pdos[0].second), run(0x6001, 0x6015));
  EXPECT_EQ(r.syncs[3].pdos[1].first, 0x1A01);
  EXPECT_EQ(indices(r.syncs[3].pdos[1].second), run(0x6016, 0x6019));

  // The 25 outputs and 25 inputs of the two mapped sync managers, registered one by one.
  ASSERT_EQ(r.regs.size(), 50u);
  std::vector<std::uint16_t> order;
  for (const auto& reg : r.regs) {
    EXPECT_EQ(reg.alias, 0);
    EXPECT_EQ(reg.position, 0);
    EXPECT_EQ(reg.vendor_id, 0x186u);
    EXPECT_EQ(reg.product_code, 3u);
    EXPECT_EQ(reg.subindex, 0);
    EXPECT_EQ(reg.bit_position, nullptr);
    order.push_back(reg.index);
  }
  // Registration order matters as well as content: outputs come first, so they fill bytes 0 to 99
  // and the inputs bytes 100 to 199.
  auto want = run(0x7011, 0x7029);
  const auto inputs = run(0x6001, 0x6019);
  want.insert(want.end(), inputs.begin(), inputs.end());
  EXPECT_EQ(order, want);
  // Entry 25, the first input 0x6001, therefore starts at byte 100.
  for (std::size_t i = 0; i < kEntries; ++i) EXPECT_EQ((*m)->offsets()[i], 4 * i);
  EXPECT_TRUE(r.activated);
  EXPECT_EQ((*m)->domain().size(), 200u);
  EXPECT_FALSE(r.released);
}

// Fails one set-up step at a time. Whatever was acquired before the failing step has to be given
// back, although the caller never receives an object to destroy.
TEST(EtherCatMaster, EverySetUpFailureReleasesTheMasterAndNamesItsError) {
  test_support::TempRoot root;
  test_support::LogCapture log(root.path() / "log.txt");
  ASSERT_TRUE(log.settle());
  struct Case {
    const char* name;
    SimMaster::Call call;
    int error;
    MasterError expected;
    // False only for the failed request: no master was obtained there, so there is nothing to
    // release.
    bool released;
  };
  const Case cases[] = {
      {"no master", SimMaster::Call::RequestMaster, ENODEV, {MasterError::Kind::AddrNotAvailable, 0}, false},
      {"domain", SimMaster::Call::CreateDomain, ENOMEM, {MasterError::Kind::Os, ENOMEM}, true},
      {"slave", SimMaster::Call::SlaveConfig, EINVAL, {MasterError::Kind::Os, EINVAL}, true},
      {"pdos", SimMaster::Call::ConfigPdos, EIO, {MasterError::Kind::Os, EIO}, true},
      {"entries", SimMaster::Call::RegisterEntries, ENOENT, {MasterError::Kind::Os, ENOENT}, true},
      {"activate", SimMaster::Call::Activate, EBUSY, {MasterError::Kind::Os, EBUSY}, true},
  };
  for (const auto& c : cases) {
    // A new simulation for each case, so that neither the injected failure nor the released flag
    // carries over.
    SimMaster sim;
    sim.fail(c.call, c.error);
    auto m = EtherCATMaster::create(sim, 0, &count_reboot);
    ASSERT_FALSE(m) << c.name;
    EXPECT_EQ(m.error(), c.expected) << c.name;
    EXPECT_EQ(sim.record().released, c.released) << c.name;
  }
  EXPECT_TRUE(log.wait_for("INFO orvik_rc_net_ethercat::rtdm - EtherCAT released"));

  // A domain of the wrong size, or without data, fails and never reads as success.
  SimMaster small;
  // One 4-byte entry short of the expected 200 bytes. No call fails here, so the error is EINVAL
  // from the size check and not a code injected by the test.
  small.force_domain_size(196);
  auto a = EtherCATMaster::create(small, 0, &count_reboot);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error(), (MasterError{MasterError::Kind::Os, EINVAL}));
  EXPECT_TRUE(small.record().released);
  SimMaster no_data;
  no_data.drop_domain_data(true);
  auto b = EtherCATMaster::create(no_data, 0, &count_reboot);
  ASSERT_FALSE(b);
  EXPECT_TRUE(no_data.record().released);

  EXPECT_EQ(fmt::format("{}", MasterError{MasterError::Kind::AddrNotAvailable, 0}), "address not available");
  EXPECT_EQ(fmt::format("{}", MasterError{MasterError::Kind::Os, EINVAL}), "Invalid argument (os error 22)");
}

// The loader's failure shows up only through loaded() and load_error(); create() then reports it
// with the same kind as a master that cannot be requested.
TEST(EtherCatMaster, AMissingLibraryIsTheNoMasterFailure) {
  RtdmLibrary absent("liborvik-no-such-ethercat-master.so");
  EXPECT_FALSE(absent.loaded());
  EXPECT_NE(absent.load_error().find("liborvik-no-such-ethercat-master.so"), std::string::npos);
  auto m = EtherCATMaster::create(absent, 0, &count_reboot);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().kind, MasterError::Kind::AddrNotAvailable);

  // A library without the master's functions is refused as a whole.
  RtdmLibrary wrong("libc.so.6");
  // The C library itself can be opened, but it lacks the master's functions, so opening the file
  // is not enough to count as loaded.
  EXPECT_FALSE(wrong.loaded());
  EXPECT_EQ(wrong.load_error(), "missing function ecrt_request_master");
  EXPECT_FALSE(EtherCATMaster::create(wrong, 0, &count_reboot));
}

TEST(EtherCatMaster, TheDomainExchangesWithTheSlaveOnlyWhileTheLinkIsUp) {
  SimMaster sim;
  auto created = EtherCATMaster::create(sim, 0, &count_reboot);
  ASSERT_TRUE(created);
  auto& m = **created;
  auto domain = m.domain();
  // Outputs get 1 to 100 and the board's inputs 200 down to 101, so a shifted or swapped copy
  // shows up at the first wrong byte.
  for (std::size_t i = 0; i < 100; ++i) {
    domain[i] = static_cast<std::uint8_t>(i + 1);
    sim.slave_inputs()[i] = static_cast<std::uint8_t>(200 - i);
  }
  // Down: nothing moves.
  m.receive();
  m.send();
  // Byte 100 is the first input byte of the domain; it stays zero although the board already holds
  // 200 there.
  EXPECT_EQ(domain[100], 0);
  EXPECT_EQ(sim.slave_outputs()[0], 0);
  sim.set_operational(true);
  m.receive();
  m.send();
  for (std::size_t i = 0; i < 100; ++i) {
    ASSERT_EQ(domain[100 + i], 200 - i) << i;
    ASSERT_EQ(sim.slave_outputs()[i], i + 1) << i;
  }
  // Two of each, not one: the library is called on the pass with the link down too, and only the
  // data stays put.
  EXPECT_EQ(sim.record().receives, 2u);
  EXPECT_EQ(sim.record().processes, 2u);
  EXPECT_EQ(sim.record().queues, 2u);
  EXPECT_EQ(sim.record().sends, 2u);
}

TEST(EtherCatMaster, TheStoredStateChangesOnlyWhenRead) {
  SimMaster sim;
  auto created = EtherCATMaster::create(sim, 0, &count_reboot);
  ASSERT_TRUE(created);
  auto& m = **created;
  sim.set_operational(true);
  EXPECT_EQ(m.state(), MasterState{});  // all zero until the first read
  EXPECT_FALSE(m.operational());
  // The return value tells whether the stored state changed, not whether the read worked: the
  // first read gives true, and the repeat below gives false.
  EXPECT_TRUE(m.refresh_state());
  EXPECT_TRUE(m.operational());
  EXPECT_FALSE(m.refresh_state());
  // The board still reports operational here, so this shows that the link is a separate condition.
  sim.set_state({1, kAlOperational, false});
  EXPECT_TRUE(m.refresh_state());
  EXPECT_FALSE(m.operational());  // link down
  sim.set_state({1, 4, true});
  EXPECT_TRUE(m.refresh_state());
  EXPECT_FALSE(m.operational());  // safe-operational only
}

TEST(EtherCatMaster, HardResetsRebootAndSoftResetsResetTheMaster) {
  SimMaster sim;
  auto created = EtherCATMaster::create(sim, 0, &count_reboot);
  ASSERT_TRUE(created);
  g_reboots = 0;
  (*created)->reset(false);
  EXPECT_EQ(sim.record().resets, 1u);
  EXPECT_EQ(g_reboots, 0);
  (*created)->reset(true);
  // Still 1 from the soft reset: a hard reset calls the hook instead of resetting the master.
  EXPECT_EQ(sim.record().resets, 1u);
  EXPECT_EQ(g_reboots, 1);
  // This is the owning pointer's reset, not the master's: it destroys the master, which releases
  // it.
  created->reset();
  EXPECT_TRUE(sim.record().released);
}

TEST(EtherCatMaster, TicksNeitherAllocateNorFree) {
  SimMaster sim;
  auto created = EtherCATMaster::create(sim, 0, &count_reboot);
  ASSERT_TRUE(created);
  auto& m = **created;
  sim.set_operational(true);
  // The guards start after creation, so only the cyclic calls are measured.
  test_support::NoAllocScope guard;
  test_support::NoWaitScope waits;
  for (int i = 0; i < 1000; ++i) {
    m.receive();
    m.domain()[0] = static_cast<std::uint8_t>(i);
    m.send();
    (void)m.refresh_state();
  }
  EXPECT_TRUE(guard.clean()) << guard.allocations() << " " << guard.frees();
  EXPECT_EQ(waits.waits(), 0u);
}

TEST(EtherCatMaster, FailingReceiveAndSendAreLoggedOncePerFault) {
  test_support::TempRoot root;
  test_support::LogCapture log(root.path() / "log.txt");
  ASSERT_TRUE(log.settle());
  SimMaster sim;
  auto created = EtherCATMaster::create(sim, 0, &count_reboot);
  ASSERT_TRUE(created);
  auto& m = **created;
  sim.set_operational(true);
  // An injected failure stays in force until it is set to 0, so all 100 passes below fail.
  sim.fail(SimMaster::Call::Receive, EIO);
  sim.fail(SimMaster::Call::Send, ENETDOWN);
  {
    // Failing ticks log without allocating or waiting.
    test_support::NoAllocScope guard;
    test_support::NoWaitScope waits;
    for (int i = 0; i < 100; ++i) {
      m.receive();
      m.send();
    }
    EXPECT_TRUE(guard.clean());
    EXPECT_EQ(waits.waits(), 0u);
  }
  sim.fail(SimMaster::Call::Receive, 0);
  sim.fail(SimMaster::Call::Send, 0);
  m.receive();
  m.send();
  // A marker written last: once it is in the log, the earlier lines are too, so the exact counts,
  // including the zero, can be trusted.
  util::log::warn("test", "ticks done");
  ASSERT_TRUE(log.wait_for("ticks done"));
  const std::string text = log.text();
  const auto count = [&](std::string_view needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  };
  // 100 failed passes leave one line per call, and the first success afterwards adds one recovery
  // line.
  EXPECT_EQ(count("ERROR orvik_rc_net_ethercat::rtdm - ecrt_master_receive failed: Input/output error (os error 5)"),
            1u) << text;
  EXPECT_EQ(count("ecrt_master_send failed: Network is down"), 1u) << text;
  EXPECT_EQ(count("ecrt_master_receive succeeds again"), 1u) << text;
  EXPECT_EQ(count("ecrt_master_send succeeds again"), 1u) << text;
  EXPECT_EQ(count("ecrt_domain_process"), 0u) << text;
}

TEST(EtherCatMaster, AManualClockMovesOnlyWhenTold) {
  ManualClock manual(5);
  const Clock c = manual.clock();
  EXPECT_EQ(c.now(), 5u);
  manual.advance(1'000'000);
  // The clock handed out before the advance sees the new time: 5 + 1,000,000. It reads the manual
  // clock on each call.
  EXPECT_EQ(c.now(), 1'000'005u);
  const Clock process = Clock::process();
  const auto a = process.now();
  // Two readings in a row may be equal, so the check only asks that time does not run backwards.
  EXPECT_GE(process.now(), a);
}

}  // namespace
}  // namespace file_ethercat_master_test
