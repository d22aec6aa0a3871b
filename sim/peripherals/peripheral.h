// Base of every peripheral model: one block of memory-mapped registers.
//
// A model declares each register once: offset, width, reset value, access
// mode, the bits a write cannot change, whether its value moves with time
// between events, and its named fields. The register file is the storage;
// the base resolves an access to its register in constant time, applies the
// access mode, reports what the guest got wrong (no register there, the
// wrong width, a write to read-only bits, a read of a write-only register)
// and leaves the model only its behaviour: what a read returns when it is
// not the stored value, what a read does, what a write does.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/diagnostics.h"
#include "base/state_io.h"

namespace s3c2440 {

// Why the chip is being reset. Blocks keep or lose state by cause: the RTC
// runs on through everything but power-on, GSTATUS2 records the cause.
enum class ResetCause { PowerOn, Watchdog, WakeUp };
const char* resetCauseName(ResetCause cause);

enum class Access : std::uint8_t {
  ReadWrite,
  ReadOnly,         // writes are reported and ignored
  WriteOnly,        // reads are reported and return 0
  WriteOneToClear,  // a 1 written clears that bit; 0 leaves it
};

// A bit field of a register: bits [shift, shift + width).
struct Field {
  const char* name;
  std::uint8_t shift;
  std::uint8_t width;

  constexpr std::uint32_t mask() const {
    return (width >= 32 ? ~0u : ((1u << width) - 1)) << shift;
  }
  constexpr std::uint32_t get(std::uint32_t value) const { return (value & mask()) >> shift; }
  constexpr std::uint32_t set(std::uint32_t value, std::uint32_t field) const {
    return (value & ~mask()) | ((field << shift) & mask());
  }
};

struct RegisterSpec {
  const char* name;
  std::uint32_t offset;
  std::uint8_t width;  // bytes: 1, 2 or 4
  std::uint32_t resetValue = 0;
  Access access = Access::ReadWrite;
  std::uint32_t readOnlyBits = 0;  // bits a write leaves as they are (reported when it tries to change them)
  // Bits with nothing behind them that code commonly writes as ones (an
  // all-ones mask, a whole-port value): they read 0 and a write drops them
  // without a report.
  std::uint32_t unusedBits = 0;
  // The value read moves between events (a running counter): a loop reading
  // it is a timed wait, never a poll that only an event can end.
  bool variesWithTime = false;
  std::span<const Field> fields = {};
};

// The values of a block's registers, indexed like its register list.
class RegisterFile {
 public:
  RegisterFile() = default;
  explicit RegisterFile(std::span<const RegisterSpec> registers) : registers_(registers) { reset(); }
  void reset();
  void state(StateIo& io);
  std::uint32_t& operator[](const RegisterSpec& reg) { return values_[&reg - registers_.data()]; }
  std::uint32_t operator[](const RegisterSpec& reg) const { return values_[&reg - registers_.data()]; }

 private:
  std::span<const RegisterSpec> registers_;
  std::vector<std::uint32_t> values_;
};

class Peripheral {
 public:
  Peripheral(std::string name, std::uint32_t base, std::uint32_t size, Diagnostics& diagnostics);
  virtual ~Peripheral() = default;
  Peripheral(const Peripheral&) = delete;
  Peripheral& operator=(const Peripheral&) = delete;

  // The block's name in the register map ("UART0", "RTC").
  const std::string& name() const { return name_; }
  std::uint32_t base() const { return base_; }
  std::uint32_t size() const { return size_; }
  std::span<const RegisterSpec> registers() const { return registerList_; }

  // Bus side: `offset` from the block base, `width` in bytes (1, 2 or 4).
  std::uint32_t read(std::uint32_t offset, unsigned width);
  void write(std::uint32_t offset, unsigned width, std::uint32_t value);

  // What a read of `reg` would return now, without a read's side effects
  // (a debugger's view: URXH keeps its byte, UERSTAT keeps its bits).
  std::uint32_t peek(const RegisterSpec& reg) const { return current(reg); }

  // The register at `offset`, or null where the block has none.
  const RegisterSpec* findRegister(std::uint32_t offset) const;
  const RegisterSpec* findRegister(std::string_view name) const;
  // The register called `name`; throws std::out_of_range naming the block when it has none.
  const RegisterSpec& registerNamed(std::string_view name) const;

  // Back to the state after a reset of this cause; the default puts every
  // register at its reset value.
  virtual void reset(ResetCause cause);

  // Everything the model holds that a snapshot must carry: the register
  // file here; a model with more state extends it, base first.
  virtual void state(StateIo& io) { io(registerFile_); }

 protected:
  // Call once from the derived constructor with the model's register list.
  void defineRegisters(std::span<const RegisterSpec> registers);

  // Behaviour. Each default is that of a plain register.
  // The value a read returns now; no side effects (the debugger calls it too).
  virtual std::uint32_t current(const RegisterSpec& reg) const { return registerFile_[reg]; }
  // What a bus read does besides returning current(): a FIFO pops, a status clears.
  virtual void onRead(const RegisterSpec&) {}
  // Called before a bus write stores `value`, while the register still holds
  // its old value: a model whose counts are formulas of time folds them up to
  // now under the old settings here. Returning false refuses the write: the
  // register keeps its value, onWrite is not called, and the model reports why.
  virtual bool beforeWrite(const RegisterSpec&, std::uint32_t /*value*/) { return true; }
  // What a bus write does. The register file already holds the new value
  // (after the access mode and read-only bits); `written` is what the bus carried.
  virtual void onWrite(const RegisterSpec&, std::uint32_t /*written*/, std::uint32_t /*previous*/) {}

  std::uint32_t& reg(const RegisterSpec& r) { return registerFile_[r]; }
  std::uint32_t reg(const RegisterSpec& r) const { return registerFile_[r]; }

  Diagnostics& diagnostics_;

 private:
  const RegisterSpec* resolve(std::uint32_t offset, unsigned width, bool isWrite);
  std::uint32_t readRegister(const RegisterSpec& reg);  // access mode, current(), onRead()
  void writeRegister(const RegisterSpec& reg, std::uint32_t value);  // access mode, bits, the hooks

  std::string name_;
  std::uint32_t base_;
  std::uint32_t size_;
  std::span<const RegisterSpec> registerList_;
  std::vector<const RegisterSpec*> byWord_;  // offset / 4 -> register

 protected:
  RegisterFile registerFile_;
};

}  // namespace s3c2440
