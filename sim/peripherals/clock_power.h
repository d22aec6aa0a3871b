// Clock and power management (0x4C000000): the PLLs and dividers that give
// FCLK, HCLK, PCLK and UCLK from the crystal, the peripheral clock gates and
// the idle and sleep requests of CLKCON.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "peripherals/peripheral.h"

namespace s3c2440 {

class ClockPower final : public Peripheral {
 public:
  static constexpr std::uint32_t kBase = 0x4C000000;
  static constexpr std::uint64_t kDefaultFinHz = 12'000'000;

  ClockPower(Diagnostics& diagnostics, std::uint64_t finHz = kDefaultFinHz);

  std::uint64_t fin() const { return finHz_; }
  std::uint64_t mpll() const;  // Fin until MPLLCON is first written
  std::uint64_t upll() const;
  std::uint64_t fclk() const;
  std::uint64_t hclk() const;
  std::uint64_t pclk() const;
  std::uint64_t uclk() const;
  // The core's clock: FCLK in asynchronous bus mode, HCLK in fast bus mode.
  std::uint64_t coreClock(bool fastBus) const { return fastBus ? hclk() : fclk(); }

  // Called after FCLK, HCLK, PCLK or UCLK changed, at the virtual time of the write.
  void addClockListener(std::function<void()> listener) { clockListeners_.push_back(std::move(listener)); }
  // Called when CLKCON is written with the IDLE bit (2) set: the core stops
  // until an interrupt request. The register keeps the value written.
  void setIdleListener(std::function<void()> listener) { idleListener_ = std::move(listener); }
  // Called when CLKCON is written with the SLEEP bit (3) set.
  void setSleepListener(std::function<void()> listener) { sleepListener_ = std::move(listener); }

  std::uint32_t clkcon() const { return clkcon_; }
  std::uint32_t clkdivn() const { return clkdivn_; }
  std::uint32_t camdivn() const { return camdivn_; }
  std::uint32_t mpllcon() const { return mpllcon_; }

  void reset() override;

 protected:
  std::uint32_t readRegister(const RegisterSpec& reg) override;
  void writeRegister(const RegisterSpec& reg, std::uint32_t value) override;

 private:
  void clocksChanged();

  std::uint64_t finHz_;
  std::uint32_t locktime_ = 0, mpllcon_ = 0, upllcon_ = 0, clkcon_ = 0, clkslow_ = 0,
                clkdivn_ = 0, camdivn_ = 0;
  bool mpllWritten_ = false, upllWritten_ = false;
  std::vector<std::function<void()>> clockListeners_;
  std::function<void()> idleListener_, sleepListener_;
};

}  // namespace s3c2440
