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

  static constexpr Field kMemoryType{"MT", 15, 2};          // BANKCON6/7: 3 is SDRAM
  static constexpr Field kRefreshEnable{"REFEN", 23, 1};    // REFRESH
  static constexpr Field kSelfRefresh{"TREFMD", 22, 1};     // REFRESH: 1 is self refresh

  explicit MemoryController(Diagnostics& diagnostics);

  bool sdramReady() const;   // set up: MT=3 in BANKCON6, refresh enabled, MRSRB6 written
  bool selfRefresh() const;  // REFRESH bit 22
  // Called when sdramReady() or selfRefresh() may have changed.
  void setSdramListener(std::function<void()> listener) { sdramListener_ = std::move(listener); }

  // Loads the registers the way a boot loader leaves them (SDRAM usable).
  void prepareAsLoader();

  std::uint32_t value(std::uint32_t offset) const;  // register at `offset`, for tests

  // Every reset puts the controller back, and the SDRAM needs its mode register set again.
  void reset(ResetCause cause) override;
  void state(StateIo& io) override;

 protected:
  void onWrite(const RegisterSpec& r, std::uint32_t written, std::uint32_t previous) override;

 private:
  void announceChanges();  // calls the SDRAM listener when sdramReady() or selfRefresh() moved

  // The SDRAM chip's power-up sequence has run (the mode register was set).
  bool modeRegisterSet_ = false;
  bool announcedReady_ = false, announcedSelfRefresh_ = false;
  std::function<void()> sdramListener_;
};

}  // namespace s3c2440
