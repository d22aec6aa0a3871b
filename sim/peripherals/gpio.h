// GPIO and miscellaneous control (0x56000000): ports A-H and J (function,
// data and pull-up registers), the external interrupts EINT0-23 on GPF0-7 and
// GPG0-15, the chip's status registers (GSTATUS0-4) and the reset cause. Pin levels follow
// the port registers, and GPB0-3 follow TOUT0-3 while their function selects
// the timer output; every level change goes to the pin listeners with its
// virtual time.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "peripherals/peripheral.h"
#include "peripherals/record.h"
#include "peripherals/pwm_timer.h"
#include "base/scheduler.h"

namespace s3c2440 {


struct PinChange {
  Time time;
  char port;  // 'A'..'H', 'J'
  int pin;
  bool level;
};

class Gpio final : public Peripheral {
 public:
  static constexpr std::uint32_t kBase = 0x56000000;
  static constexpr std::uint32_t kChipId = 0x32440001;  // GSTATUS1

  // GSTATUS2: the cause of the last reset, each bit kept until written with 1.
  static constexpr Field kPowerOnReset{"PWRST", 0, 1}, kWakeupReset{"OFFRST", 1, 1},
                         kWatchdogReset{"WDTRST", 2, 1};
  // MISCCR: the SDRAM signals (SCLK0, SCLK1, SCKE) held through sleep.
  static constexpr Field kSdramSignalHold{"SDRAM_HOLD", 17, 3};
  // EXTINT0-2: how EINTn signals, in the nibble 4·(n mod 8) of EXTINT(n / 8):
  // bits 2:0 the method (kLowLevel ...), bit 3 the noise filter of EINT8-23.
  static constexpr int kExternalInterrupts = 24;
  enum Signalling : unsigned { kLowLevel = 0, kHighLevel = 1, kFallingEdge = 2, kRisingEdge = 4, kBothEdges = 6 };
  static constexpr Field signalling(int eint) { return {"EINT", static_cast<std::uint8_t>(4 * (eint % 8)), 3}; }
  static constexpr Field filterEnable(int eint) { return {"FLTEN", static_cast<std::uint8_t>(4 * (eint % 8) + 3), 1}; }

  Gpio(Scheduler& scheduler, Diagnostics& diagnostics, PwmTimer& pwm, InterruptController& intc);

  // Level of a pin at scheduler.now(); throws std::out_of_range for a pin the chip lacks.
  bool pin(char port, int pin) const;
  // Throws std::out_of_range, naming the pins the port has, for a pin the chip lacks (GPA23).
  static void requirePin(char port, int pin) { checkPin(portIndex(port), pin); }
  // LED 0..3 on GPF4..GPF7: lit while its pin is low.
  bool ledLit(int led) const;
  // What drives a pin from outside the chip (a button, a script): an input
  // pin, or one given to its external interrupt, takes this level. Every pin
  // idles high (the board's pull-ups). Throws std::out_of_range for a pin the chip lacks.
  void setInputLevel(char port, int pin, bool level);
  // Called when EINTn sees its event (its edge, or its level arriving) on a
  // pin given to it, masked or not: EINT0-15 also wake the chip from sleep.
  void setExternalInterruptListener(std::function<void(int eint)> listener) {
    eintListener_ = std::move(listener);
  }
  // The pin of EINTn is given to it (its CON field selects EINTn).
  bool externalInterruptPin(int eint) const;
  // The EINT lines in a level mode whose pin is at that level now, one bit each.
  std::uint32_t levelRequests() const { return levelActive_; }
  // Called at every level change of a pin, with its time, in order.
  void addPinListener(std::function<void(const PinChange&)> listener) {
    pinListeners_.push_back(std::move(listener));
  }
  std::size_t pinListeners() const { return pinListeners_.size(); }

  // The chip's reset: every register to its reset value, GSTATUS2 records the
  // cause (bit 0 power-on, bit 1 wake-up from sleep, bit 2 watchdog) and
  // GSTATUS3/4 keep their values except on power-on.
  void reset(ResetCause cause) override;
  void state(StateIo& io) override;
  // Presets what the next reset reports, whatever its cause: GSTATUS2 bit 1
  // set and GSTATUS3 = resumeAddress, as after a sleep wake-up.
  void setWakeup(std::uint32_t resumeAddress);

  std::uint32_t gstatus2() const;
  std::uint32_t gstatus3() const;

 protected:
  std::uint32_t current(const RegisterSpec& r) const override;
  void onWrite(const RegisterSpec& r, std::uint32_t written, std::uint32_t previous) override;

 private:
  static constexpr int kPorts = 9;  // A-H, J
  static int portIndex(char port);
  static void checkPin(int port, int pin);
  std::uint32_t computeLevels(int port) const;
  void updateLevels(int port, bool record);
  void reportChange(int port, int pin);
  bool toutOnPin(int timer) const;
  void toutChanged(int timer, bool level);
  // External interrupts.
  unsigned method(int eint) const;
  void detectEdges(int port, std::uint32_t changed);
  void externalInterrupt(int eint);
  void updateHeldRequests();
  void updateGroupRequests();

  Scheduler& scheduler_;
  PwmTimer& pwm_;
  InterruptController& intc_;
  std::array<std::uint32_t, kPorts> levels_{};  // pin levels, one bit per pin
  std::array<std::uint32_t, kPorts> driven_{};  // levels from outside the chip
  std::uint32_t levelActive_ = 0;               // EINT lines at their level in a level mode
  bool wakeupPreset_ = false;
  std::vector<std::function<void(const PinChange&)>> pinListeners_;
  std::function<void(int)> eintListener_;
};

// The level changes of the pins: everything, or the last `capacity`. It must
// live as long as the GPIO block runs.
class PinRecorder : public Record<PinChange> {
 public:
  explicit PinRecorder(Gpio& gpio, std::size_t capacity = kEverything) : Record(capacity) {
    gpio.addPinListener([this](const PinChange& change) { add(change); });
  }
};

}  // namespace s3c2440
