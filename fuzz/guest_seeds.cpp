// Writes the guest fuzzer's seeds into DIR: every hostile guest of the
// tests (with the watchdog armed and stopped) and the reproductions of
// faults once found in the emulator (crashes and hangs in the engine's
// exception paths, floods of output), each as the fuzzer's input: a
// selector byte, then raw code.
//   guest_seeds DIR
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "../tests/sim/hostile_guests.h"

using namespace s3c2440::guest;

namespace {

void write(const std::string& dir, const std::string& name, std::uint8_t selector,
           const std::vector<std::uint32_t>& words) {
  std::ofstream out(dir + "/" + name, std::ios::binary);
  out.put(static_cast<char>(selector));
  out.write(reinterpret_cast<const char*>(words.data()), static_cast<std::streamsize>(4 * words.size()));
}

// Vectors at 0 and the program at kStart, as the flash holds them.
std::vector<std::uint32_t> flashImage(const HostileGuest& g, bool armWatchdog) {
  std::vector<std::uint32_t> words = vectorTable(g.vectors);
  words.resize(kStart / 4, 0xFFFFFFFF);
  const std::vector<std::uint32_t> program = s3c2440::guest::program(g, armWatchdog);
  words.insert(words.end(), program.begin(), program.end());
  return words;
}

std::vector<std::uint32_t> code(void (*body)(Asm&), std::uint32_t base = 0) {
  Asm a(base);
  body(a);
  return a.words();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string dir = argv[1];
  {
    // A prefetch abort with the vectors in erased flash (SIGSEGV in translated code).
    write(dir, "jump-to-nothing-erased-vectors", 0, {0xE59F0000, 0xE12FFF10, 0x20000000});
    // The prefetch-abort vector jumping to nothing again.
    write(dir, "prefetch-abort-vector-to-nothing", 0,
          {0xEA000006, 0xFFFFFFFF, 0xFFFFFFFF, 0xE59FF014, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF,
           0xE59FF000, 0xFFFFFFFF, 0x20000000, 0x20000000});
    // MMU on over a table of erased flash: a translation fault at the next fetch.
    write(dir, "mmu-on-table-at-0", 0, {0xE3A00001, 0xEE010F10, 0xEAFFFFFE});
    // A jump to 0xFFFFFFF8, where nothing is fitted.
    write(dir, "jump-past-the-top", 0, {0xE3E0F007});
    // Thumb: a BL prefix followed by a non-suffix, the undefined vector returning to it.
    write(dir, "thumb-lone-bl-prefix", 0,
          {0xEA000006, kReturnNext, 0xEAFFFFFE, 0xEAFFFFFE, 0xEAFFFFFE, 0xEAFFFFFE, 0xEAFFFFFE, 0xEAFFFFFE,
           0xE28F0001, 0xE12FFF10, 0x0000F000 | (0x2000u << 16)});
  }
  for (const HostileGuest& g : hostileGuests()) {
    write(dir, std::string(g.name) + "-watchdog-off", 0, flashImage(g, false));
    write(dir, std::string(g.name) + "-watchdog-on", 0, flashImage(g, true));
  }
  write(dir, "mode-loop", 0, code([](Asm& a) { a.msrControl(0xD2).msrControl(0xD3).b(0); }));
  write(dir, "gpf4-toggle", 0, code([](Asm& a) {
          a.poke(0x56000050, 0x100).ldr(0, 0x56000054).mov(1, 0x10).mov(2, 0);
          const std::uint32_t loop = a.here();
          a.str(1, 0).str(2, 0).b(loop);
        }));
  write(dir, "undefined-in-sdram", 1, {kUndefined});
  write(dir, "stack-walk-in-sdram", 1, {0xE3A0D000, 0xE92D000F, 0xEAFFFFFD});  // sp 0; stmfd sp!, {r0-r3}; loop
  write(dir, "mmu-flat-spin", 2, {0xEAFFFFFE});
  write(dir, "mmu-translation-fault", 2, {0xE3A00202, 0xE5900000, 0xEAFFFFFE});  // ldr r0, [0x20000000]
  return 0;
}
