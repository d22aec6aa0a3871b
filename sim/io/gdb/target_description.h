// The ARM920T as gdb sees it: r0-r15 and cpsr, with the mode and flags
// spelt out. The banked registers of the other modes are not described:
// gdb would list them all in every `info registers`; `monitor banked`
// shows them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace s3c2440::gdb {

// The register numbers gdb uses in p/P: r0-r15 are 0-15 and cpsr is 25, as
// on every ARM gdb stub.
inline constexpr int kCpsrRegno = 25;

// The numbers in g/G order.
std::span<const int> registerNumbers();
bool isRegister(int regno);

// The XML gdb reads with qXfer:features:read (annex "target.xml").
std::string_view targetDescription();

}  // namespace s3c2440::gdb
