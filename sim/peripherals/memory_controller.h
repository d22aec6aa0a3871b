// Memory controller (0x48000000): bank timing, SDRAM set-up and refresh. The
// model decides when the SDRAM serves accesses: once bank 6 is set to SDRAM,
// refresh is on and its mode register was written, and not in self refresh.
#pragma once

#include <cstdint>
#include <functional>

#include "peripherals/peripheral.h"

namespace s3c2440 {

class MemoryController final : public Peripheral {
 public:
  static constexpr std::uint32_t kBase = 0x48000000;

  explicit MemoryController(Diagnostics& diagnostics);

  bool sdramReady() const;   // set up: MT=3 in BANKCON6, refresh enabled, MRSRB6 written
  bool selfRefresh() const;  // REFRESH bit 22
  // Called when sdramReady() or selfRefresh() may have changed.
  void setSdramListener(std::function<void()> listener) { sdramListener_ = std::move(listener); }

  // Loads the registers the way a boot loader leaves them (SDRAM usable).
  void prepareAsLoader();

  std::uint32_t value(std::uint32_t offset) const;  // register at `offset`, for tests

  void reset() override;

 protected:
  std::uint32_t readRegister(const RegisterSpec& reg) override;
  void writeRegister(const RegisterSpec& reg, std::uint32_t value) override;

 private:
  void notifyIfChanged(bool wasReady, bool wasSelfRefresh);  // calls the SDRAM listener

  RegisterFile regs_;
  bool modeRegisterSet_ = false;
  std::function<void()> sdramListener_;
};

}  // namespace s3c2440
