// The ARM920T core: Unicorn's TI925T model (ARMv4T) plus what Unicorn leaves
// to its user, exception entry as the ARM architecture defines it, the CP15
// state the board depends on, and access to banked registers.
#pragma once

#include <unicorn/unicorn.h>

#include "base/state_io.h"

#include <cstdint>

namespace s3c2440 {

enum class Mode : std::uint32_t {
  User = 0x10, Fiq = 0x11, Irq = 0x12, Supervisor = 0x13, Abort = 0x17, Undefined = 0x1B, System = 0x1F,
};
const char* modeName(Mode mode);
// One of the seven modes the core has (the five mode bits hold others).
constexpr bool isMode(Mode mode) {
  switch (mode) {
    case Mode::User: case Mode::Fiq: case Mode::Irq: case Mode::Supervisor:
    case Mode::Abort: case Mode::Undefined: case Mode::System: return true;
  }
  return false;
}

enum class Exception { Reset, Undefined, Swi, PrefetchAbort, DataAbort, Irq, Fiq };

inline constexpr std::uint32_t kCpsrThumb = 1u << 5;
inline constexpr std::uint32_t kCpsrF = 1u << 6;
inline constexpr std::uint32_t kCpsrI = 1u << 7;
inline constexpr std::uint32_t kCpsrModeMask = 0x1F;

// CP15 register 1 bits the board looks at.
inline constexpr std::uint32_t kCp15AlignmentCheck = 1u << 1;
inline constexpr std::uint32_t kCp15ICache = 1u << 12;
inline constexpr std::uint32_t kCp15HighVectors = 1u << 13;
inline constexpr std::uint32_t kCp15BusModeMask = 3u << 30;  // 00 fast bus, 11 asynchronous

class Cpu {
 public:
  static constexpr std::size_t kTranslationBufferBytes = 32u << 20;

  Cpu();
  ~Cpu();
  Cpu(const Cpu&) = delete;
  Cpu& operator=(const Cpu&) = delete;

  uc_engine* engine() const { return uc_; }

  std::uint32_t reg(int n) const;  // r0-r15 of the current mode
  void setReg(int n, std::uint32_t value);
  std::uint32_t pc() const { return reg(15); }
  void setPc(std::uint32_t value) { setReg(15, value); }
  std::uint32_t sp() const { return reg(13); }
  std::uint32_t lr() const { return reg(14); }
  std::uint32_t cpsr() const;
  // r0-r14 and the CPSR in one call.
  void readCore(std::uint32_t* r0to14, std::uint32_t* cpsr) const;
  void setCpsr(std::uint32_t value);  // switches the register bank with the mode
  std::uint32_t spsr() const;         // of the current mode
  void setSpsr(std::uint32_t value);
  Mode mode() const { return static_cast<Mode>(cpsr() & kCpsrModeMask); }

  // Banked registers of another mode, read without disturbing the running state.
  std::uint32_t bankedSp(Mode mode) { return banked(mode, &Cpu::sp); }
  std::uint32_t bankedLr(Mode mode) { return banked(mode, &Cpu::lr); }
  std::uint32_t bankedSpsr(Mode mode) { return banked(mode, &Cpu::spsr); }

  std::uint32_t cp15(int crn, int crm, int opc1 = 0, int opc2 = 0) const;
  void setCp15(int crn, int crm, int opc1, int opc2, std::uint32_t value);
  // CP15 c1, as last read: the guest changes it only with an MCR, after
  // which the executor calls refreshControl().
  std::uint32_t control() const { return control_; }
  void refreshControl() { control_ = cp15(1, 0); }
  bool fastBus() const { return (control() & kCp15BusModeMask) == 0; }
  std::uint32_t vectorBase() const { return (control() & kCp15HighVectors) ? 0xFFFF0000u : 0; }

  // Takes an exception: mode, banked LR = `returnLink` (the caller has added
  // the architecture's offset), SPSR = the CPSR before, I set (and F for FIQ
  // and reset), Thumb cleared, PC at the vector.
  void enterException(Exception exception, std::uint32_t returnLink);

  // The state after a reset of the core: Supervisor mode, IRQ and FIQ
  // disabled, caches and MMU off, fast bus mode, PC at the reset vector.
  void reset();
  // The registers of every mode: r8-r14 and the SPSR of each bank, then
  // the current mode's r0-r15 and the CPSR.
  void state(StateIo& io);

 private:
  std::uint32_t banked(Mode mode, std::uint32_t (Cpu::*read)() const);

  uc_engine* uc_ = nullptr;
  std::uint32_t control_ = 0;
};

}  // namespace s3c2440
