// Clock control on the real image: the PLL settings, the divider ratio codes
// with their bus mode, the clock tree and UART0's rate after xmain's calls,
// and the masking of out-of-range PLL fields and stopwatch dividers.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <climits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "harness.h"

namespace s3c2440::testing {
namespace {

constexpr std::uint32_t kBusModeMask = 3u << 30;

using Writes = std::vector<std::pair<std::uint32_t, std::uint32_t>>;  // address, value

class ClockControl : public FirmwareTest {
 protected:
  Writes logged() {
    Writes out;
    for (const AccessRecord& r : writes()) out.emplace_back(r.address, r.value);
    return out;
  }
};

// ChangeClockDivider(hdivn_val, pdivn_val): CLKDIVN as one plain store,
// CAMDIVN bits 9:8 written for codes 16 and 18 only (every other CAMDIVN bit
// kept), and the bus mode by the HDIVN field: fast when HCLK is FCLK,
// asynchronous otherwise. Each case starts from CAMDIVN with unrelated bits
// set and the core in the synchronous bus mode, which no call selects.
TEST_F(ClockControl, ChangeClockDividerSetsRatiosAndBusMode) {
  struct Case {
    std::optional<std::pair<std::uint32_t, std::uint32_t>> before;  // an earlier call
    std::uint32_t hdivnVal, pdivnVal;
    std::uint32_t clkdivn;
    std::optional<std::uint32_t> camdivnWritten;  // bits 9:8 written
    std::uint32_t camdivnBits;                    // bits 9:8 after the call
    bool async;
    std::uint64_t hclkDivisor, pclkDivisor;  // of FCLK
  };
  const Case cases[] = {
      {{}, 3, 1, 4, {}, 0x000, true, 4, 4},  // xmain's call: no code, HCLK = FCLK/4
      {{}, 11, 11, 0, {}, 0x000, false, 1, 1},
      {{}, 11, 12, 1, {}, 0x000, false, 1, 2},
      {{}, 12, 12, 3, {}, 0x000, true, 2, 4},
      {{}, 13, 11, 6, {}, 0x000, true, 3, 3},
      {{}, 14, 11, 4, {}, 0x000, true, 4, 4},
      {{}, 16, 12, 7, 0x100, 0x100, true, 6, 12},
      {{}, 18, 12, 5, 0x200, 0x200, true, 8, 16},
      {{}, 15, 12, 5, {}, 0x000, true, 4, 8},
      {{}, 17, 11, 4, {}, 0x000, true, 4, 4},
      {{{16, 12}}, 13, 11, 6, {}, 0x100, true, 6, 6},  // HCLK3_HALF stays: FCLK/6
      {{{18, 12}}, 14, 12, 5, {}, 0x200, true, 8, 16},  // HCLK4_HALF stays: FCLK/8
  };
  constexpr std::uint32_t kCamdivnOthers = 0x0000101F;  // DVS, camera clock select and divider
  bootToMain();
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("ChangeClockDivider({}, {}){}", c.hdivnVal, c.pdivnVal,
                             c.before ? fmt::format(" after ({}, {})", c.before->first, c.before->second) : ""));
    board().clocks().write(0x18, 4, kCamdivnOthers);
    const std::uint32_t control = (cpu().control() & ~kBusModeMask) | (1u << 30);
    cpu().setCp15(1, 0, 0, 0, control);
    if (c.before) call("ChangeClockDivider", {c.before->first, c.before->second});

    clearLog();
    call("ChangeClockDivider", {c.hdivnVal, c.pdivnVal});
    Writes expected{{registerAddress("CLKPWR", "CLKDIVN"), c.clkdivn}};
    if (c.camdivnWritten) expected.emplace_back(registerAddress("CLKPWR", "CAMDIVN"), kCamdivnOthers | *c.camdivnWritten);
    EXPECT_EQ(logged(), expected);
    EXPECT_EQ(accesses(registerAddress("CLKPWR", "CLKDIVN")).size(), 1u) << "CLKDIVN is stored, not read";

    EXPECT_EQ(board().clocks().clkdivn(), c.clkdivn);
    EXPECT_EQ(board().clocks().camdivn(), kCamdivnOthers | c.camdivnBits);
    EXPECT_EQ(cpu().control(), (control & ~kBusModeMask) | (c.async ? kBusModeMask : 0));
    const std::uint64_t fclk = board().clocks().fclk();
    EXPECT_EQ(board().clocks().hclk(), fclk / c.hclkDivisor);
    EXPECT_EQ(board().clocks().pclk(), fclk / c.pclkDivisor);
    EXPECT_EQ(board().coreClock(), c.async ? fclk : board().clocks().hclk());
  }
}

// One store of the composed word each, and the PLL output follows it.
TEST_F(ClockControl, PllValuesAreStoredAsOneWord) {
  bootToMain();
  clearLog();
  call("ChangeMPllValue", {127, 2, 1});
  EXPECT_EQ(logged(), (Writes{{registerAddress("CLKPWR", "MPLLCON"), 0x7F021}}));
  EXPECT_EQ(board().clocks().fclk(), 405'000'000u);

  clearLog();
  call("ChangeUPllValue", {0x38, 2, 2});
  EXPECT_EQ(logged(), (Writes{{registerAddress("CLKPWR", "UPLLCON"), 0x38022}}));
  EXPECT_EQ(board().clocks().upll(), 48'000'000u);
}

// A field value wider than its field is masked to it: nothing spills into a
// neighbouring field or a reserved bit.
TEST_F(ClockControl, PllFieldValuesAreMaskedToTheirWidths) {
  struct Case {
    int mdiv, pdiv, sdiv;
    std::uint32_t word;
  };
  const Case cases[] = {
      {127, 2, 0x11, 0x7F021},   // SDIV bit 4 would land in PDIV
      {127, 0x102, 1, 0x7F021},  // PDIV bit 8 would land in MDIV
      {0x17F, 2, 1, 0x7F021},    // MDIV bit 8 would land in bit 20
      {-1, -1, -1, 0xFF3F3},     // a negative value would set every bit above its field
      {0x61, 0x41, -2, 0x61012},
  };
  bootToMain();
  for (const char* function : {"ChangeMPllValue", "ChangeUPllValue"}) {
    const std::uint32_t reg = std::string(function) == "ChangeMPllValue" ? registerAddress("CLKPWR", "MPLLCON") : registerAddress("CLKPWR", "UPLLCON");
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{}({}, {}, {})", function, c.mdiv, c.pdiv, c.sdiv));
      clearLog();
      call(function, {static_cast<std::uint32_t>(c.mdiv), static_cast<std::uint32_t>(c.pdiv),
                      static_cast<std::uint32_t>(c.sdiv)});
      EXPECT_EQ(logged(), (Writes{{reg, c.word}}));
    }
  }
}

// The stopwatch writes its divider unchecked: WTCON = 0x8600 | divider << 3,
// so the bits of a value outside 0-3 land above the division field (bit 2
// of the divider is the enable, bits 5 and up add to the prescaler, bits
// past 15 fall off the 16-bit register). The second write is what reads
// back, with the interrupt bit cleared and the enable set. The interrupt
// and reset enables are never reached; the count runs at the prescaler and
// division the register ends up with.
TEST_F(ClockControl, StopwatchDividerOutsideItsRangeGoesIntoWtconUnchecked) {
  struct Case {
    int divider;
    std::uint32_t first;    // written
    std::uint32_t running;  // the last write and the final WTCON
  };
  const Case cases[] = {
      {4, 0x8620, 0x8620},      {5, 0x8628, 0x8628},          {7, 0x8638, 0x8638},
      {8, 0x8640, 0x8660},      {0x20, 0x8700, 0x8720},       {0x100, 0x8E00, 0x8E20},
      {0x2000, 0x18600, 0x8620}, {-1, 0xFFFFFFF8, 0xFFF8},    {INT_MIN, 0x8600, 0x8620},
  };
  bootToMain();
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("Timer_Start({})", c.divider));
    clearLog();
    const std::size_t reportsBefore = board().diagnostics().all().size();
    call("Timer_Start", {static_cast<std::uint32_t>(c.divider)});
    EXPECT_EQ(logged(), (Writes{{registerAddress("WDT", "WTCON"), c.first}, {registerAddress("WDT", "WTDAT"), 0xFFFF}, {registerAddress("WDT", "WTCNT"), 0xFFFF}, {registerAddress("WDT", "WTCON"), c.running}}));
    EXPECT_EQ(board().watchdog().wtcon(), c.running);
    // The model says so when bits past 15 are written.
    EXPECT_EQ(board().diagnostics().all().size() - reportsBefore, c.first > 0xFFFF ? 1u : 0u);

    const Time started = board().now();
    runFor(20 * kMillisecond);
    const std::uint32_t counts = call("Timer_Stop");
    const double cyclesPerCount = (((c.running >> 8) & 0xFF) + 1.0) * (16 << ((c.running >> 3) & 3));
    const double elapsed = static_cast<double>(board().now() - started) / kSecond;
    EXPECT_NEAR(counts, elapsed * static_cast<double>(board().clocks().pclk()) / cyclesPerCount, 2.0);
  }
}

// After xmain's clock calls (ChangeClockDivider(3, 1), ChangeMPllValue(127,
// 2, 1)) the board runs at FCLK 405 MHz, HCLK = PCLK = 101.25 MHz from the
// 12 MHz crystal, with the core on FCLK; UART0's frames on the wire then
// last 10 bits of 16 x 53 PCLK cycles (its fixed divisor), whatever rate
// Uart_Init was asked for.
TEST_F(ClockControl, XmainClocksAndUart0RateOnTheWire) {
  load();
  runTo("Uart_Init");
  EXPECT_EQ(board().clocks().fin(), 12'000'000u);
  EXPECT_EQ(board().clocks().fclk(), 405'000'000u);
  EXPECT_EQ(board().clocks().hclk(), 101'250'000u);
  EXPECT_EQ(board().clocks().pclk(), 101'250'000u);
  EXPECT_EQ(cpu().control() & kBusModeMask, kBusModeMask);
  EXPECT_EQ(board().coreClock(), 405'000'000u);

  runFor(10 * kMillisecond);
  const std::string banner = "the main is running\r\n";
  ASSERT_EQ(wireText(0).substr(0, banner.size()), banner);
  const WireRecorder& wire = uartWire(0);
  const double frame = 10.0 * 16 * 53 / 101.25e6 * static_cast<double>(kSecond);
  for (std::size_t i = 1; i < banner.size(); ++i) {
    SCOPED_TRACE("byte " + std::to_string(i));
    EXPECT_NEAR(static_cast<double>(wire[i].end - wire[i - 1].end), frame, 1.0) << "frames sent back to back";
  }
}

}  // namespace
}  // namespace s3c2440::testing
