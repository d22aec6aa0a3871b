// The core's side of the peripheral bus: the engine's MMIO callbacks, each
// access made at its own instruction's instant by the instruction the
// block's code says made it, unaligned accesses shaped as the ARM920T makes
// them, and the access log.
#pragma once

#include <unicorn/unicorn.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "base/virtual_time.h"
#include "core/fault_locator.h"

namespace s3c2440 {

class Executor;
class Peripheral;

class MmioBus {
 public:
  explicit MmioBus(Executor& run) : run_(run) {}
  MmioBus(const MmioBus&) = delete;
  MmioBus& operator=(const MmioBus&) = delete;

  void map(const std::vector<Peripheral*>& devices);
  // Whether [address, address + length) touches a mapped device.
  bool maps(std::uint32_t address, std::uint32_t length) const;
  // An unaligned access's parts belong to one instruction: none survives a reset.
  void afterReset() { split_.reset(); }

 private:
  struct Region {
    MmioBus* bus;
    Peripheral* device;
  };
  struct Access {
    Peripheral& device;
    std::uint32_t offset, address;
    std::uint32_t pc;  // the accessing instruction
    Time instant;
  };
  // The parts of an unaligned peripheral access still to come (see splitLoadPart).
  struct SplitAccess {
    std::uint64_t pass;  // the instructions retired when its block began
    std::uint32_t pc, next, value;
    unsigned size, remaining;  // remaining: byte writes of a store still to drop
  };

  static std::uint64_t onMmioRead(uc_engine* uc, std::uint64_t offset, unsigned size, void* region);
  static void onMmioWrite(uc_engine* uc, std::uint64_t offset, unsigned size, std::uint64_t value, void* region);
  std::uint32_t accessingInstruction(std::uint32_t address);
  Access accessAt(const Region& region, std::uint64_t offset);
  void logAccess(const Access& a, std::uint32_t value, unsigned size, bool write);
  bool splitLoadPart(std::uint32_t pc, std::uint32_t address, unsigned size, std::uint32_t& value);
  void noteLoad(std::uint32_t pc, std::uint32_t address, unsigned size, std::uint32_t& value);
  bool alignStore(std::uint32_t pc, std::uint32_t& address, unsigned& size, std::uint64_t& value);

  Executor& run_;
  AccessSites accessSites_;
  std::vector<Region> regions_;
  std::optional<SplitAccess> split_;
};

}  // namespace s3c2440
