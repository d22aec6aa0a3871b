// The calibrated delay and the watchdog stopwatch of the real image, timed
// against the emulated watchdog and the board's virtual time.
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "harness.h"

namespace s3c2440::testing {
namespace {


constexpr std::uint64_t kPclkHz = 135'000'000;   // the clock the image assumes
constexpr std::uint64_t kPrescaledBy = 134 + 1;  // the image's watchdog prescaler, plus one

// One register access as the bus saw it (all watchdog registers are words).
struct Access {
  bool write;
  std::uint32_t address;
  std::uint32_t value;
  bool operator==(const Access&) const = default;
};

void PrintTo(const Access& a, std::ostream* os) {
  *os << (a.write ? "W " : "R ") << std::hex << "0x" << a.address << " 0x" << a.value << std::dec;
}

class DelayTest : public FirmwareTest {
 protected:
  const std::vector<AccessRecord>& log() { return board().accessLog().records(); }

  std::vector<Access> loggedAccesses() {
    std::vector<Access> out;
    for (const auto& r : log()) {
      EXPECT_EQ(r.width, 4u) << AccessLog::format(r);
      out.push_back({r.write, r.address, r.value});
    }
    return out;
  }

  std::int32_t delayLoopCount() { return static_cast<std::int32_t>(read32(symbol("delayLoopCount"))); }

  // The clock set-up xmain makes: FCLK 405 MHz, HCLK = PCLK = FCLK/4 = 101.25 MHz.
  void xmainClocks() {
    call("ChangeClockDivider", {3, 1});
    call("ChangeMPllValue", {127, 2, 1});
    ASSERT_EQ(board().clocks().pclk(), 101'250'000u);
  }
  // FCLK 405 MHz, HCLK = PCLK = FCLK/3: PCLK is the 135 MHz the image assumes.
  void assumedPclk() {
    call("ChangeClockDivider", {13, 11});
    call("ChangeMPllValue", {127, 2, 1});
    ASSERT_EQ(board().clocks().pclk(), kPclkHz);
  }

  Time timed(std::string_view function, std::initializer_list<std::uint32_t> args) {
    const Time start = board().now();
    call(function, args);
    return board().now() - start;
  }
  std::uint64_t retiredBy(std::string_view function, std::initializer_list<std::uint32_t> args) {
    const std::uint64_t before = board().instructionsRetired();
    call(function, args);
    return board().instructionsRetired() - before;
  }

  // A call set up but not yet run, for tests that stop inside the callee.
  void enter(std::string_view function, std::initializer_list<std::uint32_t> args) {
    spAtCall_ = cpu().sp();
    int n = 0;
    for (const std::uint32_t a : args) cpu().setReg(n++, a);
    cpu().setReg(14, kSentinel);
    cpu().setPc(symbol(function));
  }
  // Runs the entered call until a block starts at `address` (true) or the call returns (false).
  bool runToEntryOrReturn(std::uint32_t address) {
    RunLimits limits;
    limits.breakpoint = address;
    limits.until = board().now() + kSecond;
    limits.instructions = 50'000'000;
    const Stop r = board().run(limits);
    if (r.reason == StopReason::Breakpoint) return true;
    EXPECT_EQ(cpu().pc(), kSentinel) << "stopped (" << stopReasonName(r.reason) << ") at "
                                     << board().describe(cpu().pc()) << ": " << r.message;
    EXPECT_EQ(cpu().sp(), spAtCall_);
    return false;
  }
  void finishCall() {
    runTo(kSentinel);
    EXPECT_EQ(cpu().sp(), spAtCall_);
  }

 private:
  std::uint32_t spAtCall_ = 0;
};

// --- before calibration -------------------------------------------------------------

// delayLoopCount is zero-initialised data (cleared by the start-up code in
// both layouts; the harness fills RAM with a pattern first). Until a
// measuring run, Delay(n) makes n empty passes and touches no register;
// a negative time makes none at all and leaves the count alone.
TEST_F(DelayTest, UncalibratedAndNegativeDelaysReturnAtOnceTouchingNothing) {
  for (const char* image : {kRomImage, kRamImage}) {
    SCOPED_TRACE(image);
    bootToMain(image);
    EXPECT_EQ(delayLoopCount(), 0);
    clearLog();
    EXPECT_LE(retiredBy("Delay", {10}), 100u);
    EXPECT_LE(retiredBy("Delay", {static_cast<std::uint32_t>(-3)}), 10u);
    EXPECT_EQ(delayLoopCount(), 0);

    write32(symbol("delayLoopCount"), 5000);
    EXPECT_LE(retiredBy("Delay", {static_cast<std::uint32_t>(-3)}), 10u);
    EXPECT_EQ(delayLoopCount(), 5000);
    EXPECT_TRUE(log().empty()) << log().size() << " register accesses, first " << AccessLog::format(log().front());
  }
}

// --- the measuring run ------------------------------------------------------------------

// Delay(0): count 800 for the run, the watchdog started from 0xFFFF at
// prescaler 134 and 1/64, stopped again, and the count set from what it read:
// 16000000 / (elapsed x 64). The elapsed count is the run's virtual time in
// watchdog counts of 135 x 64 PCLK cycles.
TEST_F(DelayTest, MeasuringRunProgramsTheWatchdogAndSetsTheCountFromIt) {
  bootToMain();
  xmainClocks();
  clearLog();

  enter("Delay", {0});
  ASSERT_EQ(runFor(kMillisecond).reason, StopReason::TimeLimit);  // inside the measuring run
  EXPECT_EQ(delayLoopCount(), 800);
  EXPECT_EQ(board().watchdog().wtcon(), 0x8630u);
  EXPECT_EQ(loggedAccesses(),
            (std::vector<Access>{
                {true, registerAddress("WDT", "WTCON"), 0x8610}, {true, registerAddress("WDT", "WTDAT"), 0xFFFF}, {true, registerAddress("WDT", "WTCNT"), 0xFFFF}, {true, registerAddress("WDT", "WTCON"), 0x8630}}));
  finishCall();

  const std::vector<Access> accesses = loggedAccesses();
  ASSERT_EQ(accesses.size(), 6u);
  EXPECT_EQ(accesses[4], (Access{true, registerAddress("WDT", "WTCON"), 0x8610}));
  ASSERT_FALSE(accesses[5].write);
  ASSERT_EQ(accesses[5].address, registerAddress("WDT", "WTCNT"));
  const std::int32_t elapsed = 0xFFFF - static_cast<std::int32_t>(accesses[5].value);
  ASSERT_GT(elapsed, 0);
  EXPECT_EQ(delayLoopCount(), 16000000 / (elapsed * 64));

  const Time run = log()[4].time - log()[3].time;
  EXPECT_EQ(static_cast<std::uint64_t>(elapsed), timeToCycles(run, board().clocks().pclk()) / (kPrescaledBy * 64));
  EXPECT_EQ(board().watchdog().wtcon(), 0x8610u);
}

// After a measuring run, Delay(n) lasts n units of 100 us of watchdog time at
// the assumed 135 MHz. At another PCLK a watchdog count lasts 135 x 64 PCLK
// cycles all the same, so the unit stretches in the ratio 135 MHz / PCLK: at
// xmain's 101.25 MHz it is 133 us. The unit is calibrated to within one count
// of the run (about 3 %).
TEST_F(DelayTest, CalibratedDelayLastsItsUnitOfVirtualTime) {
  for (const bool xmain : {false, true}) {
    SCOPED_TRACE(xmain ? "xmain's clocks" : "PCLK 135 MHz");
    bootToMain();
    if (xmain)
      xmainClocks();
    else
      assumedPclk();
    call("Delay", {0});
    const double unit = 100e-6 * static_cast<double>(kPclkHz) / static_cast<double>(board().clocks().pclk());
    for (const int n : {10, 40}) {
      SCOPED_TRACE("Delay(" + std::to_string(n) + ")");
      const double expected = n * unit;
      EXPECT_NEAR(toSeconds(timed("Delay", {static_cast<std::uint32_t>(n)})), expected, 0.05 * expected);
    }
  }
}

// Once calibrated, every byte the console writes waits Delay(10) first: at
// least 1 ms a byte, 2 ms for a line feed and its carriage return.
TEST_F(DelayTest, CalibratedDelayPacesConsoleBytes) {
  bootToMain();
  assumedPclk();
  call("Delay", {0});
  call("Uart_Init", {0, 115200});
  call("Uart_Select", {0});
  clearLog();
  call("Uart_SendString", {placeString("ab\n")});
  runFor(10 * kMillisecond);
  ASSERT_EQ(wireText(0), "ab\r\n");

  std::vector<Time> stores;
  for (const auto& r : log())
    if (r.write && r.address == uartRegister(0, "UTXH")) stores.push_back(r.time);
  ASSERT_EQ(stores.size(), 4u);
  for (std::size_t i = 1; i < stores.size(); ++i) {
    EXPECT_NEAR(toSeconds(stores[i] - stores[i - 1]), 1e-3, 0.05e-3) << "between byte " << i - 1 << " and " << i;
  }
}

// A run that ends within one watchdog count (cut short here at the entry of
// the measuring loop) reads no elapsed count. The image takes it as one
// count, the resolution of the measurement, instead of dividing by zero.
TEST_F(DelayTest, MeasuringRunWithNoElapsedCountDoesNotDivideByZero) {
  bootToMain();
  xmainClocks();
  clearLog();
  enter("Delay", {0});
  ASSERT_TRUE(runToEntryOrReturn(symbol("DelayLoop")));
  EXPECT_EQ(cpu().reg(0), 200u) << "passes of the measuring run";
  EXPECT_EQ(cpu().reg(1), 800u) << "iterations per pass";
  cpu().setReg(0, 0);  // no passes: the run is over at once

  EXPECT_FALSE(runToEntryOrReturn(symbol("__aeabi_idiv0"))) << "Delay(0) divided by zero";

  const std::vector<Access> accesses = loggedAccesses();
  ASSERT_EQ(accesses.size(), 6u);
  ASSERT_EQ(accesses[5], (Access{false, registerAddress("WDT", "WTCNT"), 0xFFFF})) << "the run was meant to read no elapsed count";
  EXPECT_EQ(delayLoopCount(), 16000000 / 64);
}

// --- the stopwatch ----------------------------------------------------------------------

// Timer_Start(d): stopped at prescaler 134 and division select d, reload
// and count 0xFFFF, then the value read back with the interrupt bit cleared
// and the enable bit set. Timer_Stop: stopped with division 16, and 0xFFFF
// minus the count it reads.
TEST_F(DelayTest, StopwatchRegisterSequences) {
  bootToMain();
  for (std::uint32_t d = 0; d <= 3; ++d) {
    SCOPED_TRACE("Timer_Start(" + std::to_string(d) + ")");
    clearLog();
    call("Timer_Start", {d});
    const std::uint32_t stopped = 0x8600 | (d << 3);
    EXPECT_EQ(loggedAccesses(), (std::vector<Access>{{true, registerAddress("WDT", "WTCON"), stopped},
                                                     {true, registerAddress("WDT", "WTDAT"), 0xFFFF},
                                                     {true, registerAddress("WDT", "WTCNT"), 0xFFFF},
                                                     {false, registerAddress("WDT", "WTCON"), stopped},
                                                     {true, registerAddress("WDT", "WTCON"), stopped | 0x20}}));
    EXPECT_EQ(board().watchdog().wtcon(), stopped | 0x20);
    runFor(kMillisecond);

    clearLog();
    const std::uint32_t counts = call("Timer_Stop");
    const std::vector<Access> accesses = loggedAccesses();
    ASSERT_EQ(accesses.size(), 2u);
    EXPECT_EQ(accesses[0], (Access{true, registerAddress("WDT", "WTCON"), 0x8600}));
    EXPECT_EQ(accesses[1].write, false);
    EXPECT_EQ(accesses[1].address, registerAddress("WDT", "WTCNT"));
    EXPECT_EQ(counts, 0xFFFF - accesses[1].value);
    EXPECT_EQ(board().watchdog().wtcon(), 0x8600u);
  }
}

// At the assumed PCLK one count is 16 x 2^d microseconds.
TEST_F(DelayTest, StopwatchCountsMicrosecondsAtTheAssumedPclk) {
  struct Case {
    std::uint32_t divider;
    Time interval;
    std::uint32_t counts;
  };
  const Case cases[] = {
      {0, 10 * kMillisecond, 625}, {1, 100 * kMillisecond, 3125}, {2, kSecond, 15625}, {3, 8 * kSecond, 62500}};
  bootToMain();
  assumedPclk();
  for (const Case& c : cases) {
    SCOPED_TRACE("divider " + std::to_string(c.divider));
    call("Timer_Start", {c.divider});
    runFor(c.interval);
    EXPECT_EQ(call("Timer_Stop"), c.counts);
  }
}

// At any PCLK the count follows virtual time: one count every
// (prescaler + 1) x division PCLK cycles between the write that starts the
// counter and the write that stops it.
TEST_F(DelayTest, StopwatchCountsFollowVirtualTimeAtAnyPclk) {
  for (const bool xmain : {false, true}) {
    SCOPED_TRACE(xmain ? "xmain's clocks" : "start-up clocks");
    bootToMain();
    if (xmain) xmainClocks();
    const std::uint64_t pclk = board().clocks().pclk();
    for (std::uint32_t d = 0; d <= 3; ++d) {
      SCOPED_TRACE("divider " + std::to_string(d));
      clearLog();
      call("Timer_Start", {d});
      runFor(123 * kMillisecond);
      const std::uint32_t counts = call("Timer_Stop");

      std::vector<Time> wtconWrites;
      for (const auto& r : log())
        if (r.write && r.address == registerAddress("WDT", "WTCON")) wtconWrites.push_back(r.time);
      ASSERT_EQ(wtconWrites.size(), 3u);  // stopped set-up, start, stop
      const std::uint64_t cyclesPerCount = kPrescaledBy * (16u << d);
      EXPECT_EQ(counts, timeToCycles(wtconWrites[2] - wtconWrites[1], pclk) / cyclesPerCount);
      EXPECT_NEAR(static_cast<double>(counts), 0.123 * static_cast<double>(pclk) / cyclesPerCount, 1.0);
    }
  }
}

}  // namespace
}  // namespace s3c2440::testing
