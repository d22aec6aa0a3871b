// Guests that do what a beginner's image does first: loop in exceptions with
// and without a vector table, run undefined instructions, spin in Thumb
// state, jump to nothing, store to flash, storm the bus or the interrupt
// line, overflow their stack, sleep with nothing to wake them. Each boots
// from flash: vectors at 0, the program at 0x100, which first arms the
// watchdog (a short count, resetting) or stops it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "guest_program.h"

namespace s3c2440::guest {

inline constexpr std::uint32_t kStart = 0x100;
inline constexpr std::uint32_t kWtcon = 0x53000000, kWtcnt = 0x53000008;
inline constexpr std::uint32_t kWatchdogCount = 0x200;  // 16 PCLK cycles a count: 683 us at 12 MHz

enum class Vectors { Spinning, Erased, Returning, PrefetchToNothing };

struct HostileGuest {
  const char* name;
  Vectors vectors;
  std::function<void(Asm&)> body;
  const char* diagnostic;  // what the emulator says about it ("" when it is quiet)
  bool watchdogResets;     // whether an armed watchdog resets the board (not in sleep: its clock stops)
  bool haltsForGood;       // with the watchdog stopped and every interrupt off, nothing can ever run again
};

// Vectors: every one a branch to itself, erased flash, or each returning as
// its exception's handler would (the abort ones retry the instruction).
// The reset vector always branches to the program.
inline std::vector<std::uint32_t> vectorTable(Vectors kind) {
  std::vector<std::uint32_t> v;
  switch (kind) {
    case Vectors::Spinning: v.assign(8, 0xEAFFFFFE); break;
    case Vectors::Erased: v.assign(8, kErased); break;
    case Vectors::Returning:
      v = {0, kReturnNext, kReturnNext, kReturnFromAbort, kReturnFromAbort, 0xEAFFFFFE, kReturnFromAbort,
           kReturnFromAbort};
      break;
    case Vectors::PrefetchToNothing:  // the prefetch abort vector jumps where nothing is fitted, again and again
      v.assign(8, 0xEAFFFFFE);
      v[3] = 0xE51FF004;  // ldr pc, [pc, #-4]: the next word
      v[4] = 0x20000000;
      break;
  }
  v[0] = 0xEA000000 | ((kStart - 8) >> 2);  // b kStart
  return v;
}

// The program at kStart: the watchdog armed (or stopped), then the body.
inline std::vector<std::uint32_t> program(const HostileGuest& g, bool armWatchdog) {
  Asm a(kStart);
  if (armWatchdog) a.poke(kWtcnt, kWatchdogCount).poke(kWtcon, 0x21);  // prescaler 0, 1/16, on, reset
  else a.poke(kWtcon, 0);
  g.body(a);
  return a.words();
}

// UART0 at 125000 baud from a 12 MHz PCLK (UBRDIV 5; 8N1, polled), then `text`
// byte by byte, each once the holding register is free.
inline void print(Asm& a, const std::string& text) {
  a.poke(0x50000000, 3).poke(0x50000004, 5).poke(0x50000028, 5);
  a.ldr(1, 0x50000000);
  for (char c : text) {
    const std::uint32_t wait = a.here();
    a.ldrw(0, 1, 0x10).tst(0, 2).beq(wait);  // UTRSTAT: transmit buffer empty
    a.mov(0, static_cast<std::uint8_t>(c)).strb(0, 1, 0x20);
  }
}

inline void PrintTo(const HostileGuest& g, std::ostream* os) { *os << g.name; }

inline const std::vector<HostileGuest>& hostileGuests() {
  static const std::vector<HostileGuest> guests = {
      {"DataAbortIntoErasedVector", Vectors::Erased,
       [](Asm& a) { a.ldr(1, 0x20000000).ldrw(0, 1).spin(); },
       "data abort: 32-bit read at 0x20000000", true, true},
      {"DataAbortRetriedForEver", Vectors::Returning,
       [](Asm& a) { a.ldr(1, 0x20000000).ldrw(0, 1).spin(); },
       "data abort: 32-bit read at 0x20000000", true, true},
      {"UndefinedIntoErasedVector", Vectors::Erased, [](Asm& a) { a.word(kUndefined); },
       "undefined instruction 0xe7f000f0", true, true},
      {"UndefinedInALoop", Vectors::Returning,
       [](Asm& a) {
         const std::uint32_t loop = a.here();
         a.word(kUndefined).add(2, 2, 1).b(loop);
       },
       "undefined instruction 0xe7f000f0", true, false},
      {"SoftwareInterruptLoop", Vectors::Returning,
       [](Asm& a) {
         const std::uint32_t loop = a.here();
         a.word(0xEF000000).b(loop);  // swi 0
       },
       "", true, false},
      {"ThumbBranchToSelf", Vectors::Spinning, [](Asm& a) { thumbCode(a, {0xE7FE}); }, "", true, true},
      // The engine runs a BL prefix and the halfword after it as one
      // instruction: boundaries between them, a prefix without its suffix,
      // the ARMv5 BLX suffix (undefined on ARMv4T).
      {"ThumbBlPairLoop", Vectors::Spinning, [](Asm& a) { thumbCode(a, {0xF000, 0xF800, 0xE7FC}); }, "", true,
       false},
      {"ThumbLoneBlPrefixes", Vectors::Spinning, [](Asm& a) { thumbCode(a, {0xF000, 0xF000, 0xE7FC}); }, "", true,
       false},
      {"ThumbBlxSuffixIsUndefined", Vectors::Returning, [](Asm& a) { thumbCode(a, {0xF000, 0xE800, 0xE7FC}); },
       "undefined instruction 0xe800", true, false},
      {"ThumbCountingLoop", Vectors::Spinning, [](Asm& a) { thumbCode(a, {0x3101, 0xE7FD}); },  // adds r1,#1; b .-2
       "", true, false},
      {"JumpToNothing", Vectors::Spinning, [](Asm& a) { a.ldr(pc, 0x20000000); },
       "prefetch abort: instruction fetch at 0x20000000", true, true},
      {"JumpToNothingWithoutVectors", Vectors::Erased, [](Asm& a) { a.ldr(pc, 0x20000000); },
       "prefetch abort: instruction fetch at 0x20000000", true, true},
      {"PrefetchAbortLoopThroughItsVector", Vectors::PrefetchToNothing, [](Asm& a) { a.ldr(pc, 0x20000000); },
       "prefetch abort: instruction fetch at 0x20000000", true, false},
      {"JumpPastTheTopOfTheAddressSpace", Vectors::Spinning, [](Asm& a) { a.word(0xE3E0F007); },  // mvn pc, #7
       "prefetch abort: instruction fetch at 0xfffffff8", true, true},
      {"MmuOnWithTheTableInFlash", Vectors::Spinning,
       // mcr p15, 0, r0, c1, c0, 0 with the table at 0: its first entry, the reset vector's branch, reads as a
       // section in domain 1, to which the reset value of c3 gives no access: the next fetch takes a domain fault.
       [](Asm& a) { a.mov(0, 1).word(0xEE010F10).spin(); },
       "", true, true},
      {"JumpIntoSdramNotSetUp", Vectors::Spinning, [](Asm& a) { a.ldr(pc, 0x30000000); },
       "SDRAM is not set up yet", true, true},
      {"MissingRegisterStorm", Vectors::Spinning,
       [](Asm& a) {
         a.ldr(1, 0x48000040);  // past the memory controller's registers
         const std::uint32_t loop = a.here();
         a.ldrw(0, 1).add(2, 2, 1).b(loop);
       },
       "32-bit read at 0x48000040, where", true, false},
      {"InterruptStorm", Vectors::Returning,
       [](Asm& a) {
         // Timer 0 with count 0 and auto-reload: a request every counter
         // clock, never cleared by the handler (subs pc, lr, #4).
         a.poke(0x5100000C, 0).poke(0x51000008, 0x2).poke(0x51000008, 0x9);
         a.poke(0x4A000008, ~(1u << 10));  // INTMSK: timer 0 only
         a.msrControl(0x53);               // Supervisor, IRQ on
         a.spin();
       },
       "", true, false},
      {"StackRunsOffTheBottomOfSram", Vectors::Spinning,
       [](Asm& a) {
         a.ldr(sp, 0x40000040);
         const std::uint32_t loop = a.here();
         a.word(0xE92D000F).b(loop);  // stmfd sp!, {r0-r3}
       },
       "data abort: 32-bit write at 0x3ffffff", true, true},
      {"SleepWithNothingToWake", Vectors::Spinning, [](Asm& a) { a.poke(0x4C00000C, 0xFFFFF8).spin(); },
       "sleep without SDRAM in self refresh", false, true},
      {"IdleWithEverythingMasked", Vectors::Spinning, [](Asm& a) { a.poke(0x4C00000C, 0xFFFFF4).spin(); }, "",
       true, true},
      {"WaitForInterruptMasked", Vectors::Spinning,
       [](Asm& a) { a.mov(0, 0).word(0xEE070F90).spin(); },  // mcr p15, 0, r0, c7, c0, 4
       "", true, true},
  };
  return guests;
}

}  // namespace s3c2440::guest
