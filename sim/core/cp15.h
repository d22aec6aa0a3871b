// Coprocessor 15 of the ARM920T as the guest sees it. The engine's TI925T
// model keeps most of it (control, translation base, domains, the data
// fault status and address, the PID, the TLB and cache operations) and its
// MMU uses them; what it gets wrong for an ARM920T is done here:
//
//  - c0: the main ID reads 0x41129200 (written into the engine, so its own
//    MRC reads it); the cache type, 0x0D172172, is a constant inside the
//    engine's translations, so that read is made here; other opcode_2
//    values read as the main ID (the ARMv4/v5 rule for unimplemented ID
//    registers).
//  - c5 opcode_2 1, the prefetch fault status: the TI925T has none (its c5
//    reads the data FSR whatever opcode_2 says).
//  - c9 and c10, cache and TLB lockdown: read back what was written (the
//    TI925T reads 0); there are no caches for them to lock.
//  - c15, the ARM920T's test and debug registers: not modelled, reported;
//    the TI925T would change its own ID on a write there.
//
// The executor finds every MCR and MRC to CP15 in the code the engine
// translates, wherever that code came from, and asks how to handle it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "base/state_io.h"

namespace s3c2440 {

class Cpu;
class Diagnostics;

struct Cp15Transfer {
  bool read;  // MRC
  unsigned crn, crm, opc1, opc2, rd;
  std::uint32_t instruction;
};

enum class Cp15Handling {
  Engine,    // the engine does it and nothing else depends on it
  Here,      // done here: the result is written and the instruction skipped
  Control,   // c1 written: the bus mode, the vectors and the caches change
  Mmu,       // c2, c3, c8 or c13 written: translations change
  Wait,      // c7, c0, 4: wait for interrupt
  Code,      // c7: the instruction cache invalidated, whole or a line: code written since takes effect
};

class Cp15 {
 public:
  static constexpr std::uint32_t kMainId = 0x41129200;
  static constexpr std::uint32_t kCacheType = 0x0D172172;

  Cp15(Cpu& cpu, Diagnostics& diagnostics) : cpu_(cpu), diagnostics_(diagnostics) {}

  // An ARM MCR or MRC to coprocessor 15, whatever its condition.
  static std::optional<Cp15Transfer> decode(std::uint32_t instruction);
  static Cp15Handling handling(const Cp15Transfer& t);

  void reset();  // the values at power-on; the main ID into the engine
  // The registers the engine keeps (control, translation base, domains,
  // fault status and address, process ID) and those kept here.
  void state(StateIo& io);
  // A transfer handled here: an MRC's value, or an MCR of `value`.
  std::uint32_t read(const Cp15Transfer& t);
  void write(const Cp15Transfer& t, std::uint32_t value);

  // What an abort leaves in the fault status and address registers.
  void dataAbort(std::uint32_t fsr, std::uint32_t far);
  void prefetchAbort(std::uint32_t fsr) { prefetchStatus_ = fsr; }
  std::uint32_t prefetchStatus() const { return prefetchStatus_; }

 private:
  std::uint32_t& lockdown(const Cp15Transfer& t);

  Cpu& cpu_;
  Diagnostics& diagnostics_;
  std::uint32_t prefetchStatus_ = 0;
  // c9 (data, instruction cache lockdown) and c10 (data, instruction TLB lockdown), by opcode_2 bit 0.
  std::array<std::uint32_t, 4> lockdown_{};
  bool testRegistersReported_ = false;
};

}  // namespace s3c2440
