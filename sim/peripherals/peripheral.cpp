/*
 * Carries a bus access from an offset to a register and applies the rules common to all blocks.
 * read() and write() look the register up through resolve(), then pass it to readRegister() or
 * writeRegister(), which apply the access mode and call the model's hooks around the stored value.
 * Guest mistakes go to the diagnostics and do not throw; asking for an unknown register by name
 * does.
 */
#include "peripherals/peripheral.h"

#include <fmt/format.h>

#include <stdexcept>

namespace s3c2440 {

const char* resetCauseName(ResetCause cause) {
  switch (cause) {
    case ResetCause::PowerOn: return "power-on reset";
    case ResetCause::Watchdog: return "watchdog reset";
    case ResetCause::WakeUp: return "wake-up from sleep";
  }
  return "reset";
}

Peripheral::Peripheral(std::string name, std::uint32_t base, std::uint32_t size,
                       Diagnostics& diagnostics)
    : diagnostics_(diagnostics), name_(std::move(name)), base_(base), size_(size) {}

// The register list is referenced, not copied, so it must outlive the block. Each 32-bit word has
// one slot: of two registers sharing a word, the later one would be found. at() throws for an
// offset beyond the block's size.
void Peripheral::defineRegisters(std::span<const RegisterSpec> registers) {
  registerFile_ = RegisterFile(registers);
  registerList_ = registers;
  byWord_.assign((size_ + 3) / 4, nullptr);
  for (const auto& r : registers) byWord_.at(r.offset / 4) = &r;
}

const RegisterSpec* Peripheral::findRegister(std::uint32_t offset) const {
  return offset / 4 < byWord_.size() ? byWord_[offset / 4] : nullptr;
}

const RegisterSpec* Peripheral::findRegister(std::string_view name) const {
  for (const auto& r : registerList_)
    if (name == r.name) return &r;
  return nullptr;
}

const RegisterSpec& Peripheral::registerNamed(std::string_view name) const {
  if (const RegisterSpec* reg = findRegister(name)) return *reg;
  throw std::out_of_range(fmt::format("{} has no register {}", name_, name));
}

const RegisterSpec* Peripheral::resolve(std::uint32_t offset, unsigned width, bool isWrite) {
  const RegisterSpec* reg = findRegister(offset);
  if (!reg) {
    diagnostics_.guestError(name_, fmt::format("{}-bit {} at {:#010x}, where {} has no register",
                                               width * 8, isWrite ? "write" : "read",
                                               base_ + offset, name_));
    return nullptr;
  }
  // A wrong width or offset is reported, yet the access still goes ahead on the register found.
  if (width != reg->width || offset != reg->offset) {
    diagnostics_.guestError(
        name_, fmt::format("{}-bit {} of {} at {:#010x}; the register is {}-bit at {:#010x}",
                           width * 8, isWrite ? "write" : "read", reg->name, base_ + offset,
                           reg->width * 8, base_ + reg->offset));
  }
  return reg;
}

std::uint32_t Peripheral::read(std::uint32_t offset, unsigned width) {
  const RegisterSpec* reg = resolve(offset, width, false);
  if (!reg) return 0;
  std::uint32_t value = readRegister(*reg);
  // Picks the addressed bytes: a byte read at offset + 1 of a register holding 0x00AA0675 gives
  // 0x06. Full-width reads skip this, as shifting a 32-bit 1 by 32 is undefined.
  if (width < 4) value = (value >> (8 * (offset - reg->offset))) & ((1u << (8 * width)) - 1);
  return value;
}

void Peripheral::write(std::uint32_t offset, unsigned width, std::uint32_t value) {
  const RegisterSpec* reg = resolve(offset, width, true);
  if (!reg) return;
  if (reg->width < 4) value &= (1u << (8 * reg->width)) - 1;
  writeRegister(*reg, value);
}

std::uint32_t Peripheral::readRegister(const RegisterSpec& reg) {
  if (reg.access == Access::WriteOnly) {
    diagnostics_.guestError(name_, fmt::format("read of {}, which is write-only; returns 0", reg.name));
    return 0;
  }
  // Taken before onRead(), whose side effects may change what current() returns.
  const std::uint32_t value = current(reg);
  onRead(reg);
  return value;
}

void Peripheral::writeRegister(const RegisterSpec& reg, std::uint32_t value) {
  if (reg.access == Access::ReadOnly) {
    diagnostics_.guestError(name_, fmt::format("write of {:#x} to {}, which is read-only; ignored", value, reg.name));
    return;
  }
  if (!beforeWrite(reg, value)) return;
  std::uint32_t& stored = registerFile_[reg];
  const std::uint32_t previous = stored;
  const std::uint32_t kept = value & ~reg.unusedBits;
  if (reg.access == Access::WriteOneToClear) {
    // With 0b0110 stored, writing 0b0010 leaves 0b0100.
    stored &= ~kept;
  } else {
    if ((kept ^ previous) & reg.readOnlyBits) {
      diagnostics_.guestError(
          name_, fmt::format("write of {:#x} to {} tries to change read-only bits {:#x}; they stay {:#x}", value,
                             reg.name, (kept ^ previous) & reg.readOnlyBits, previous & reg.readOnlyBits));
    }
    // With 0x5 stored and bit 0 read-only, writing 0x2 stores 0x3, after a report that bit 0 stays
    // 1.
    stored = (previous & reg.readOnlyBits) | (kept & ~reg.readOnlyBits);
  }
  // Passes the value before unused and read-only bits were masked out, so a model can see ones
  // that the stored result no longer shows.
  onWrite(reg, value, previous);
}

void Peripheral::reset(ResetCause) { registerFile_.reset(); }

void RegisterFile::reset() {
  values_.resize(registers_.size());
  for (std::size_t i = 0; i < registers_.size(); ++i) values_[i] = registers_[i].resetValue;
}

void RegisterFile::state(StateIo& io) {
  io(values_);
  // operator[] does not check its index, so a loaded state with fewer values would be read past
  // its end.
  if (values_.size() != registers_.size())
    throw StateError("state holds " + std::to_string(values_.size()) + " registers for a block of " +
                     std::to_string(registers_.size()));
}

}  // namespace s3c2440
