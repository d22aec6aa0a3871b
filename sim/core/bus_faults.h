// What the bus says when an access finds nothing: the data and prefetch
// aborts of the core, reported with the address, the accessing instruction
// and why nothing answered there (SDRAM not set up or in self refresh, a
// block of the chip the board does not model, nothing fitted).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/diagnostics.h"
#include "core/memory.h"
#include "peripherals/memory_controller.h"

namespace s3c2440 {

struct DataAbort {
  std::uint32_t pc;    // the faulting instruction
  bool write;
  bool flashWrite;     // a write to NOR flash: the board cannot do that at all
  std::string access;  // "32-bit read at 0x... by the instruction at xmain+0x10"
};

class BusFaults {
 public:
  using Describe = std::function<std::string(std::uint32_t)>;
  BusFaults(const MemoryController& memctl, Diagnostics& diagnostics, Describe describe)
      : memctl_(memctl), diagnostics_(diagnostics), describe_(std::move(describe)) {}

  // Unicorn reports the failed access here before the engine stops.
  void noteBadAccess(std::uint32_t address, int size) {
    address_ = address;
    size_ = size;
  }

  // The data abort of the access just noted, made by an instruction of the
  // block [blockStart, blockStart + blockSize); reported unless it is a flash write.
  DataAbort dataAbort(bool write, std::uint32_t blockStart, std::uint32_t blockSize,
                      const std::function<std::uint32_t(std::uint32_t)>& fetch,
                      const std::function<std::uint32_t(int)>& reg, std::uint32_t cpsr,
                      const std::function<std::uint32_t(std::uint32_t)>& toBus = {});
  void reportPrefetchAbort(std::uint32_t pc);

  std::string whatIsAt(std::uint32_t address) const;
  std::uint32_t address() const { return address_; }  // of the access last noted

 private:
  // What the last data abort learnt: a guest in an abort loop faults in the
  // same place again and again, and finding the instruction and writing
  // its message cost more than the rest of the abort.
  struct Learnt {
    std::uint32_t blockStart = 0, blockSize = 0;  // 0: nothing learnt
    std::uint32_t pc = 0, address = 0;
    int size = 0;
    bool write = false, sdramReady = false, selfRefresh = false;  // what whatIsAt says depends on them
    std::string access, message;
  };
  bool sameMessage(const Learnt& l, std::uint32_t pc, bool write) const;

  const MemoryController& memctl_;
  Diagnostics& diagnostics_;
  Describe describe_;
  std::uint32_t address_ = 0;
  int size_ = 0;
  Learnt learnt_;
};

}  // namespace s3c2440
