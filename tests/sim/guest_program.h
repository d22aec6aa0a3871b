// Small hand-assembled guest programs for tests of the core: an assembler
// for the few ARM and Thumb instructions they need (with a literal pool),
// and a writer of the minimal ELF executable that holds them, for tests that
// run the command-line program.
#pragma once

#include <elf.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace s3c2440::guest {

// Registers by number; the names the assembler uses.
inline constexpr unsigned sp = 13, lr = 14, pc = 15;

class Asm {
 public:
  explicit Asm(std::uint32_t base) : base_(base) {}

  std::uint32_t base() const { return base_; }
  std::uint32_t here() const { return base_ + 4 * static_cast<std::uint32_t>(words_.size()); }

  Asm& word(std::uint32_t w) {
    words_.push_back(w);
    return *this;
  }
  // ldr rd, =value (from the pool placed by pool() or at the end).
  Asm& ldr(unsigned rd, std::uint32_t value) {
    literals_.push_back({words_.size(), value});
    return word(0xE59F0000 | rd << 12);
  }
  Asm& mov(unsigned rd, std::uint8_t imm) { return word(0xE3A00000 | rd << 12 | imm); }
  Asm& add(unsigned rd, unsigned rn, std::uint8_t imm) { return word(0xE2800000 | rn << 16 | rd << 12 | imm); }
  Asm& str(unsigned rt, unsigned rn, std::uint32_t offset = 0) {
    return word(0xE5800000 | rn << 16 | rt << 12 | offset);
  }
  Asm& ldrw(unsigned rt, unsigned rn, std::uint32_t offset = 0) {
    return word(0xE5900000 | rn << 16 | rt << 12 | offset);
  }
  Asm& strb(unsigned rt, unsigned rn, std::uint32_t offset = 0) {
    return word(0xE5C00000 | rn << 16 | rt << 12 | offset);
  }
  Asm& tst(unsigned rn, std::uint8_t imm) { return word(0xE3100000 | rn << 16 | imm); }
  Asm& beq(std::uint32_t target) { return word(0x0A000000 | (((target - (here() + 8)) >> 2) & 0x00FFFFFF)); }
  Asm& b(std::uint32_t target) { return word(0xEA000000 | (((target - (here() + 8)) >> 2) & 0x00FFFFFF)); }
  Asm& spin() { return word(0xEAFFFFFE); }  // b .
  Asm& msrControl(std::uint8_t mode) { return word(0xE321F000 | mode); }  // msr cpsr_c, #mode

  // Stores `value` to the word register at `address` (uses r11 and r12).
  Asm& poke(std::uint32_t address, std::uint32_t value) { return ldr(12, address).ldr(11, value).str(11, 12); }

  // The literals so far, here; `ldr` reaches 4 KiB.
  Asm& pool() {
    for (const auto& [at, value] : literals_) {
      const std::uint32_t offset = here() - (base_ + 4 * static_cast<std::uint32_t>(at) + 8);
      words_[at] |= offset;
      words_.push_back(value);
    }
    literals_.clear();
    return *this;
  }
  std::vector<std::uint32_t> words() {
    pool();
    return words_;
  }

 private:
  std::uint32_t base_;
  std::vector<std::uint32_t> words_;
  std::vector<std::pair<std::size_t, std::uint32_t>> literals_;
};

// Instructions used as they are.
inline constexpr std::uint32_t kUndefined = 0xE7F000F0;     // in the architecture's undefined space
inline constexpr std::uint32_t kReturnFromAbort = 0xE25EF004;  // subs pc, lr, #4 (also from IRQ)
inline constexpr std::uint32_t kReturnNext = 0xE1B0F00E;       // movs pc, lr (undefined, SWI)
inline constexpr std::uint32_t kNop = 0xE1A00000;
inline constexpr std::uint32_t kErased = 0xFFFFFFFF;          // erased NOR flash

// Switches to Thumb state with a bx, then these halfwords (padded with a
// Thumb branch to itself to a whole word).
inline void thumbCode(Asm& a, std::vector<std::uint16_t> halfwords) {
  a.word(0xE28F0001);  // add r0, pc, #1: the word after the bx, Thumb bit set
  a.word(0xE12FFF10);  // bx r0
  if (halfwords.size() % 2) halfwords.push_back(0xE7FE);
  for (std::size_t i = 0; i < halfwords.size(); i += 2) a.word(halfwords[i] | std::uint32_t{halfwords[i + 1]} << 16);
}

// A segment of an executable: words at an address.
struct Segment {
  std::uint32_t address;
  std::vector<std::uint32_t> words;
};

// The file header of a 32-bit little-endian ARM executable with this entry;
// the caller fills in where its program (and section) headers lie.
inline Elf32_Ehdr armExecutableHeader(std::uint32_t entry) {
  Elf32_Ehdr h{};
  std::memcpy(h.e_ident, ELFMAG, SELFMAG);
  h.e_ident[EI_CLASS] = ELFCLASS32;
  h.e_ident[EI_DATA] = ELFDATA2LSB;
  h.e_ident[EI_VERSION] = EV_CURRENT;
  h.e_type = ET_EXEC;
  h.e_machine = EM_ARM;
  h.e_version = EV_CURRENT;
  h.e_entry = entry;
  h.e_ehsize = sizeof h;
  h.e_phentsize = sizeof(Elf32_Phdr);
  return h;
}

// Writes an ARM executable of these segments with this entry (no sections,
// as a stripped image) and returns its path.
inline std::filesystem::path writeElf(const std::filesystem::path& path, std::uint32_t entry,
                                      const std::vector<Segment>& segments) {
  Elf32_Ehdr h = armExecutableHeader(entry);
  h.e_phoff = sizeof h;
  h.e_phnum = static_cast<Elf32_Half>(segments.size());
  std::vector<Elf32_Phdr> ph(segments.size());
  std::uint32_t offset = sizeof h + segments.size() * sizeof(Elf32_Phdr);
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const auto bytes = static_cast<std::uint32_t>(segments[i].words.size() * 4);
    ph[i] = Elf32_Phdr{PT_LOAD, offset, segments[i].address, segments[i].address, bytes, bytes, PF_R | PF_X, 4};
    offset += bytes;
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(&h), sizeof h);
  out.write(reinterpret_cast<const char*>(ph.data()), static_cast<std::streamsize>(ph.size() * sizeof ph[0]));
  for (const auto& s : segments)
    out.write(reinterpret_cast<const char*>(s.words.data()), static_cast<std::streamsize>(s.words.size() * 4));
  return path;
}

}  // namespace s3c2440::guest
