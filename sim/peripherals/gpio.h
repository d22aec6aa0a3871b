// GPIO and miscellaneous control (0x56000000): ports A-H and J (function,
// data and pull-up registers), the external-interrupt set-up registers, the
// chip's status registers (GSTATUS0-4) and the reset cause. Pin levels follow
// the port registers, and GPB0-3 follow TOUT0-3 while their function selects
// the timer output; every level change is recorded with its virtual time.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "peripherals/peripheral.h"
#include "peripherals/pwm_timer.h"
#include "core/scheduler.h"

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

  Gpio(Scheduler& scheduler, Diagnostics& diagnostics, PwmTimer& pwm);

  // Level of a pin at scheduler.now(); throws std::out_of_range for a pin the chip lacks.
  bool pin(char port, int pin) const;
  // LED 0..3 on GPF4..GPF7: lit while its pin is low.
  bool ledLit(int led) const;
  // Every level change of a pin, with its time, in order.
  const std::vector<PinChange>& changes() const { return changes_; }
  void addPinListener(std::function<void(const PinChange&)> listener) {
    pinListeners_.push_back(std::move(listener));
  }

  // The chip's reset: every register to its reset value, GSTATUS2 records the
  // cause (bit 0 power-on, bit 1 wake-up from sleep, bit 2 watchdog) and
  // GSTATUS3/4 keep their values except on power-on.
  void applyReset(ResetCause cause);
  void reset() override { applyReset(ResetCause::PowerOn); }
  // Presets what the next reset reports, whatever its cause: GSTATUS2 bit 1
  // set and GSTATUS3 = resumeAddress, as after a sleep wake-up.
  void setWakeup(std::uint32_t resumeAddress);

  std::uint32_t gstatus2() const;
  std::uint32_t gstatus3() const;

 protected:
  std::uint32_t readRegister(const RegisterSpec& reg) override;
  void writeRegister(const RegisterSpec& reg, std::uint32_t value) override;

 private:
  static constexpr int kPorts = 9;  // A-H, J
  int portIndex(char port) const;
  std::uint32_t computeLevels(int port) const;
  void updateLevels(int port, bool record);
  void toutChanged(int timer);

  Scheduler& scheduler_;
  PwmTimer& pwm_;
  RegisterFile registers_;
  std::array<std::uint32_t, kPorts> levels_{};  // pin levels, one bit per pin
  bool wakeupPreset_ = false;
  std::vector<PinChange> changes_;
  std::vector<std::function<void(const PinChange&)>> pinListeners_;
};

}  // namespace s3c2440
