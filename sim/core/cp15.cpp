/*
 * Decodes CP15 transfers, sorts them by who has to act, and carries out the ones the engine does
 * not. An instruction passes through decode, then handling; read and write are meant for those
 * classed as Here. Register state is split between the engine, reached through cpu_, and the
 * members here, so state() has to cover both.
 */
#include "core/cp15.h"

#include <fmt/format.h>

#include "core/cpu.h"
#include "base/diagnostics.h"

namespace s3c2440 {

std::optional<Cp15Transfer> Cp15::decode(std::uint32_t insn) {
  // cond 1110 opc1 L CRn Rd 1111 opc2 1 CRm
  if ((insn & 0x0F000F10) != 0x0E000F10 || (insn >> 28) == 0xF) return std::nullopt;
  // For example, 0xEE070F90 gives a write with crn 7, crm 0, opc2 4 and rd 0, which handling
  // classes as Wait.
  return Cp15Transfer{(insn >> 20 & 1) != 0, insn >> 16 & 0xF, insn & 0xF, insn >> 21 & 7, insn >> 5 & 7,
                      insn >> 12 & 0xF, insn};
}

Cp15Handling Cp15::handling(const Cp15Transfer& t) {
  switch (t.crn) {
    // A read with opcode_2 0 can stay with the engine because reset() put the main ID there.
    case 0: return t.read && t.opc2 != 0 ? Cp15Handling::Here : Cp15Handling::Engine;
    case 1: return t.read ? Cp15Handling::Engine : Cp15Handling::Control;
    case 2:
    case 3:
    case 8:
    case 13: return t.read ? Cp15Handling::Engine : Cp15Handling::Mmu;
    case 5: return t.opc2 == 1 ? Cp15Handling::Here : Cp15Handling::Engine;
    case 7:
      if (t.read) return Cp15Handling::Engine;
      if (t.crm == 0 && t.opc2 == 4) return Cp15Handling::Wait;
      if ((t.crm == 5 && t.opc2 <= 2) || (t.crm == 7 && t.opc2 == 0)) return Cp15Handling::Code;
      return Cp15Handling::Engine;
    case 9:
    case 10:
    case 15: return Cp15Handling::Here;
    default: return Cp15Handling::Engine;
  }
}

// testRegistersReported_ is left as it is, so a reset does not bring the c15 report back.
void Cp15::reset() {
  cpu_.setCp15(0, 0, 0, 0, kMainId);
  prefetchStatus_ = 0;
  lockdown_.fill(0);
}

void Cp15::state(StateIo& io) {
  struct Kept {
    int crn, opc2;
  };
  // Values go through io unnamed, so saving and restoring depend on this order. Each crn must be
  // one Cpu::cp15 accepts, or saving throws.
  constexpr Kept kEngine[] = {{1, 0}, {2, 0}, {3, 0}, {5, 0}, {6, 0}, {13, 0}};
  for (const Kept& r : kEngine) {
    std::uint32_t value = io.restoring() ? 0 : cpu_.cp15(r.crn, 0, 0, r.opc2);
    io(value);
    if (io.restoring()) cpu_.setCp15(r.crn, 0, 0, r.opc2, value);
  }
  io(prefetchStatus_);
  io(lockdown_);
  io(testRegistersReported_);
}

// Slots 0 and 1 are c9, 2 and 3 are c10: c10 with opcode_2 1 uses slot 3.
std::uint32_t& Cp15::lockdown(const Cp15Transfer& t) { return lockdown_[(t.crn == 10 ? 2 : 0) + (t.opc2 & 1)]; }

std::uint32_t Cp15::read(const Cp15Transfer& t) {
  switch (t.crn) {
    case 0: return t.opc2 == 1 ? kCacheType : kMainId;
    case 5: return prefetchStatus_;
    case 9:
    case 10: return lockdown(t);
    default: break;
  }
  if (!testRegistersReported_) {
    testRegistersReported_ = true;
    diagnostics_.unimplemented("cpu", fmt::format("CP15 c15 (test and debug registers, crm {} opcode_2 {}): "
                                                  "reads 0, writes are ignored",
                                                  t.crm, t.opc2));
  }
  return 0;
}

void Cp15::write(const Cp15Transfer& t, std::uint32_t value) {
  switch (t.crn) {
    case 0: return;  // read only
    case 5: prefetchStatus_ = value; return;
    case 9:
    case 10: lockdown(t) = value; return;
    // Called only for its one-time report; the value is dropped.
    default: read(t);  // reported
  }
}

// These go into the engine because the guest's own reads of c5 and c6 are answered there.
void Cp15::dataAbort(std::uint32_t fsr, std::uint32_t far) {
  cpu_.setCp15(5, 0, 0, 0, fsr);
  cpu_.setCp15(6, 0, 0, 0, far);
}

}  // namespace s3c2440
