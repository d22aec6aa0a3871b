/*
 * Reads an image file into memory, turns it into load segments and symbols, and answers lookups
 * between names and addresses. For an ELF file, readImageFile() bounds the size, Loader checks the
 * bytes and collects what is kept, and ElfImage::parse() wraps the result. ElfImage::raw() takes
 * bytes without headers and bypasses Loader. Input that is refused ends in an ElfError whose text
 * starts with the file or image name.
 */
#include "core/elf_image.h"

#include <fcntl.h>
#include <gelf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>

#include <fmt/format.h>

namespace s3c2440 {
namespace {

// One past the highest 32-bit address, held in 64 bits so that a range may end exactly at 4 GiB:
// 0xFFFFF000 + 0x1000 passes, one byte more does not.
constexpr std::uint64_t kAddressSpace = std::uint64_t{1} << 32;

struct LoadedFile {
  std::uint32_t entry = 0;
  std::vector<LoadSegment> segments;
  std::vector<ElfSymbol> symbols;
};

// Good for one run: run() moves the result out of file_. The check methods fill header_ and the
// two counts, which the take methods then rely on.
class Loader {
 public:
  Loader(std::string path, std::vector<char> bytes) : path_(std::move(path)), bytes_(std::move(bytes)) {}

  LoadedFile run();

 private:
  [[noreturn]] void fail(const std::string& what) const {
    throw ElfError(fmt::format("{}: {}", path_, what));
  }
  // elf_errmsg(-1) describes the most recent libelf error, so call this right after the libelf
  // call that failed.
  [[noreturn]] void failLibelf(const char* doing) const {
    fail(fmt::format("{}: {}", doing, elf_errmsg(-1)));
  }

  void checkHeader();
  void checkSectionTable();
  void checkProgramHeaders();
  void takeSegments();
  void checkOverlaps() const;
  void takeSymbols();
  // Whether [offset, offset + count * entrySize) lies inside the file.
  bool inFile(std::uint64_t offset, std::uint64_t count, std::uint64_t entrySize) const {
    // Subtracts instead of adding the offset, so a huge offset cannot wrap. In a 100-byte file one
    // 40-byte entry fits at offset 60 (40 <= 40) but not at 61. The counts and sizes come from
    // 32-bit fields at most, so the product fits in 64 bits.
    return offset <= bytes_.size() && count * entrySize <= bytes_.size() - offset;
  }
  // A little-endian word of the file, at an offset already checked to lie inside it.
  std::uint32_t le32(std::uint64_t offset) const {
    std::uint32_t value = 0;
    // Goes from the highest byte down, so the host's byte order does not matter: 34 12 00 00 gives
    // 0x1234. The cast keeps a char of 0x80 or above from being sign-extended into the other
    // bytes.
    for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<std::uint8_t>(bytes_[offset + i]);
    return value;
  }

  std::string path_;
  std::vector<char> bytes_;  // the whole file; libelf reads from it
  // Declared after bytes_ so that it is destroyed first: elf_end() must run while the buffer still
  // exists.
  std::unique_ptr<Elf, decltype(&elf_end)> elf_{nullptr, &elf_end};
  GElf_Ehdr header_{};
  // Stays 0 when the file has no section table.
  std::size_t sectionCount_ = 0;
  std::size_t programHeaderCount_ = 0;
  LoadedFile file_;
  // Runs parallel to file_.segments. The two numberings differ once a header is skipped, and error
  // messages need the number in the file.
  std::vector<std::size_t> segmentIndex_;  // program header index of each kept segment
};

// The identification bytes decide how the rest is read, so they are checked
// before libelf sees the file; then the kind of file.
void Loader::checkHeader() {
  if (bytes_.empty()) fail("not an ELF file (the file is empty)");
  // The size is tested first so that memcmp() does not read past a file shorter than the magic
  // number.
  if (bytes_.size() < SELFMAG || std::memcmp(bytes_.data(), ELFMAG, SELFMAG) != 0)
    fail("not an ELF file (no ELF magic number at its start)");
  if (bytes_.size() < EI_NIDENT)
    fail(fmt::format("truncated: the ELF identification needs {} bytes, the file has {}", EI_NIDENT,
                     bytes_.size()));
  const auto elfClass = static_cast<unsigned char>(bytes_[EI_CLASS]);
  if (elfClass == ELFCLASS64) fail("a 64-bit ELF file (ELFCLASS64); a 32-bit ARM executable is expected");
  if (elfClass != ELFCLASS32) fail(fmt::format("unknown ELF class {}; ELFCLASS32 is expected", elfClass));
  const auto encoding = static_cast<unsigned char>(bytes_[EI_DATA]);
  if (encoding == ELFDATA2MSB) fail("big-endian ELF file; the board's ARM core runs little-endian");
  if (encoding != ELFDATA2LSB)
    fail(fmt::format("unknown ELF data encoding {}; little-endian (ELFDATA2LSB) is expected", encoding));
  // The 32-bit header size applies only now that the class is known to be ELFCLASS32.
  if (bytes_.size() < sizeof(Elf32_Ehdr))
    fail(fmt::format("truncated: the ELF header needs {} bytes, the file has {}", sizeof(Elf32_Ehdr),
                     bytes_.size()));

  // libelf requires this call before the others. elf_memory() then works on the given buffer, so
  // bytes_ must not be resized or moved while elf_ is open.
  elf_version(EV_CURRENT);
  elf_.reset(elf_memory(bytes_.data(), bytes_.size()));
  if (!elf_) failLibelf("not a readable ELF file");
  if (elf_kind(elf_.get()) != ELF_K_ELF) fail("not an ELF file");
  if (!gelf_getehdr(elf_.get(), &header_)) failLibelf("unreadable ELF header");

  if (header_.e_machine != EM_ARM)
    fail(fmt::format("built for ELF machine {}, not ARM ({})", header_.e_machine, EM_ARM));
  // Only ET_EXEC carries final addresses; an object or shared library would first have to be
  // relocated, which the loader does not do.
  if (header_.e_type != ET_EXEC) {
    const char* kind = header_.e_type == ET_REL ? "a relocatable object"
                       : header_.e_type == ET_DYN ? "a shared object"
                       : header_.e_type == ET_CORE ? "a core dump"
                                                   : "of unknown type";
    fail(fmt::format("not an executable (ELF type {}, {}); ET_EXEC is expected", header_.e_type, kind));
  }
}

// libelf quietly shows no sections, or fewer program headers, when their
// tables are cut, so both tables are checked against the file size here,
// with the counts the header gives.
void Loader::checkSectionTable() {
  if (header_.e_shoff == 0) return;  // no sections: a stripped image
  if (header_.e_shentsize != sizeof(Elf32_Shdr))
    fail(fmt::format("section header entry size is {}, {} is expected", header_.e_shentsize,
                     sizeof(Elf32_Shdr)));
  // Throws through fail(), so the code after a call to it runs only when the table fits.
  const auto cut = [this](std::uint64_t count) {
    fail(fmt::format("truncated: the section header table ({} entries at offset {:#x}) is cut by the end of "
                     "the file ({} bytes)",
                     count, header_.e_shoff, bytes_.size()));
  };
  sectionCount_ = header_.e_shnum;
  if (sectionCount_ == 0) {  // too many for the header: the first entry's sh_size holds the count
    // le32() does no check of its own, so entry 0 must be known to lie in the file before its
    // sh_size is read.
    if (!inFile(header_.e_shoff, 1, sizeof(Elf32_Shdr))) cut(1);
    sectionCount_ = le32(header_.e_shoff + offsetof(Elf32_Shdr, sh_size));
  }
  if (!inFile(header_.e_shoff, sectionCount_, sizeof(Elf32_Shdr))) cut(sectionCount_);
  std::size_t seen = 0;
  if (elf_getshdrnum(elf_.get(), &seen) != 0) failLibelf("unreadable section header table");
  if (seen != sectionCount_)
    fail(fmt::format("unreadable section header table: {} of its {} entries can be read", seen, sectionCount_));
}

void Loader::checkProgramHeaders() {
  programHeaderCount_ = header_.e_phnum;
  if (programHeaderCount_ == PN_XNUM) {  // too many for the header: the first section's sh_info holds it
    // A non-zero count also means checkSectionTable() has found entry 0 inside the file, which the
    // le32() below depends on.
    if (sectionCount_ == 0) fail("the program header count is in a section header the file does not have");
    programHeaderCount_ = le32(header_.e_shoff + offsetof(Elf32_Shdr, sh_info));
  }
  if (programHeaderCount_ == 0) fail("no loadable segment (the file has no program headers)");
  if (header_.e_phentsize != sizeof(Elf32_Phdr))
    fail(fmt::format("program header entry size is {}, {} is expected", header_.e_phentsize,
                     sizeof(Elf32_Phdr)));
  if (!inFile(header_.e_phoff, programHeaderCount_, sizeof(Elf32_Phdr)))
    fail(fmt::format("truncated: the program headers ({} entries at offset {:#x}) run past the end of the "
                     "file ({} bytes)",
                     programHeaderCount_, header_.e_phoff, bytes_.size()));
}

void Loader::takeSegments() {
  for (std::size_t i = 0; i < programHeaderCount_; ++i) {
    GElf_Phdr ph{};
    if (!gelf_getphdr(elf_.get(), static_cast<int>(i), &ph))
      failLibelf(fmt::format("unreadable program header {}", i).c_str());
    if (ph.p_type != PT_LOAD) continue;
    // The memory size may exceed the file size, the rest being zero-filled data such as .bss. The
    // reverse would leave file bytes with no memory to go to.
    if (ph.p_filesz > ph.p_memsz)
      fail(fmt::format("segment {}: file size {:#x} is larger than its memory size {:#x}", i, ph.p_filesz,
                       ph.p_memsz));
    if (ph.p_filesz != 0 && !inFile(ph.p_offset, ph.p_filesz, 1))
      fail(fmt::format("truncated: segment {} ({:#x} bytes at offset {:#x}) runs past the end of the file "
                       "({} bytes)",
                       i, ph.p_filesz, ph.p_offset, bytes_.size()));
    // The GElf fields are 64 bits wide, so the sum itself cannot wrap and an end beyond 4 GiB
    // shows up as a larger number.
    if (ph.p_paddr + ph.p_memsz > kAddressSpace)
      fail(fmt::format("segment {}: physical range {:#010x} + {:#x} wraps past 4 GiB", i, ph.p_paddr,
                       ph.p_memsz));
    if (ph.p_vaddr + ph.p_memsz > kAddressSpace)
      fail(fmt::format("segment {}: virtual range {:#010x} + {:#x} wraps past 4 GiB", i, ph.p_vaddr,
                       ph.p_memsz));
    // Empty segments are dropped only after the checks above, so a malformed one is still refused.
    if (ph.p_memsz == 0) continue;
    const auto* first = reinterpret_cast<const std::uint8_t*>(bytes_.data()) + ph.p_offset;
    // Both addresses are kept: checkOverlaps() compares the physical ones, while describe() looks
    // addresses up by the virtual ones.
    file_.segments.push_back(LoadSegment{static_cast<std::uint32_t>(ph.p_paddr),
                                             static_cast<std::uint32_t>(ph.p_vaddr),
                                             static_cast<std::uint32_t>(ph.p_memsz),
                                             static_cast<std::uint32_t>(ph.p_flags),
                                             {first, first + ph.p_filesz}});
    segmentIndex_.push_back(i);
  }
  if (file_.segments.empty()) fail("no loadable segment (no PT_LOAD with a non-zero memory size)");
}

void Loader::checkOverlaps() const {
  const auto& segs = file_.segments;
  for (std::size_t a = 0; a < segs.size(); ++a) {
    for (std::size_t b = a + 1; b < segs.size(); ++b) {
      // Ends are exclusive and 64 bits wide, since a segment may end at 4 GiB, which is 0 in 32
      // bits. Neighbours may touch: [0x1000, 0x2000) and [0x2000, 0x3000) pass because 0x2000 <
      // 0x2000 is false.
      const std::uint64_t aEnd = std::uint64_t{segs[a].paddr} + segs[a].memsz;
      const std::uint64_t bEnd = std::uint64_t{segs[b].paddr} + segs[b].memsz;
      if (segs[a].paddr < bEnd && segs[b].paddr < aEnd)
        fail(fmt::format("segments {} [{:#010x}, {:#010x}) and {} [{:#010x}, {:#010x}) overlap in physical "
                         "memory",
                         segmentIndex_[a], segs[a].paddr, aEnd, segmentIndex_[b], segs[b].paddr, bEnd));
    }
  }
}

// ARM mapping symbols mark where code and data start inside a section ($a, $t, $d, or with a
// suffix: "$d.1"); they name nothing.
bool isMappingSymbol(const char* name) {
  // Each character is read only if the one before it matched, so a short name is not read past its
  // terminator. "$d" and "$d.1" match, "$data" does not.
  return name[0] == '$' && (name[1] == 'a' || name[1] == 't' || name[1] == 'd') &&
         (name[2] == '\0' || name[2] == '.');
}

void Loader::takeSymbols() {
  Elf_Scn* symbolSection = nullptr;
  GElf_Shdr symbolHeader{};
  for (Elf_Scn* scn = elf_nextscn(elf_.get(), nullptr); scn; scn = elf_nextscn(elf_.get(), scn)) {
    GElf_Shdr sh{};
    if (!gelf_getshdr(scn, &sh)) failLibelf("unreadable section header");
    // Only a full symbol table counts; a dynamic one (SHT_DYNSYM) is passed over. The first match
    // ends the search.
    if (sh.sh_type == SHT_SYMTAB) {
      symbolSection = scn;
      symbolHeader = sh;
      break;
    }
  }
  // Not an error: the image loads with an empty symbol list, and describe() then gives bare
  // addresses.
  if (!symbolSection) return;  // stripped

  if (symbolHeader.sh_entsize != sizeof(Elf32_Sym))
    fail(fmt::format("symbol table entry size is {}, {} is expected", symbolHeader.sh_entsize,
                     sizeof(Elf32_Sym)));
  if (!inFile(symbolHeader.sh_offset, symbolHeader.sh_size, 1))
    fail(fmt::format("truncated: the symbol table ({:#x} bytes at offset {:#x}) runs past the end of the "
                     "file ({} bytes)",
                     symbolHeader.sh_size, symbolHeader.sh_offset, bytes_.size()));
  // sh_link comes from the file, so it is held against the section count before it is used as an
  // index. Both failures end in the same message below.
  Elf_Scn* stringSection =
      symbolHeader.sh_link < sectionCount_ ? elf_getscn(elf_.get(), symbolHeader.sh_link) : nullptr;
  GElf_Shdr stringHeader{};
  if (!stringSection || !gelf_getshdr(stringSection, &stringHeader) || stringHeader.sh_type != SHT_STRTAB)
    fail(fmt::format("the symbol table links to section {}, which is not a string table",
                     symbolHeader.sh_link));
  if (!inFile(stringHeader.sh_offset, stringHeader.sh_size, 1))
    fail(fmt::format("truncated: the symbol names ({:#x} bytes at offset {:#x}) run past the end of the "
                     "file ({} bytes)",
                     stringHeader.sh_size, stringHeader.sh_offset, bytes_.size()));

  // The returned data belongs to elf_, so names and symbols are valid only while that handle is
  // open.
  Elf_Data* symbols = elf_getdata(symbolSection, nullptr);
  Elf_Data* strings = elf_getdata(stringSection, nullptr);
  if (!symbols || !strings) failLibelf("unreadable symbol table");
  const auto* names = static_cast<const char*>(strings->d_buf);
  const std::size_t namesSize = strings->d_size;
  const std::size_t count = symbols->d_size / sizeof(Elf32_Sym);

  for (std::size_t i = 1; i < count; ++i) {  // entry 0 is the null symbol
    GElf_Sym sym{};
    if (!gelf_getsym(symbols, static_cast<int>(i), &sym)) failLibelf("unreadable symbol");
    if (sym.st_name == 0) continue;  // no name
    // strnlen() returns its limit when it finds no terminator. With a 10-byte table and a name at
    // offset 7, a result of 3 means the name never ends. Without this test, using the name as a C
    // string would read past the table.
    if (sym.st_name >= namesSize || ::strnlen(names + sym.st_name, namesSize - sym.st_name) ==
                                        namesSize - sym.st_name)
      fail(fmt::format("symbol {}: its name (offset {:#x}) runs past the end of the string table ({:#x} "
                       "bytes)",
                       i, sym.st_name, namesSize));
    const char* name = names + sym.st_name;
    const unsigned type = GELF_ST_TYPE(sym.st_info);
    // What remains has a place or value in this image: section and file entries, undefined
    // references and mapping symbols would only mislead a lookup.
    if (type == STT_SECTION || type == STT_FILE || sym.st_shndx == SHN_UNDEF || isMappingSymbol(name)) continue;
    // The value is stored unchanged, including bit 0 of a Thumb function. The last flag marks an
    // untyped symbol that belongs to a section, such as an assembler label; an absolute one is a
    // plain number, not a place in the code.
    file_.symbols.push_back(ElfSymbol{name, static_cast<std::uint32_t>(sym.st_value),
                                          static_cast<std::uint32_t>(sym.st_size), type == STT_FUNC,
                                          GELF_ST_BIND(sym.st_info) == STB_LOCAL,
                                          type == STT_NOTYPE && sym.st_shndx != SHN_ABS});
  }
}

// The order matters: checkProgramHeaders() may read section entry 0, which checkSectionTable() has
// bounded, and takeSegments() loops over the count that checkProgramHeaders() has verified.
LoadedFile Loader::run() {
  checkHeader();
  checkSectionTable();
  checkProgramHeaders();
  takeSegments();
  checkOverlaps();
  takeSymbols();
  file_.entry = static_cast<std::uint32_t>(header_.e_entry);
  return std::move(file_);
}

}  // namespace

// Reads to the end of the file in chunks. The size is checked up front for a regular file and
// again while reading, because a pipe or device has no usable size and a file can grow.
std::vector<char> readImageFile(const std::string& path) {
  const auto fail = [&](const char* doing, int error) {
    throw ElfError(fmt::format("{}: {}: {}", path, doing, std::strerror(error)));
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail("cannot open", errno);
  std::vector<char> bytes;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // close() may overwrite errno, so it is saved first.
    const int error = errno;
    ::close(fd);
    fail("cannot read", error);
  }
  // Closes the descriptor and throws, so callers must not close it themselves. The bytes read so
  // far decide which limit the message names.
  const auto tooLarge = [&](std::uint64_t size, bool atLeast) {
    ::close(fd);
    const bool elf = bytes.size() >= SELFMAG && std::memcmp(bytes.data(), ELFMAG, SELFMAG) == 0;
    throw ElfError(fmt::format(
        "{}: {}{} bytes: larger than {} can be ({} bytes{})", path, atLeast ? "at least " : "", size,
        elf ? "an ELF image" : "a raw image", elf ? kElfFileLimit : kRawImageLimit,
        elf ? "" : ": flash, SDRAM and SRAM together"));
  };
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    fail("cannot read", EISDIR);
  }
  if (S_ISREG(st.st_mode)) {
    if (static_cast<std::uint64_t>(st.st_size) > kElfFileLimit) tooLarge(static_cast<std::uint64_t>(st.st_size), false);
    bytes.reserve(static_cast<std::size_t>(st.st_size));
  }
  char chunk[65536];
  for (;;) {
    // Tested before each read, so the buffer exceeds a limit by at most one chunk. Past the raw
    // limit only data with the ELF magic may go on, up to kElfFileLimit; that limit is not looked
    // at below the raw one.
    if (bytes.size() > kRawImageLimit) {
      const bool elf = bytes.size() >= SELFMAG && std::memcmp(bytes.data(), ELFMAG, SELFMAG) == 0;
      // For anything but a regular file the total is unknown at this point, so the message says
      // "at least".
      if (!elf || bytes.size() > kElfFileLimit) tooLarge(bytes.size(), !S_ISREG(st.st_mode));
    }
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    // A signal interrupted the read before any data arrived; nothing is lost by trying again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      fail("cannot read", error);
    }
    if (n == 0) break;
    // A read may return less than a full chunk, so only the n bytes received are appended.
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
  if (bytes.size() > kRawImageLimit && !(bytes.size() >= SELFMAG && std::memcmp(bytes.data(), ELFMAG, SELFMAG) == 0))
    tooLarge(bytes.size(), false);
  ::close(fd);
  return bytes;
}

ElfImage ElfImage::load(const std::string& path) { return parse(path, readImageFile(path)); }

ElfImage ElfImage::parse(std::string name, std::vector<char> bytes) {
  // Loader gets its own copy of the name, because the original is moved into the result
  // afterwards.
  LoadedFile file = Loader(name, std::move(bytes)).run();
  return ElfImage(std::move(name), file.entry, std::move(file.segments), std::move(file.symbols));
}

// A raw image has no headers: its bytes are one segment.
ElfImage ElfImage::raw(std::string name, const std::vector<char>& bytes, std::uint32_t address,
                       std::uint32_t entry) {
  if (bytes.empty()) throw ElfError(fmt::format("{}: the image is empty", name));
  // Added in 64 bits, so an image that ends exactly at 4 GiB is accepted.
  if (address + std::uint64_t{bytes.size()} > kAddressSpace)
    throw ElfError(fmt::format("{}: {} bytes at {:#010x} run past the end of the 4 GiB address space", name,
                               bytes.size(), address));
  const auto* first = reinterpret_cast<const std::uint8_t*>(bytes.data());
  // Physical and virtual address are the same, and the memory size equals the byte count, so there
  // is no zero-filled tail.
  LoadSegment segment{address, address, static_cast<std::uint32_t>(bytes.size()), PF_R | PF_W | PF_X,
                      {first, first + bytes.size()}};
  // The unsigned difference covers both sides. For an image at 0x30000000, an entry of 0x2FFFFFFC
  // gives 0xFFFFFFFC, which is far beyond a small image's size.
  if (entry - address >= bytes.size())
    throw ElfError(fmt::format("{}: entry {:#010x} lies outside the image ({:#010x}-{:#010x})", name, entry, address,
                               address + bytes.size()));
  return ElfImage(std::move(name), entry, {std::move(segment)}, {});
}

// A global symbol wins wherever it stands in the table; otherwise the first local one is returned.
// The value is given as stored, so a Thumb function keeps bit 0 set.
std::optional<std::uint32_t> ElfImage::address(std::string_view name) const {
  std::optional<std::uint32_t> local;
  for (const ElfSymbol& sym : symbols_) {
    if (sym.name != name) continue;
    if (!sym.local) return sym.value;
    if (!local) local = sym.value;
  }
  return local;
}

// Also accepts the name with a dotted suffix, as compilers add to function-local statics: "count"
// finds "count.5" but not "counter". The first match in table order wins, exact or suffixed, local
// or global.
std::optional<std::uint32_t> ElfImage::addressOfStatic(std::string_view name) const {
  for (const ElfSymbol& sym : symbols_) {
    const std::string_view candidate = sym.name;
    if (candidate == name ||
        (candidate.size() > name.size() && candidate.starts_with(name) && candidate[name.size()] == '.'))
      return sym.value;
  }
  return std::nullopt;
}

std::string ElfImage::describe(std::uint32_t address) const {
  // A sized function that contains the address (the innermost if they nest, a
  // global before a local alias). Failing that, a size-less function counts if
  // it is the nearest function starting at or below the address and lies in
  // the same segment.
  const ElfSymbol* found = nullptr;
  std::uint32_t foundStart = 0;
  std::optional<std::uint32_t> nearestStart;
  for (const ElfSymbol& sym : symbols_) {
    const std::uint32_t start = sym.value & ~1u;  // bit 0 marks Thumb code
    if (!sym.function || start > address) continue;
    // Counts sized functions too, even when the address lies past their end, so that they can rule
    // out a size-less function further down.
    if (!nearestStart || start > *nearestStart) nearestStart = start;
    // start is at most address here, so the subtraction cannot wrap. A function at 0x1000 of size
    // 0x20 covers 0x1000 to 0x101F.
    if (sym.size == 0 || address - start >= sym.size) continue;
    if (!found || start > foundStart || (start == foundStart && found->local && !sym.local)) {
      found = &sym;
      foundStart = start;
    }
  }
  // Example: a size-less function at 0x1000, one of size 0x10 at 0x2000, address 0x2040. The
  // nearest start is 0x2000, whose function has a known end, so neither is used and the bare
  // address is returned.
  if (!found && nearestStart) {
    const ElfSymbol* sizeless = nullptr;
    bool sizedThere = false;
    for (const ElfSymbol& sym : symbols_) {
      if (!sym.function || (sym.value & ~1u) != *nearestStart) continue;
      if (sym.size != 0) sizedThere = true;  // and the address lies past its end
      else if (!sizeless || (sizeless->local && !sym.local)) sizeless = &sym;
    }
    const auto sameSegment = [&](const LoadSegment& seg) {
      // Unsigned differences again: an address below the segment wraps to a large value and fails
      // the test.
      return *nearestStart - seg.vaddr < seg.memsz && address - seg.vaddr < seg.memsz;
    };
    if (sizeless && !sizedThere && std::any_of(segments_.begin(), segments_.end(), sameSegment)) {
      found = sizeless;
      foundStart = *nearestStart;
    }
  }
  if (!found) return fmt::format("{:#010x}", address);
  // An assembler label inside the function (a branch target such as a
  // wake-up path) names the code after it more closely; a global one
  // before a local one at the same place.
  const ElfSymbol* name = found;
  // Starts at the function itself, so a label replaces it only by lying closer to the address.
  std::uint32_t nameStart = foundStart;
  for (const ElfSymbol& sym : symbols_) {
    // A label exactly at the function's start is skipped, which leaves the function's own name in
    // place there.
    if (!sym.label || sym.value > address || sym.value <= foundStart) continue;
    // A size-less function has no known end, so its labels are bounded by the address alone.
    if (found->size != 0 && sym.value - foundStart >= found->size) continue;
    if (sym.value > nameStart || (sym.value == nameStart && name->local && !sym.local)) {
      name = &sym;
      nameStart = sym.value;
    }
  }
  if (address == nameStart) return name->name;
  // With a function f at 0x1000 of size 0x40 and a label wake at 0x1020, address 0x1024 gives
  // "wake+0x4"; without the label it would be "f+0x24".
  return fmt::format("{}+{:#x}", name->name, address - nameStart);
}

}  // namespace s3c2440
