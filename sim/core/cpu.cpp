#include "core/cpu.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <stdexcept>
#include <string>

namespace s3c2440 {
namespace {

constexpr int kRegisterIds[16] = {
    UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,  UC_ARM_REG_R4,  UC_ARM_REG_R5,
    UC_ARM_REG_R6, UC_ARM_REG_R7, UC_ARM_REG_R8,  UC_ARM_REG_R9,  UC_ARM_REG_R10, UC_ARM_REG_R11,
    UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR, UC_ARM_REG_PC};

void check(uc_err err, const char* what) {
  if (err != UC_ERR_OK) throw std::runtime_error(std::string("unicorn: ") + what + ": " + uc_strerror(err));
}

struct ExceptionEntry {
  Mode mode;
  std::uint32_t vector;
  bool maskFiq;
};

ExceptionEntry entryFor(Exception e) {
  switch (e) {
    case Exception::Reset: return {Mode::Supervisor, 0x00, true};
    case Exception::Undefined: return {Mode::Undefined, 0x04, false};
    case Exception::Swi: return {Mode::Supervisor, 0x08, false};
    case Exception::PrefetchAbort: return {Mode::Abort, 0x0C, false};
    case Exception::DataAbort: return {Mode::Abort, 0x10, false};
    case Exception::Irq: return {Mode::Irq, 0x18, false};
    case Exception::Fiq: return {Mode::Fiq, 0x1C, true};
  }
  return {Mode::Supervisor, 0, true};
}

uc_arm_cp_reg cp15Register(int crn, int crm, int opc1, int opc2) {
  uc_arm_cp_reg r{};
  r.cp = 15;
  r.crn = static_cast<std::uint32_t>(crn);
  r.crm = static_cast<std::uint32_t>(crm);
  r.opc1 = static_cast<std::uint32_t>(opc1);
  r.opc2 = static_cast<std::uint32_t>(opc2);
  return r;
}

}  // namespace

const char* modeName(Mode mode) {
  switch (mode) {
    case Mode::User: return "usr";
    case Mode::Fiq: return "fiq";
    case Mode::Irq: return "irq";
    case Mode::Supervisor: return "svc";
    case Mode::Abort: return "abt";
    case Mode::Undefined: return "und";
    case Mode::System: return "sys";
  }
  return "???";
}

Cpu::Cpu() {
  check(uc_open(UC_ARCH_ARM, UC_MODE_ARM, &uc_), "open");
  check(uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_TI925T), "select the TI925T core");
  // 32 MiB of translated code instead of the default 1 GiB: the firmware's
  // hot code is a few hundred KiB, and setting the large one up is a third
  // of a process's start-up. A guest that fills it only has it flushed
  // (by the executor, core/translation_budget.h).
  check(uc_ctl_set_tcg_buffer_size(uc_, kTranslationBufferBytes), "size the translation buffer");
}

Cpu::~Cpu() {
  if (uc_) uc_close(uc_);
}

std::uint32_t Cpu::reg(int n) const {
  std::uint32_t v = 0;
  uc_reg_read(uc_, kRegisterIds[n], &v);
  return v;
}

void Cpu::setReg(int n, std::uint32_t value) { uc_reg_write(uc_, kRegisterIds[n], &value); }

std::uint32_t Cpu::cpsr() const {
  std::uint32_t v = 0;
  uc_reg_read(uc_, UC_ARM_REG_CPSR, &v);
  return v;
}

void Cpu::readCore(std::uint32_t* r0to14, std::uint32_t* cpsr) const {
  int ids[16];
  void* values[16];
  for (int n = 0; n < 15; ++n) {
    ids[n] = kRegisterIds[n];
    values[n] = r0to14 + n;
  }
  ids[15] = UC_ARM_REG_CPSR;
  values[15] = cpsr;
  uc_reg_read_batch(uc_, ids, values, 16);
}

void Cpu::setCpsr(std::uint32_t value) { uc_reg_write(uc_, UC_ARM_REG_CPSR, &value); }

std::uint32_t Cpu::spsr() const {
  std::uint32_t v = 0;
  uc_reg_read(uc_, UC_ARM_REG_SPSR, &v);
  return v;
}

void Cpu::setSpsr(std::uint32_t value) { uc_reg_write(uc_, UC_ARM_REG_SPSR, &value); }

std::uint32_t Cpu::banked(Mode mode, std::uint32_t (Cpu::*read)() const) {
  const std::uint32_t saved = cpsr();
  setCpsr((saved & ~kCpsrModeMask) | static_cast<std::uint32_t>(mode));
  const std::uint32_t v = (this->*read)();
  setCpsr(saved);
  return v;
}

std::uint32_t Cpu::cp15(int crn, int crm, int opc1, int opc2) const {
  // Unicorn keeps ID, control, translation base, domain, fault status and
  // address, and process ID; a read of an operation-only register (c7, c8,
  // c10 ...) would abort inside it.
  constexpr int kKept[] = {0, 1, 2, 3, 5, 6, 13};
  if (std::find(std::begin(kKept), std::end(kKept), crn) == std::end(kKept))
    throw std::invalid_argument("CP15 c" + std::to_string(crn) + " holds no state the core model keeps");
  uc_arm_cp_reg r = cp15Register(crn, crm, opc1, opc2);
  uc_reg_read(uc_, UC_ARM_REG_CP_REG, &r);
  return static_cast<std::uint32_t>(r.val);
}

void Cpu::setCp15(int crn, int crm, int opc1, int opc2, std::uint32_t value) {
  uc_arm_cp_reg r = cp15Register(crn, crm, opc1, opc2);
  r.val = value;
  uc_reg_write(uc_, UC_ARM_REG_CP_REG, &r);
  if (crn == 1) refreshControl();
}

void Cpu::enterException(Exception exception, std::uint32_t returnLink) {
  const ExceptionEntry entry = entryFor(exception);
  const std::uint32_t old = cpsr();
  std::uint32_t next = (old & ~(kCpsrModeMask | kCpsrThumb)) | static_cast<std::uint32_t>(entry.mode) | kCpsrI;
  if (entry.maskFiq) next |= kCpsrF;
  // Order matters to Unicorn: the CPSR write switches the bank, then the
  // banked SPSR and LR are written, and the PC last.
  setCpsr(next);
  setSpsr(old);
  setReg(14, returnLink);
  setPc(vectorBase() + entry.vector);
}

void Cpu::state(StateIo& io) {
  constexpr Mode kBanks[] = {Mode::System, Mode::Fiq, Mode::Irq, Mode::Supervisor, Mode::Abort, Mode::Undefined};
  std::uint32_t current = cpsr();
  io(current);
  for (Mode mode : kBanks) {
    setCpsr(static_cast<std::uint32_t>(mode) | kCpsrI | kCpsrF);
    std::array<std::uint32_t, 8> bank{};  // r8-r14, SPSR (System has none)
    const int kept = mode == Mode::System ? 7 : 8;
    if (!io.restoring()) {
      for (int n = 0; n < 7; ++n) bank[n] = reg(8 + n);
      if (kept == 8) bank[7] = spsr();
    }
    io(bank);
    if (io.restoring()) {
      for (int n = 0; n < 7; ++n) setReg(8 + n, bank[n]);
      if (kept == 8) setSpsr(bank[7]);
    }
  }
  setCpsr(current);
  std::array<std::uint32_t, 16> regs{};
  for (int n = 0; n < 16 && !io.restoring(); ++n) regs[n] = reg(n);
  io(regs);
  for (int n = 0; n < 16 && io.restoring(); ++n) setReg(n, regs[n]);
}

void Cpu::reset() {
  setCpsr(0x000000D3);
  setCp15(1, 0, 0, 0, 0x00000078);  // MMU, caches, high vectors off; fast bus mode; W, P, D, L read 1
  setPc(0);
}

}  // namespace s3c2440
