// A firmware image read from an ELF file: its loadable segments, entry point
// and symbol table. Loading checks everything the emulator relies on (32-bit
// little-endian ARM executable, segments inside the file, no two segments
// placed on the same bytes), so a bad file is refused with a message naming
// the file and the fault before anything is put into emulated memory.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace s3c2440 {

struct ElfError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct LoadSegment {
  std::uint32_t paddr;  // where it is placed (physical address, p_paddr)
  std::uint32_t vaddr;
  std::uint32_t memsz;  // bytes occupied; bytes past data.size() are zero
  std::uint32_t flags;  // PF_R/PF_W/PF_X
  std::vector<std::uint8_t> data;  // the file bytes (p_filesz)
};

// Section, file and ARM mapping symbols ($a, $t, $d) and undefined symbols are
// left out: they name no address a test or a trace wants. `value` is as in
// the file, so a Thumb function keeps bit 0 set.
struct ElfSymbol {
  std::string name;
  std::uint32_t value;
  std::uint32_t size;
  bool function;
  bool local;
  bool label = false;  // an assembler label without .type in a section: a place in code or data
};

// The whole file, or ElfError naming the path and the system's reason.
// Reading is bounded: a raw image beyond kRawImageLimit (what flash, SDRAM
// and SRAM hold together) and an ELF file beyond kElfFileLimit (its
// segments fit in those too; the rest is symbols and debugging data) are
// refused once that many bytes are read, or at once where the file says its
// size. So a device that never ends (/dev/zero) costs no more than the bound.
inline constexpr std::size_t kRawImageLimit = (2u << 20) + (64u << 20) + (4u << 10);
inline constexpr std::size_t kElfFileLimit = 512u << 20;
std::vector<char> readImageFile(const std::string& path);

class ElfImage {
 public:
  static ElfImage load(const std::string& path);  // throws ElfError
  // The same from the file's bytes; `name` stands for the file in messages.
  static ElfImage parse(std::string name, std::vector<char> bytes);
  // A raw binary (what is written to NOR flash or copied to SDRAM): one
  // segment of `bytes` at `address`, without symbols, entered at `entry`.
  static ElfImage raw(std::string name, const std::vector<char>& bytes, std::uint32_t address,
                      std::uint32_t entry);

  const std::string& path() const { return path_; }
  std::uint32_t entry() const { return entry_; }
  const std::vector<LoadSegment>& segments() const { return segments_; }  // PT_LOAD, memsz > 0, file order
  const std::vector<ElfSymbol>& symbols() const { return symbols_; }  // empty for a stripped image

  // The address of a symbol by exact name; globals win over locals of the same name.
  std::optional<std::uint32_t> address(std::string_view name) const;
  // For locals the compiler renamed (a function-local static `x` may appear as `x.0`, `x.1`):
  // the first symbol whose name is `name` or starts with `name.`.
  std::optional<std::uint32_t> addressOfStatic(std::string_view name) const;
  // The function containing `address` and the offset into it, for traces: "TickIsr+0x1c", or
  // just "TickIsr" at its first instruction. A function without a size (an assembler routine
  // without .size) covers the addresses up to the next function of the same segment. A label
  // without .type inside the function, nearer the address than its start, names it instead:
  // "ENTER_SLEEP+0x8" in EnterPWDN. An address in no function is given in hex: "0x30000010".
  std::string describe(std::uint32_t address) const;

 private:
  ElfImage(std::string path, std::uint32_t entry, std::vector<LoadSegment> segments,
           std::vector<ElfSymbol> symbols)
      : path_(std::move(path)), entry_(entry), segments_(std::move(segments)), symbols_(std::move(symbols)) {}

  std::string path_;
  std::uint32_t entry_;
  std::vector<LoadSegment> segments_;
  std::vector<ElfSymbol> symbols_;
};

}  // namespace s3c2440
