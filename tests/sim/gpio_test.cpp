/*
 * Drives the GPIO block through its registers and its input pins, and checks what comes out: pin
 * levels, the change events a listener receives, interrupt requests and diagnostics. A fixture
 * wires the block to a real scheduler, timer and interrupt controller, so a write in one can show
 * up in another. Simulated time moves only when a test advances the scheduler, so each recorded
 * change has an exact, predictable time. Changes collect in one list from construction on, and the
 * tests compare it whole, by pin or by its last entry.
 */
#include "peripherals/gpio.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "registers.h"

namespace s3c2440 {

// Needed by the EXPECT_EQ comparisons of whole changes. It stands outside the unnamed namespace,
// next to PinChange, so that GoogleTest finds it by argument-dependent lookup; the same goes for
// PrintTo.
bool operator==(const PinChange& a, const PinChange& b) {
  return a.time == b.time && a.port == b.port && a.pin == b.pin && a.level == b.level;
}

// GoogleTest calls this for failure messages; without it a change could be shown as raw bytes.
void PrintTo(const PinChange& c, std::ostream* os) {
  *os << "GP" << c.port << c.pin << (c.level ? " high" : " low") << " at " << c.time << " ps";
}

namespace {

// Timer 1's TCON bits.
constexpr std::uint32_t kStart1 = PwmTimer::kStart[1].mask(), kUpdate1 = PwmTimer::kManualUpdate[1].mask(),
                        kReload1 = PwmTimer::kAutoReload[1].mask();
constexpr Time us = kMicrosecond;

class GpioTest : public ::testing::Test {
 protected:
  GpioTest() {
    // With the echo off the messages are still collected, and the tests query them through
    // contains() and all().
    diagnostics.setEcho(false);
    gpio.addPinListener([this](const PinChange& c) { heard.push_back(c); });
  }
  std::uint32_t rd(std::string_view name) { return readRegister(gpio, name); }
  void wr(std::string_view name, std::uint32_t value) { writeRegister(gpio, name, value); }
  // Takes an absolute time, not a step, and runs the timer's events up to it.
  void at(Time t) { scheduler.advanceTo(t); }
  // Timer 1 running at one count per microsecond (PCLK 12 MHz / 3 / 4):
  // TOUT1 rises 50 us into each 101 us period.
  void runTimer1() {
    // Prescaler 2 + 1 = 3 and divider 4 turn 12 MHz into 1 MHz. Counting from 100 down to 0 takes
    // 101 counts, which is the 101 us period.
    writeRegister(pwm, "TCFG0", 2);
    writeRegister(pwm, "TCFG1", 1u << 4);
    writeRegister(pwm, "TCNTB1", 100);
    writeRegister(pwm, "TCMPB1", 50);
    // The manual update loads the count and compare buffers into the timer. The second write drops
    // that bit and sets start, so the timer starts from the loaded values.
    writeRegister(pwm, "TCON", kUpdate1 | kReload1);
    writeRegister(pwm, "TCON", kStart1 | kReload1);
  }
  // Keeps the order in which the changes were heard, so the result can be compared with a
  // timeline.
  std::vector<PinChange> changesOf(char port, int pin) const {
    std::vector<PinChange> out;
    for (const auto& c : heard)
      if (c.port == port && c.pin == pin) out.push_back(c);
    return out;
  }

  // The order of these members is the order of construction, and each device is built from the
  // ones above it. Moving one up would hand it an object that does not exist yet.
  Scheduler scheduler;
  Diagnostics diagnostics{scheduler};
  ClockPower clocks{diagnostics};
  InterruptController intc{diagnostics};
  PwmTimer pwm{scheduler, diagnostics, clocks, intc};
  Gpio gpio{scheduler, diagnostics, pwm, intc};
  std::vector<PinChange> heard;  // every change the pin listener heard
};

// Every register with its power-on value. Data registers read the pins: at
// reset every pin is an input or given to its function, and reads high.
TEST_F(GpioTest, EveryRegisterReadsItsResetValue) {
  const std::pair<std::uint32_t, std::uint32_t> expected[] = {
      {0x00, 0x7FFFFF}, {0x04, 0x7FFFFF},                     // port A: 23 pins, all their function
      {0x10, 0}, {0x14, 0x7FF}, {0x18, 0},                     // B
      {0x20, 0}, {0x24, 0xFFFF}, {0x28, 0},                    // C
      {0x30, 0}, {0x34, 0xFFFF}, {0x38, 0xF000},               // D
      {0x40, 0}, {0x44, 0xFFFF}, {0x48, 0},                    // E
      {0x50, 0}, {0x54, 0xFF}, {0x58, 0},                      // F
      {0x60, 0}, {0x64, 0xFFFF}, {0x68, 0xFC00},               // G
      {0x70, 0}, {0x74, 0x7FF}, {0x78, 0},                     // H
      {0x80, 0x10330}, {0x84, 0},                              // MISCCR, DCLKCON
      {0x88, 0}, {0x8C, 0}, {0x90, 0},                         // EXTINT0-2
      {0x94, 0}, {0x98, 0}, {0x9C, 0}, {0xA0, 0},              // EINTFLT0-3
      {0xA4, 0xFFFFF0}, {0xA8, 0},                             // EINTMASK, EINTPEND
      {0xAC, 0xB}, {0xB0, 0x32440001}, {0xB4, 1}, {0xB8, 0}, {0xBC, 0},  // GSTATUS0-4
      {0xCC, 0},                                               // MSLCON
      {0xD0, 0}, {0xD4, 0x1FFF}, {0xD8, 0},                    // J: 13 pins
  };
  // Walks every word offset in the block and counts the registers found, which catches an extra
  // register that the table alone would miss.
  int listed = 0;
  for (std::uint32_t offset = 0; offset < 0x100; offset += 4)
    if (gpio.findRegister(offset)) ++listed;
  EXPECT_EQ(listed, static_cast<int>(std::size(expected))) << "no register more or less than these";
  for (auto [offset, value] : expected) {
    ASSERT_NE(gpio.findRegister(offset), nullptr) << std::hex << offset;
    EXPECT_EQ(gpio.read(offset, 4), value) << gpio.findRegister(offset)->name;
  }
  EXPECT_EQ(gpio.findRegister(0x08), nullptr) << "port A has no pull-up register";
  // Building the block must not report its starting levels as changes.
  EXPECT_TRUE(heard.empty());
  EXPECT_TRUE(diagnostics.all().empty());
}

TEST_F(GpioTest, OutputsDriveTheirLatchAndEveryChangeIsRecordedWithItsTime) {
  // Time moves before the write, so that the changes carry 10 us and not 0.
  at(10 * us);
  wr("GPFCON", 0x5500);  // GPF4-7 outputs, latches 0: low, the LEDs lit
  EXPECT_EQ(heard, (std::vector<PinChange>{{10 * us, 'F', 4, false},
                                                   {10 * us, 'F', 5, false},
                                                   {10 * us, 'F', 6, false},
                                                   {10 * us, 'F', 7, false}}));
  // A LED lights when its pin is low; LED 0 is on GPF4 and LED 3 on GPF7.
  for (int led = 0; led < 4; ++led) EXPECT_TRUE(gpio.ledLit(led)) << led;

  at(25 * us);
  // 0xA0 sets bits 5 and 7, so LEDs 1 and 3 go out. Only those two pins move, which brings the
  // list from 4 changes to 6.
  wr("GPFDAT", 0xA0);
  EXPECT_TRUE(gpio.pin('F', 7));
  EXPECT_EQ(rd("GPFDAT"), 0xAFu) << "GPF0-3 are inputs and read high";
  EXPECT_TRUE(gpio.ledLit(0));
  EXPECT_FALSE(gpio.ledLit(1));
  EXPECT_TRUE(gpio.ledLit(2));
  EXPECT_FALSE(gpio.ledLit(3));
  EXPECT_EQ(heard.size(), 6u);
  EXPECT_EQ(heard[4], (PinChange{25 * us, 'F', 5, true}));
  EXPECT_EQ(heard[5], (PinChange{25 * us, 'F', 7, true}));

  // Writing the same level again is no change.
  wr("GPFDAT", 0xA0);
  EXPECT_EQ(heard.size(), 6u);
}

TEST_F(GpioTest, InputPinsReadHighWhateverTheirLatchAndPullUp) {
  wr("GPBCON", 1u << 2);  // GPB1 output, latch 0
  EXPECT_FALSE(gpio.pin('B', 1));
  at(3 * us);
  wr("GPBUP", 0x7FF);  // pull-ups off: inputs still idle high
  // Back to an input, the pin leaves its low latch and rises at 3 us. The fall carries time 0
  // because nothing had advanced the scheduler yet.
  wr("GPBCON", 0);
  EXPECT_TRUE(gpio.pin('B', 1));
  EXPECT_EQ(rd("GPBDAT"), 0x7FFu);
  EXPECT_EQ(changesOf('B', 1), (std::vector<PinChange>{{0, 'B', 1, false}, {3 * us, 'B', 1, true}}));
}

TEST_F(GpioTest, PortAPinsAreOutputsWhenTheirBitIsClear) {
  // 0x7FFFF7 is all 23 bits without bit 3. Port A has one configuration bit for each pin, and the
  // latch stays hidden until GPACON clears that bit, so the two writes make a single change.
  wr("GPADAT", 0x7FFFF7);  // latch of GPA3 low
  EXPECT_TRUE(gpio.pin('A', 3)) << "still given to its function";
  wr("GPACON", 0x7FFFF7);
  EXPECT_FALSE(gpio.pin('A', 3));
  EXPECT_EQ(rd("GPADAT"), 0x7FFFF7u);
  EXPECT_EQ(heard, (std::vector<PinChange>{{0, 'A', 3, false}}));
}

TEST_F(GpioTest, Gpb1FollowsTout1OnlyWhileItsFunctionSelectsIt) {
  runTimer1();
  at(200 * us);
  EXPECT_TRUE(heard.empty()) << "GPB1 is an input: the timer does not reach it";

  // GPB1 to TOUT1 at 210 us, 8 us into the third period: TOUT1 is low.
  at(210 * us);
  // Function 10 in bits 3:2 selects TOUT1. The read and write back leaves the other pins'
  // functions as they are.
  wr("GPBCON", (rd("GPBCON") & ~(1u << 2)) | (1u << 3));
  EXPECT_FALSE(gpio.pin('B', 1));
  at(380 * us);
  // The third period starts at 2 * 101 = 202 us. The pin read high as an input, so connecting it
  // to the low output is itself a change at 210 us. Then the output rises at 202 + 50 = 252, falls
  // at 303 and rises at 303 + 50 = 353.
  EXPECT_EQ(changesOf('B', 1), (std::vector<PinChange>{{210 * us, 'B', 1, false},
                                                      {252 * us, 'B', 1, true},
                                                      {303 * us, 'B', 1, false},
                                                      {353 * us, 'B', 1, true}}));
  EXPECT_TRUE(gpio.pin('B', 1));
  EXPECT_EQ(rd("GPBDAT") & 2, 2u) << "GPBDAT reads the pin";

  // Back to a plain output driven low: TOUT1 no longer reaches the pin.
  wr("GPBCON", (rd("GPBCON") & ~(1u << 3)) | (1u << 2));
  wr("GPBDAT", rd("GPBDAT") & ~2u);
  // Many timer periods pass here, yet the count stays at the four changes above plus the fall at
  // 380 us, when the pin became a low output.
  at(2'000 * us);
  EXPECT_EQ(changesOf('B', 1).size(), 5u);
  EXPECT_EQ(changesOf('B', 1).back(), (PinChange{380 * us, 'B', 1, false}));
  EXPECT_FALSE(gpio.pin('B', 1));
  EXPECT_EQ(heard.size(), 5u) << "no other pin moved";
}

TEST_F(GpioTest, Gpb1OnTheSecondFunctionDoesNotFollowTout1) {
  runTimer1();
  // Function 11 is neither input, output nor TOUT1, and the pin keeps reading high.
  wr("GPBCON", 3u << 2);
  at(1'000 * us);
  EXPECT_TRUE(heard.empty());
}

TEST_F(GpioTest, StatusRegistersClearByWritingOnesAndRefuseWrites) {
  EXPECT_EQ(gpio.gstatus2(), 1u);
  // Bit 0, the power-on cause, is the only one set, so ones written to bits 1 and 2 change
  // nothing.
  wr("GSTATUS2", 0x6);
  EXPECT_EQ(rd("GSTATUS2"), 1u) << "writing 1 clears only the bits written";
  wr("GSTATUS2", 0x1);
  EXPECT_EQ(rd("GSTATUS2"), 0u);
  wr("EINTPEND", 0xFFFFFFFF);
  EXPECT_EQ(rd("EINTPEND"), 0u);

  wr("GSTATUS1", 0);
  wr("GSTATUS0", 0);
  EXPECT_EQ(rd("GSTATUS1"), Gpio::kChipId);
  EXPECT_EQ(rd("GSTATUS0"), 0xBu);
  EXPECT_TRUE(diagnostics.contains("write of 0x0 to GSTATUS1, which is read-only; ignored"));
  EXPECT_TRUE(diagnostics.contains("GSTATUS0, which is read-only"));
}

TEST_F(GpioTest, BitsBeyondAPortsPinsReadZero) {
  wr("GPACON", 0xFFFFFFFF);
  wr("GPBCON", 0xFFFFFFFF);
  // Bit 11 is written as 0 to show that bits within the port are kept: 0xFFFFF7FF cut to 13 pins
  // is 0x17FF. Port B has 11 pins of two bits, so 22 bits remain, 0x3FFFFF.
  wr("GPJUP", 0xFFFFF7FF);
  EXPECT_EQ(rd("GPACON"), 0x7FFFFFu);
  EXPECT_EQ(rd("GPBCON"), 0x3FFFFFu);
  EXPECT_EQ(rd("GPJUP"), 0x17FFu);
  // Writing to the unused bits is not reported, unlike a write to a read-only register.
  EXPECT_TRUE(diagnostics.all().empty());
}

TEST_F(GpioTest, ResetRecordsItsCauseAndKeepsGstatus3And4ExceptAtPowerOn) {
  wr("GSTATUS3", 0x30001000);
  wr("GSTATUS4", 0x1234);
  // Clears the power-on bit, so that after the watchdog reset its own bit, 0x4, stands alone. The
  // wake-up reset then adds 0x2 to give 0x6, while a power-on reset replaces both.
  wr("GSTATUS2", 1);

  gpio.reset(ResetCause::Watchdog);
  EXPECT_EQ(gpio.gstatus2(), 0x4u);
  EXPECT_EQ(gpio.gstatus3(), 0x30001000u);
  EXPECT_EQ(rd("GSTATUS4"), 0x1234u);

  gpio.reset(ResetCause::WakeUp);
  EXPECT_EQ(gpio.gstatus2(), 0x6u) << "bits stay until the firmware clears them";
  EXPECT_EQ(gpio.gstatus3(), 0x30001000u);

  gpio.reset(ResetCause::PowerOn);
  EXPECT_EQ(gpio.gstatus2(), 0x1u);
  EXPECT_EQ(gpio.gstatus3(), 0u);
  EXPECT_EQ(rd("GSTATUS4"), 0u);
}

TEST_F(GpioTest, SetWakeupMakesTheNextResetAWakeUpWithTheResumeAddress) {
  // Sets the wake-up bit at once and leaves the address for the next reset to put into GSTATUS3,
  // where a plain power-on reset would store 0.
  gpio.setWakeup(0x30000100);
  EXPECT_EQ(gpio.gstatus2() & 2, 2u);
  gpio.reset(ResetCause::PowerOn);  // whatever the cause, the preset one is reported
  EXPECT_EQ(gpio.gstatus2() & 2, 2u);
  EXPECT_EQ(gpio.gstatus3(), 0x30000100u);

  gpio.reset(ResetCause::PowerOn);  // the preset is used once
  EXPECT_EQ(gpio.gstatus2(), 1u);
  EXPECT_EQ(gpio.gstatus3(), 0u);
}

TEST_F(GpioTest, ResetReturnsThePinsToTheirResetLevelsAsRecordedChanges) {
  wr("GPFCON", 1u << 8);  // GPF4 output low
  at(50 * us);
  // The reset makes GPF4 an input again, so it rises from its low latch, and the change carries
  // the time of the reset.
  gpio.reset(ResetCause::Watchdog);
  EXPECT_TRUE(gpio.pin('F', 4));
  EXPECT_EQ(rd("GPFCON"), 0u);
  EXPECT_EQ(heard.back(), (PinChange{50 * us, 'F', 4, true}));
}

// --- external interrupts

// EINTn's pin given to its external interrupt and its signalling set.
void useEint(Gpio& gpio, int eint, unsigned method) {
  // EINT0-7 sit on GPF0-7 and EINT8-23 on GPG0-15; function 10 hands the pin over. Each EXTINT
  // register covers eight of them, so EINT12 means GPG4, bits 9:8 of GPGCON, and EXTINT1. Both
  // writes keep the settings of the other pins, so calls for several EINTs add up.
  const char* con = eint < 8 ? "GPFCON" : "GPGCON";
  const int pin = eint < 8 ? eint : eint - 8;
  writeRegister(gpio, con, (readRegister(gpio, con) & ~(3u << (2 * pin))) | (2u << (2 * pin)));
  const std::string extint = "EXTINT" + std::to_string(eint / 8);
  writeRegister(gpio, extint, Gpio::signalling(eint).set(readRegister(gpio, extint), method));
}

// Pin level sequences from a starting level, and whether a request is
// pending after each step; each step begins with the handler's
// acknowledgement, which a level still at its active value cannot clear.
struct SignallingCase {
  const char* what;
  unsigned method;
  // Driven before the pin is handed to its EINT, so that the first step's edge has a known start.
  bool initial;
  std::vector<bool> levels;
  // Holds one entry for each entry of levels, as both are read with the same step number.
  std::vector<bool> requests;
};

TEST_F(GpioTest, EachSignallingMethodRequestsOnItsEdgeOrWhileItsLevelLasts) {
  // For the low level, step 2 still shows a request although the pin has gone high: the pin was
  // low during the acknowledgement, so the request came straight back and stays latched. Only the
  // acknowledgement of step 3 clears it. The edge methods request only in the step where the level
  // changes their way.
  const SignallingCase cases[] = {
      {"falling edge", Gpio::kFallingEdge, true, {false, false, true, false}, {true, false, false, true}},
      {"rising edge", Gpio::kRisingEdge, true, {false, true, true}, {false, true, false}},
      {"both edges", Gpio::kBothEdges, true, {false, true, false}, {true, true, true}},
      {"low level", Gpio::kLowLevel, true, {false, false, true, true}, {true, true, true, false}},
      {"high level", Gpio::kHighLevel, false, {true, true, false, false}, {true, true, true, false}},
  };
  for (const SignallingCase& c : cases) {
    for (int eint : {2, 5, 19}) {  // straight to the INTC, EINT4_7, EINT8_23
      const char port = eint < 8 ? 'F' : 'G';
      const int pin = eint < 8 ? eint : eint - 8;
      // Starts each combination from the reset registers, so the pin and method chosen for the
      // last one do not carry over.
      gpio.reset(ResetCause::PowerOn);
      gpio.setInputLevel(port, pin, c.initial);
      writeRegister(gpio, "EINTMASK", 0);
      useEint(gpio, eint, c.method);
      // EINT0-3 each have an interrupt source of their own number; EINT4-7 share one and EINT8-23
      // another.
      const int source = eint < 4 ? eint : (eint < 8 ? kIntEint4To7 : kIntEint8To23);
      for (std::size_t step = 0; step < c.levels.size(); ++step) {
        // EINTPEND has to go first: while its bit is set, a cleared SRCPND bit of a group is
        // requested again at once. This also clears anything the setup left pending.
        writeRegister(gpio, "EINTPEND", 0xFFFFFF);  // a handler's acknowledgement: EINTPEND, then SRCPND
        writeRegister(intc, "SRCPND", 1u << source);
        gpio.setInputLevel(port, pin, c.levels[step]);
        EXPECT_EQ((intc.srcpnd() >> source) & 1, c.requests[step] ? 1u : 0u)
            << c.what << ", EINT" << eint << ", step " << step;
        // EINT0-3 go straight to the interrupt controller, so EINTPEND is checked only from EINT4
        // up.
        if (eint >= 4) {
          EXPECT_EQ((readRegister(gpio, "EINTPEND") >> eint) & 1, c.requests[step] ? 1u : 0u)
              << c.what << ", EINT" << eint << ", step " << step;
        }
      }
    }
  }
}

TEST_F(GpioTest, EintmaskHoldsBackTheGroupRequestButNotThePendingBit) {
  useEint(gpio, 12, Gpio::kFallingEdge);  // EINT12 is GPG4; EINTMASK masks it from reset
  at(7 * us);
  gpio.setInputLevel('G', 4, false);
  EXPECT_EQ(readRegister(gpio, "EINTPEND"), 1u << 12);
  EXPECT_EQ(intc.srcpnd(), 0u);
  EXPECT_EQ(heard.back(), (PinChange{7 * us, 'G', 4, false}));
  EXPECT_FALSE(gpio.pin('G', 4));
  EXPECT_EQ(readRegister(gpio, "GPGDAT") & (1u << 4), 0u) << "GPGDAT reads the driven level";

  // Opens EINT12 alone. No new edge arrives, so the request must come from the pending bit.
  writeRegister(gpio, "EINTMASK", ~(1u << 12));
  EXPECT_EQ(intc.srcpnd(), 1u << kIntEint8To23) << "the event recorded while masked";
  writeRegister(intc, "SRCPND", 1u << kIntEint8To23);
  EXPECT_EQ(intc.srcpnd(), 1u << kIntEint8To23) << "requested until EINTPEND is cleared";
  writeRegister(gpio, "EINTPEND", 1u << 12);
  writeRegister(intc, "SRCPND", 1u << kIntEint8To23);
  EXPECT_EQ(intc.srcpnd(), 0u);
}

TEST_F(GpioTest, APinNotGivenToItsEintRaisesNothingAndFiltersAreReported) {
  writeRegister(gpio, "EXTINT0", 0x22222222);  // falling edges, but GPF0-7 stay inputs
  writeRegister(gpio, "EINTMASK", 0);
  gpio.setInputLevel('F', 0, false);
  gpio.setInputLevel('F', 6, false);
  EXPECT_FALSE(gpio.pin('F', 6)) << "an input reads what drives it";
  EXPECT_EQ(intc.srcpnd(), 0u);
  EXPECT_EQ(readRegister(gpio, "EINTPEND"), 0u);
  // The pin has been low since before the handover, and switching its function does not count as a
  // falling edge.
  useEint(gpio, 0, Gpio::kFallingEdge);
  EXPECT_EQ(intc.srcpnd(), 0u) << "giving the pin to EINT0 while low is no edge";

  writeRegister(gpio, "EXTINT2", Gpio::filterEnable(17).mask());
  EXPECT_TRUE(diagnostics.contains("the noise filter of EINT17 is not modelled"));
  // Port G ends at pin 15.
  EXPECT_THROW(gpio.setInputLevel('G', 16, true), std::out_of_range);
}

// Takes the first pin past the end of port B, a negative pin, a missing port and a fifth LED, then
// the last pins of J (12 of 13) and A (22 of 23), which must still work.
TEST_F(GpioTest, PinsTheChipLacksAreRefused) {
  EXPECT_THROW(gpio.pin('I', 0), std::out_of_range);
  EXPECT_THROW(gpio.pin('B', 11), std::out_of_range);
  EXPECT_THROW(gpio.pin('A', -1), std::out_of_range);
  EXPECT_THROW(gpio.ledLit(4), std::out_of_range);
  EXPECT_NO_THROW(gpio.pin('J', 12));
  EXPECT_NO_THROW(gpio.pin('A', 22));
}

}  // namespace
}  // namespace s3c2440
