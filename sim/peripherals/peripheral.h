// Base of every peripheral model: one block of memory-mapped registers.
// A model lists its registers (offset, name, width, reset value); the base
// resolves an access to its register in constant time, reports accesses to
// offsets where the block has no register and accesses of the wrong width,
// and hands the rest to the model's readRegister/writeRegister.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/diagnostics.h"

namespace s3c2440 {

struct RegisterSpec {
  const char* name;
  std::uint32_t offset;
  std::uint8_t width;  // bytes: 1 or 4
  std::uint32_t resetValue;
};

class Peripheral {
 public:
  Peripheral(std::string name, std::uint32_t base, std::uint32_t size, Diagnostics& diagnostics);
  virtual ~Peripheral() = default;
  Peripheral(const Peripheral&) = delete;
  Peripheral& operator=(const Peripheral&) = delete;

  const std::string& name() const { return name_; }
  std::uint32_t base() const { return base_; }
  std::uint32_t size() const { return size_; }

  // Bus side: `offset` from the block base, `width` in bytes (1, 2 or 4).
  std::uint32_t read(std::uint32_t offset, unsigned width);
  void write(std::uint32_t offset, unsigned width, std::uint32_t value);

  // Back to the power-on state: every register at its reset value.
  virtual void reset() = 0;

  // The register at `offset`, or null where the block has none.
  const RegisterSpec* findRegister(std::uint32_t offset) const;

 protected:
  // Call once from the derived constructor with the model's register list.
  void defineRegisters(std::span<const RegisterSpec> registers);

  virtual std::uint32_t readRegister(const RegisterSpec& reg) = 0;
  virtual void writeRegister(const RegisterSpec& reg, std::uint32_t value) = 0;

  Diagnostics& diagnostics_;

 private:
  const RegisterSpec* resolve(std::uint32_t offset, unsigned width, bool isWrite);

  std::string name_;
  std::uint32_t base_;
  std::uint32_t size_;
  std::span<const RegisterSpec> registers_;
  std::vector<const RegisterSpec*> byWord_;  // offset / 4 -> register
};

// Storage for registers whose behaviour is "holds what was written": models
// keep their plain registers here, indexed like their register list.
class RegisterFile {
 public:
  explicit RegisterFile(std::span<const RegisterSpec> registers) : registers_(registers) { reset(); }
  void reset();
  std::uint32_t& operator[](const RegisterSpec& reg) { return values_[&reg - registers_.data()]; }
  std::uint32_t operator[](const RegisterSpec& reg) const { return values_[&reg - registers_.data()]; }

 private:
  std::span<const RegisterSpec> registers_;
  std::vector<std::uint32_t> values_;
};

}  // namespace s3c2440
