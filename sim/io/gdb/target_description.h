// The ARM920T as gdb sees it: r0-r15 and cpsr (with the mode and flags
// spelt out), then the banked registers of every mode in a feature of their
// own, shown by `info registers banked`.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace s3c2440::gdb {

// The register numbers gdb uses in p/P: r0-r15 are 0-15 and cpsr is 25, as
// on every ARM gdb stub; the banked registers follow from 26.
inline constexpr int kCpsrRegno = 25;
inline constexpr int kFirstBankedRegno = 26;

// A banked register: `reg` is 8-14, or -1 for the mode's SPSR.
struct BankedRegister {
  const char* name;
  std::uint32_t mode;  // CPSR mode bits
  int reg;
};
std::span<const BankedRegister> bankedRegisters();

// The numbers in g/G order.
std::span<const int> registerNumbers();
bool isRegister(int regno);
// The banked register for `regno`, if it is one.
std::optional<BankedRegister> bankedRegister(int regno);

// The XML gdb reads with qXfer:features:read (annex "target.xml").
std::string_view targetDescription();

}  // namespace s3c2440::gdb
