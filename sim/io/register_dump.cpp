/*
 * Formats the core's registers as text and, once dumpRegistersOnAborts() has installed its
 * observer, prints them at faults. The dump reads the registers of the mode the core is in and
 * asks a callback to place pc and lr; the Board overload supplies board.describe(). Mode bits are
 * checked before they are named, so a corrupt status register still gives a readable block.
 */
#include "io/register_dump.h"

#include <fmt/format.h>

#include <cstdio>
#include <memory>
#include <set>
#include <tuple>

#include "core/board.h"

namespace s3c2440 {
namespace {

// The mode's short name ("svc"), or null for bits that name no mode.
const char* shortModeName(std::uint32_t psr) {
  // Bits outside these seven values are not cast to Mode; callers test for null instead.
  switch (psr & kCpsrModeMask) {
    case 0x10: case 0x11: case 0x12: case 0x13: case 0x17: case 0x1B: case 0x1F:
      return modeName(static_cast<Mode>(psr & kCpsrModeMask));
  }
  return nullptr;
}

// User (0x10) and System (0x1F) mode have no spsr, so registerDump() must not read one there.
bool hasSpsr(std::uint32_t cpsr) {
  const std::uint32_t m = cpsr & kCpsrModeMask;
  return m != 0x10 && m != 0x1F && shortModeName(cpsr);
}

}  // namespace

std::string describeStatus(std::uint32_t psr) {
  const char* mode = shortModeName(psr);
  std::string s = mode ? fmt::format("[ {}", mode) : fmt::format("[ mode {:#04x}?", psr & kCpsrModeMask);
  if (psr & kCpsrThumb) s += " T";
  if (psr & kCpsrI) s += " I";
  if (psr & kCpsrF) s += " F";
  s += ' ';
  s += (psr & (1u << 31)) ? 'N' : 'n';
  s += (psr & (1u << 30)) ? 'Z' : 'z';
  s += (psr & (1u << 29)) ? 'C' : 'c';
  s += (psr & (1u << 28)) ? 'V' : 'v';
  return s + " ]";
}

std::string registerDump(Cpu& cpu, const std::function<std::string(std::uint32_t)>& where) {
  const std::uint32_t cpsr = cpu.cpsr();
  const char* mode = shortModeName(cpsr);
  std::string s = fmt::format("registers ({} mode):\n", mode ? mode : "unknown");
  for (int row = 0; row < 4; ++row) {
    s += " ";
    for (int col = 0; col < 4; ++col) {
      const int n = row * 4 + col;
      static constexpr const char* kNames[16] = {"r0", "r1", "r2", "r3", "r4",  "r5", "r6", "r7",
                                                 "r8", "r9", "r10", "r11", "r12", "sp", "lr", "pc"};
      s += fmt::format(" {:>3} {:08x}", kNames[n], cpu.reg(n));
    }
    s += "\n";
  }
  s += fmt::format("  pc   {:08x} {}\n", cpu.pc(), where(cpu.pc()));
  s += fmt::format("  lr   {:08x} {}\n", cpu.lr(), where(cpu.lr()));
  s += fmt::format("  cpsr {:08x} {}\n", cpsr, describeStatus(cpsr));
  if (hasSpsr(cpsr)) {
    const std::uint32_t spsr = cpu.spsr();
    s += fmt::format("  spsr {:08x} {}\n", spsr, describeStatus(spsr));
  }
  if (mode) s += fmt::format("  sp_{} {:08x}  lr_{} {:08x}\n", mode, cpu.sp(), mode, cpu.lr());
  return s;
}

std::string registerDump(Board& board) {
  return registerDump(board.cpu(), [&board](std::uint32_t a) { return board.describe(a); });
}

void dumpRegistersOnAborts(Board& board, std::FILE* out) {
  // Shared by the copies std::function may make of the observer, so they count into one set.
  auto dumped = std::make_shared<std::set<std::tuple<Exception, std::uint32_t, std::uint32_t>>>();
  board.setFaultObserver([&board, out, dumped](Exception e) {
    const Cpu& cpu = board.cpu();
    // The key is the exception, lr and the mode it came from, so a fault repeated in a loop prints
    // once. The 33rd different key makes the size 33, which prints the closing notice instead of a
    // dump; from then on the size test returns first.
    if (dumped->size() > kMaxRegisterDumps || !dumped->insert({e, cpu.lr(), cpu.spsr() & kCpsrModeMask}).second)
      return;
    if (dumped->size() > kMaxRegisterDumps) {
      std::fputs(fmt::format("{} register dumps shown; the faults that follow are only counted\n", kMaxRegisterDumps).c_str(), out);
      return;
    }
    const char* what = e == Exception::DataAbort       ? "data abort"
                       : e == Exception::PrefetchAbort ? "prefetch abort"
                                                       : "undefined instruction";
    std::fputs(fmt::format("after the {}: {}", what, registerDump(board)).c_str(), out);
  });
}

}  // namespace s3c2440
