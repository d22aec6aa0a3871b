// Clock and power management (0x4C000000): the PLLs and dividers that give
// FCLK, HCLK, PCLK and UCLK from the crystal, the peripheral clock gates and
// the idle and sleep requests of CLKCON.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "peripherals/peripheral.h"

namespace s3c2440 {

class ClockPower final : public Peripheral {
 public:
  static constexpr std::uint32_t kBase = 0x4C000000;
  static constexpr std::uint64_t kDefaultFinHz = 12'000'000;

  // MPLLCON and UPLLCON.
  static constexpr Field kMdiv{"MDIV", 12, 8}, kPdiv{"PDIV", 4, 6}, kSdiv{"SDIV", 0, 2};
  // CLKCON: power modes and the peripheral clock enables.
  static constexpr Field kIdle{"IDLE", 2, 1}, kSleep{"SLEEP", 3, 1}, kClockGates{"GATES", 4, 20};
  // CLKSLOW: the slow-mode divider; every other bit is a mode switch.
  static constexpr Field kSlowValue{"SLOW_VAL", 0, 3};
  // CLKDIVN and CAMDIVN: the bus dividers.
  static constexpr Field kPdivn{"PDIVN", 0, 1}, kHdivn{"HDIVN", 1, 2}, kDivnUpll{"DIVN_UPLL", 3, 1};
  static constexpr Field kHclk3Half{"HCLK3_HALF", 8, 1}, kHclk4Half{"HCLK4_HALF", 9, 1};

  ClockPower(Diagnostics& diagnostics, std::uint64_t finHz = kDefaultFinHz);

  std::uint64_t fin() const { return finHz_; }
  std::uint64_t mpll() const;  // Fin until MPLLCON is first written
  std::uint64_t upll() const;
  // The outputs as the last register write left them (the timers ask at every period).
  std::uint64_t fclk() const { return clocks_[0]; }
  std::uint64_t hclk() const { return clocks_[1]; }
  std::uint64_t pclk() const { return clocks_[2]; }
  std::uint64_t uclk() const { return clocks_[3]; }
  // The core's clock: FCLK in asynchronous bus mode, HCLK in fast bus mode.
  std::uint64_t coreClock(bool fastBus) const { return fastBus ? hclk() : fclk(); }

  // Called after FCLK, HCLK, PCLK or UCLK changed, at the virtual time of the write.
  void addClockListener(std::function<void()> listener) { clockListeners_.push_back(std::move(listener)); }
  // Called when CLKCON is written with the IDLE bit (2) set: the core stops
  // until an interrupt request. The register keeps the value written.
  void setIdleListener(std::function<void()> listener) { idleListener_ = std::move(listener); }
  // Called when CLKCON is written with the SLEEP bit (3) set.
  void setSleepListener(std::function<void()> listener) { sleepListener_ = std::move(listener); }

  std::uint32_t clkcon() const;
  std::uint32_t clkdivn() const;
  std::uint32_t camdivn() const;
  std::uint32_t mpllcon() const;

  // Every reset puts the PLLs and dividers back: the chip runs from Fin again.
  void reset(ResetCause cause) override;
  void state(StateIo& io) override;

 protected:
  void onWrite(const RegisterSpec& r, std::uint32_t written, std::uint32_t previous) override;

 private:
  using Outputs = std::array<std::uint64_t, 4>;  // FCLK, HCLK, PCLK, UCLK
  Outputs outputs() const;  // from the registers
  void announceChanges();  // takes the outputs and tells the listeners when one moved

  std::uint64_t finHz_;
  // A PLL runs once its control register has been written (whatever value);
  // until then the chip takes Fin.
  bool mpllWritten_ = false, upllWritten_ = false;
  Outputs clocks_{};
  std::vector<std::function<void()>> clockListeners_;
  std::function<void()> idleListener_, sleepListener_;
};

}  // namespace s3c2440
