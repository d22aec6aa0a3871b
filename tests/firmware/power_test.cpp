// Power-down and the refresh-retimed divider switches on the real image:
// the stop path of the power-down entry (the vector table's address + 0x20)
// and CLKDIV124 / CLKDIV144.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <array>
#include <string>
#include <vector>

#include "harness.h"

namespace s3c2440::testing {
namespace {

constexpr std::uint32_t kSelfRefresh = MemoryController::kSelfRefresh.mask();
constexpr std::uint32_t kIdle = ClockPower::kIdle.mask();
// Each routine runs about a hundred instructions; a fault loop ends the call quickly.
constexpr std::uint64_t kBudget = 10'000;

class PowerDown : public FirmwareTest {
 protected:
  std::uint32_t refresh() { return board().memctl().value(0x24); }
  std::uint32_t powerDownEntry() { return symbol("__ENTRY") + 0x20; }

  // Marks r4-r11 and the stack below sp, so that afterCall() can tell
  // whether the routine behaved as a called function that uses no stack.
  void beforeCall() {
    for (int r = 4; r <= 11; ++r) cpu().setReg(r, 0x0B0B0000u + static_cast<std::uint32_t>(r));
    cpsrBefore_ = cpu().cpsr();
    for (std::uint32_t i = 1; i <= kStackWords; ++i)
      ASSERT_EQ(read32(cpu().sp() - 4 * i), kRamPattern) << "the stack below sp was already used";
  }
  void afterCall() {
    for (int r = 4; r <= 11; ++r)
      EXPECT_EQ(cpu().reg(r), 0x0B0B0000u + static_cast<std::uint32_t>(r)) << "r" << r << " not preserved";
    EXPECT_EQ(cpu().cpsr(), cpsrBefore_);
    for (std::uint32_t i = 1; i <= kStackWords; ++i)
      EXPECT_EQ(read32(cpu().sp() - 4 * i), kRamPattern) << "stack word at sp-" << 4 * i << " written";
    EXPECT_FALSE(board().diagnostics().contains("abort")) << "a bus error: an access while SDRAM was off";
  }

  // The stop path's register traffic: REFRESH with self refresh set, CLKCON
  // with `value`, REFRESH as it was; nothing else while self refresh is on.
  // Returns the CLKCON write and the restoring REFRESH write.
  std::array<AccessRecord, 2> expectStopSequence(std::uint32_t refreshBefore, std::uint32_t value) {
    const std::vector<AccessRecord>& log = board().accessLog().records();
    std::vector<std::size_t> refreshWrites;
    for (std::size_t i = 0; i < log.size(); ++i)
      if (log[i].write && log[i].address == registerAddress("MEMCTL", "REFRESH")) refreshWrites.push_back(i);
    if (refreshWrites.size() != 2) {
      ADD_FAILURE() << "REFRESH written " << refreshWrites.size() << " times, not twice";
      return {};
    }
    EXPECT_EQ(log[refreshWrites[0]].value, refreshBefore | kSelfRefresh);
    EXPECT_EQ(log[refreshWrites[1]].value, refreshBefore);
    const std::vector<AccessRecord> during(log.begin() + static_cast<std::ptrdiff_t>(refreshWrites[0]) + 1,
                                           log.begin() + static_cast<std::ptrdiff_t>(refreshWrites[1]));
    if (during.size() != 1 || !during[0].write || during[0].address != registerAddress("CLKPWR", "CLKCON")) {
      ADD_FAILURE() << "while self refresh is on, the only access must be the CLKCON write; there were "
                    << during.size();
      return {};
    }
    EXPECT_EQ(during[0].value, value);
    for (std::size_t i = 0; i < refreshWrites[0]; ++i)
      EXPECT_FALSE(log[i].write) << "write before self refresh: " << AccessLog::format(log[i]);
    for (std::size_t i = refreshWrites[1] + 1; i < log.size(); ++i)
      ADD_FAILURE() << "access after REFRESH was restored: " << AccessLog::format(log[i]);
    return {during[0], log[refreshWrites[1]]};
  }

  static constexpr std::uint32_t kStackWords = 64;
  std::uint32_t cpsrBefore_ = 0;
};

// A CLKCON value without the sleep and idle requests: the routine returns
// with CLKCON holding the value and REFRESH exactly as before, having put the
// SDRAM into self refresh around the CLKCON write and touched nothing else.
TEST_F(PowerDown, StopPathReturnsWithClkconSetAndRefreshRestored) {
  const std::uint32_t values[] = {0x00FFFFF0, 0x0007E5F0, 0x00000000};
  bootToMain();
  for (const std::uint32_t value : values) {
    SCOPED_TRACE(fmt::format("CLKCON value {:#010x}", value));
    const std::uint32_t refreshBefore = refresh();
    beforeCall();
    clearLog();
    callAddress(powerDownEntry(), {value}, kBudget);
    afterCall();
    EXPECT_EQ(board().clocks().clkcon(), value);
    EXPECT_EQ(refresh(), refreshBefore);
    EXPECT_FALSE(board().memctl().selfRefresh());
    expectStopSequence(refreshBefore, value);
  }
}

// With the idle request the core stops at the CLKCON write and the routine
// returns only after the next interrupt request; the SDRAM stays in self
// refresh until then. IRQ is masked in the CPSR, so the request wakes the
// core without being taken.
TEST_F(PowerDown, IdleRequestReturnsOnlyAfterTheNextInterruptRequest) {
  bootToMain();
  cpu().setCpsr(cpu().cpsr() | kCpsrI | kCpsrF);
  board().intc().write(0x08, 4, ~(1u << kIntEint0));  // INTMSK: only EINT0 open
  const Time requestAt = board().now() + 20 * kMillisecond;
  Event request("test request", [this](Time) { board().intc().request(kIntEint0); });
  board().scheduler().schedule(request, requestAt);

  const std::uint32_t value = 0x00FFFFF0 | kIdle;
  const std::uint32_t refreshBefore = refresh();
  beforeCall();
  clearLog();
  callAddress(powerDownEntry(), {value}, kBudget);
  afterCall();
  EXPECT_GE(board().now(), requestAt);
  EXPECT_EQ(board().clocks().clkcon(), value);
  EXPECT_EQ(refresh(), refreshBefore);
  const auto [clkconWrite, refreshRestore] = expectStopSequence(refreshBefore, value);
  EXPECT_LT(clkconWrite.time, requestAt);
  EXPECT_GE(refreshRestore.time, requestAt) << "self refresh ended before the core was woken";
  EXPECT_EQ(cpu().mode(), Mode::Supervisor);
}

// The ram layout runs the routine from SDRAM. With the instruction cache on
// its fetches are served through self refresh, and the routine must then
// make no data access at all, literal loads from SDRAM included.
TEST_F(PowerDown, StopPathRunsFromSdramWithTheInstructionCacheOn) {
  bootToMain(kRamImage);
  call("MMU_EnableICache");
  const std::uint32_t value = 0x00FFFFF0;
  const std::uint32_t refreshBefore = refresh();
  beforeCall();
  clearLog();
  callAddress(powerDownEntry(), {value}, kBudget);
  afterCall();
  EXPECT_EQ(board().clocks().clkcon(), value);
  EXPECT_EQ(refresh(), refreshBefore);
  expectStopSequence(refreshBefore, value);
}

// CLKDIV124 / CLKDIV144 write CLKDIVN and change REFRESH bits 10:0 only;
// they write nothing else, leave the bus mode and CAMDIVN alone, and behave
// as called functions that use no stack. The clock tree follows CLKDIVN.
TEST_F(PowerDown, DividerSwitchesChangeOnlyClkdivnAndTheRefreshCount) {
  struct Switch {
    const char* name;
    std::uint32_t clkdivn, count;
    std::uint64_t hclkDivisor, pclkDivisor;
  };
  const Switch switches[] = {{"CLKDIV124", 3, 0x470, 2, 4}, {"CLKDIV144", 4, 0x630, 4, 4}};
  const std::uint32_t refreshStarts[] = {0x00AA0675, 0x00BB07FF, 0x00AA0000};
  bootToMain();
  const std::uint32_t camdivn = board().clocks().camdivn();
  const std::uint32_t control = cpu().control();
  for (const Switch& s : switches) {
    for (const std::uint32_t start : refreshStarts) {
      SCOPED_TRACE(fmt::format("{} on REFRESH {:#010x}", s.name, start));
      board().memctl().write(0x24, 4, start);
      beforeCall();
      clearLog();
      call(s.name, {}, kBudget);
      afterCall();
      const std::uint32_t expected = (start & ~0x7FFu) | s.count;
      EXPECT_EQ(refresh(), expected);
      EXPECT_EQ(board().clocks().clkdivn(), s.clkdivn);
      std::vector<std::pair<std::uint32_t, std::uint32_t>> written;
      for (const AccessRecord& r : writes()) written.emplace_back(r.address, r.value);
      EXPECT_EQ(written, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{registerAddress("CLKPWR", "CLKDIVN"), s.clkdivn},
                                                                               {registerAddress("MEMCTL", "REFRESH"), expected}}));
      for (const AccessRecord& r : board().accessLog().records())
        EXPECT_TRUE(r.write || r.address == registerAddress("MEMCTL", "REFRESH")) << "read of " << AccessLog::format(r);
      EXPECT_EQ(board().clocks().camdivn(), camdivn);
      EXPECT_EQ(cpu().control(), control);
      const std::uint64_t fclk = board().clocks().fclk();
      EXPECT_EQ(board().clocks().hclk(), fclk / s.hclkDivisor);
      EXPECT_EQ(board().clocks().pclk(), fclk / s.pclkDivisor);
    }
  }
}

}  // namespace
}  // namespace s3c2440::testing
