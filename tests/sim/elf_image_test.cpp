/*
 * Builds a small ARM executable in memory byte by byte, writes it to a temporary file and checks
 * what ElfImage::load() makes of it: segments, symbol lookup and the naming of code addresses.
 * buildImage() returns the bytes together with the offsets of the section and symbol tables, so
 * that a test can overwrite one header field with put() and load the result. The fixture's
 * refusal() turns an ElfError into its message, which the tests of broken files compare with the
 * expected fault. Changing a size or the order of symbols in the image moves the offsets, indices
 * and addresses that later tests state as plain numbers. The last test loads a real firmware file
 * instead, if there is one.
 */
#include "core/elf_image.h"

#include <elf.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "guest_program.h"

namespace s3c2440 {
namespace {

using Bytes = std::vector<std::uint8_t>;
using ::testing::AllOf;
using ::testing::HasSubstr;

static_assert(std::endian::native == std::endian::little, "the test writes ELF structures as they lie in memory");

// Writes the object representation of value at a byte offset, and grows the buffer when the write
// ends past it; bytes skipped by the growth are zero. Inside the buffer it overwrites and leaves
// the size alone, which is what the tests that patch a field rely on. T sets how many bytes are
// written, so a 16-bit header field needs a 16-bit type or its neighbour is overwritten too.
template <typename T>
void put(Bytes& bytes, std::size_t offset, T value) {
  if (bytes.size() < offset + sizeof value) bytes.resize(offset + sizeof value);
  // Copied with memcpy because an offset need not be aligned for T, and the vector holds bytes
  // rather than objects of type T.
  std::memcpy(bytes.data() + offset, &value, sizeof value);
}

// A small executable laid out like the firmware's rom link: code in flash at
// 0x8000, and the data whose load address follows the code in flash while it
// runs from SDRAM, with zero-initialised bytes after it.
//
//   0x8000 ResetHandler  assembler routine, no size; 0x8004 Woken, a label in it without .type
//   0x8008 xmain         8 bytes
//   0x8010 TickIsr       8 bytes
//   0x8018 ThumbHelper   4 bytes, Thumb (value 0x8019)
//   0x801c HaltLoop      assembler routine, no size, last in the segment
//   0x30000000 count.0, 0x30000004 count.1, 0x30000008 dup (local), 0x30000010 dup (global)
namespace layout {
constexpr std::size_t kPhdrs = sizeof(Elf32_Ehdr);
constexpr std::size_t kPhdr(int i) { return kPhdrs + i * sizeof(Elf32_Phdr); }
// The segment bytes follow the two program headers directly: 52 bytes of ELF header + 2 * 32 =
// offset 116. The data then starts at 148 and the strings at 156. A third program header would
// have to be counted here, or it would overlap the code.
constexpr std::size_t kCode = kPhdr(2);
constexpr std::uint32_t kCodeSize = 0x20;
constexpr std::size_t kData = kCode + kCodeSize;
constexpr std::uint32_t kDataFileSize = 8;
// Larger than the file size: 8 bytes come from the file and the remaining 24 are the
// zero-initialised part. The global dup at 0x30000010 lies in that part.
constexpr std::uint32_t kDataMemSize = 0x20;
constexpr std::size_t kStrings = kData + kDataFileSize;
constexpr std::uint32_t kEntry = 0x8000;
// Sections: null, .text, .data, .symtab, .strtab, .shstrtab.
constexpr int kSymtabSection = 3;
constexpr int kStrtabSection = 4;
}  // namespace layout

// Image bytes plus the places a test needs to patch them. The offsets describe the layout as built
// and do not follow later changes to bytes.
struct TestImage {
  Bytes bytes;
  std::size_t shoff = 0;
  std::size_t symtab = 0;  // offset of the symbol entries
  std::size_t section(int index) const { return shoff + index * sizeof(Elf32_Shdr); }
  // The index counts the null symbol, as the ELF table does: symbol(1) is main.c and symbol(11) is
  // xmain.
  std::size_t symbol(int index) const { return symtab + index * sizeof(Elf32_Sym); }
};

// Lays the file out from front to back: room for the headers, code, data, symbol names, symbol
// table, section names, section headers. The finished image is 828 bytes, and the section header
// table is its last part, so cutting off even one byte damages that table. The headers at the
// front are written late, over bytes that the first put() left as zeros, because they hold offsets
// known only once the rest is placed.
TestImage buildImage() {
  using namespace layout;
  TestImage image;
  Bytes& b = image.bytes;

  // Segment bytes: recognisable patterns, so a test can see they were copied.
  for (std::uint32_t i = 0; i < kCodeSize; ++i) put<std::uint8_t>(b, kCode + i, 0xA0 + i);
  for (std::uint32_t i = 0; i < kDataFileSize; ++i) put<std::uint8_t>(b, kData + i, 0x10 + i);

  // Names, each followed by its NUL.
  std::string strings(1, '\0');
  // Appends a name and returns the offset at which it starts. The string table begins with a NUL,
  // so offset 0 stands for the empty name and the first real name, main.c, gets offset 1. Equal
  // names are not shared: the two dup symbols get separate copies.
  const auto name = [&strings](const char* text) {
    const auto offset = static_cast<std::uint32_t>(strings.size());
    strings += text;
    strings += '\0';
    return offset;
  };
  struct Sym {
    const char* name;
    std::uint32_t value, size;
    unsigned char bind, type;
    std::uint16_t shndx;
  };
  // The order matters. ELF wants the local symbols before the global ones, the tests address xmain
  // as entry 11, and the lookups by name depend on count.0 coming before count.1 and on the local
  // dup coming before the global one.
  const Sym symbols[] = {
      {"main.c", 0, 0, STB_LOCAL, STT_FILE, SHN_ABS},
      {"", 0x8000, 0, STB_LOCAL, STT_SECTION, 1},
      {"$a", 0x8000, 0, STB_LOCAL, STT_NOTYPE, 1},
      {"ResetHandler", 0x8000, 0, STB_LOCAL, STT_FUNC, 1},
      {"HaltLoop", 0x801c, 0, STB_LOCAL, STT_FUNC, 1},
      {"count.0", 0x30000000, 4, STB_LOCAL, STT_OBJECT, 2},
      {"count.1", 0x30000004, 4, STB_LOCAL, STT_OBJECT, 2},
      {"dup", 0x30000008, 4, STB_LOCAL, STT_OBJECT, 2},
      {"$d.1", 0x30000000, 0, STB_LOCAL, STT_NOTYPE, 2},
      {"Woken", 0x8004, 0, STB_LOCAL, STT_NOTYPE, 1},
      {"xmain", 0x8008, 8, STB_GLOBAL, STT_FUNC, 1},  // first global
      {"TickIsr", 0x8010, 8, STB_GLOBAL, STT_FUNC, 1},
      {"ThumbHelper", 0x8019, 4, STB_GLOBAL, STT_FUNC, 1},
      {"dup", 0x30000010, 4, STB_GLOBAL, STT_OBJECT, 2},
      {"Image$$RO$$Limit", 0x8020, 0, STB_GLOBAL, STT_NOTYPE, SHN_ABS},
      {"external", 0, 0, STB_GLOBAL, STT_NOTYPE, SHN_UNDEF},
  };
  // Goes into sh_info of the symbol table, which by the ELF rules is one more than the index of
  // the last local symbol. Ten locals follow the null symbol, so the first global is entry 11;
  // another local in the list raises this by one.
  constexpr int kFirstGlobal = 11;  // counting the null symbol
  // Starts with one zeroed entry, the null symbol that ELF reserves at index 0.
  std::vector<Elf32_Sym> entries(1);
  for (const Sym& s : symbols) {
    Elf32_Sym e{};
    e.st_name = s.name[0] ? name(s.name) : 0;
    e.st_value = s.value;
    e.st_size = s.size;
    e.st_info = ELF32_ST_INFO(s.bind, s.type);
    e.st_shndx = s.shndx;
    entries.push_back(e);
  }
  const std::size_t stringsOffset = kStrings;
  // The names can be written only now, because the loop above was still adding to them.
  for (std::size_t i = 0; i < strings.size(); ++i) put<char>(b, stringsOffset + i, strings[i]);

  // Rounds up to a multiple of 4, the alignment of the symbol entries. The names take 120 bytes
  // from offset 156, which ends at 276, already a multiple of 4; a longer name would make the
  // padding show.
  image.symtab = (stringsOffset + strings.size() + 3) & ~std::size_t{3};
  for (std::size_t i = 0; i < entries.size(); ++i) put(b, image.symbol(static_cast<int>(i)), entries[i]);
  const std::size_t symtabSize = entries.size() * sizeof(Elf32_Sym);

  // The length is given because the names contain NULs: without it the string would end at the
  // first character and be empty. The 40 characters include the literal's own terminator. The name
  // offsets 1, 7, 13, 21 and 29 used below count into this string and must change with it.
  const std::string sectionNames = std::string("\0.text\0.data\0.symtab\0.strtab\0.shstrtab\0", 40);
  const std::size_t shstrtab = image.symtab + symtabSize;
  for (std::size_t i = 0; i < sectionNames.size(); ++i) put<char>(b, shstrtab + i, sectionNames[i]);

  image.shoff = (shstrtab + sectionNames.size() + 3) & ~std::size_t{3};
  const auto section = [&](int index, std::uint32_t nameOffset, std::uint32_t type, std::uint32_t addr,
                           std::size_t offset, std::size_t size, std::uint32_t link, std::uint32_t info,
                           std::uint32_t entsize) {
    Elf32_Shdr sh{};
    sh.sh_name = nameOffset;
    sh.sh_type = type;
    sh.sh_addr = addr;
    sh.sh_offset = static_cast<std::uint32_t>(offset);
    sh.sh_size = static_cast<std::uint32_t>(size);
    sh.sh_link = link;
    sh.sh_info = info;
    sh.sh_addralign = 4;
    sh.sh_entsize = entsize;
    put(b, image.section(index), sh);
  };
  // Section 0 is the null section, all zero here. It has a use in
  // ReadsCountsHeldInTheFirstSection, which stores the header counts in it.
  put(b, image.section(0), Elf32_Shdr{});
  section(1, 1, SHT_PROGBITS, 0x8000, kCode, kCodeSize, 0, 0, 0);
  section(2, 7, SHT_PROGBITS, 0x30000000, kData, kDataFileSize, 0, 0, 0);
  section(kSymtabSection, 13, SHT_SYMTAB, 0, image.symtab, symtabSize, kStrtabSection, kFirstGlobal,
          sizeof(Elf32_Sym));
  section(kStrtabSection, 21, SHT_STRTAB, 0, stringsOffset, strings.size(), 0, 0, 0);
  section(5, 29, SHT_STRTAB, 0, shstrtab, sectionNames.size(), 0, 0, 0);

  // Takes the physical address before the virtual one, the reverse of their order in Elf32_Phdr,
  // so swapped arguments would compile without complaint.
  const auto segment = [&](int index, std::uint32_t paddr, std::uint32_t vaddr, std::size_t offset,
                           std::uint32_t filesz, std::uint32_t memsz, std::uint32_t flags) {
    Elf32_Phdr ph{};
    ph.p_type = PT_LOAD;
    ph.p_offset = static_cast<std::uint32_t>(offset);
    ph.p_vaddr = vaddr;
    ph.p_paddr = paddr;
    ph.p_filesz = filesz;
    ph.p_memsz = memsz;
    ph.p_flags = flags;
    ph.p_align = 4;
    put(b, kPhdr(index), ph);
  };
  segment(0, 0x8000, 0x8000, kCode, kCodeSize, kCodeSize, PF_R | PF_X);
  // Load address 0x8000 + 0x20 = 0x8020, the first byte after the code: the two physical ranges
  // touch without overlapping. Every test that loads the unchanged image thus also covers touching
  // segments.
  segment(1, 0x8000 + kCodeSize, 0x30000000, kData, kDataFileSize, kDataMemSize, PF_R | PF_W);

  // The fields not set below keep the values the helper gives them.
  Elf32_Ehdr eh = guest::armExecutableHeader(kEntry);
  eh.e_phoff = kPhdrs;
  eh.e_shoff = static_cast<std::uint32_t>(image.shoff);
  eh.e_flags = 0x05000200;  // EABI version 5, soft float
  eh.e_phnum = 2;
  eh.e_shentsize = sizeof(Elf32_Shdr);
  eh.e_shnum = 6;
  eh.e_shstrndx = 5;
  // Fills the 52 bytes at the front that have been zero until now. It has to come after the
  // section headers, whose offset it records.
  put(b, 0, eh);
  return image;
}

// Gives each test its own directory, so that tests running at the same time do not overwrite each
// other's image.
class ElfImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "elf_image_test.XXXXXX").string();
    // mkdtemp replaces the X characters in the string itself, hence the writable data(). If it
    // fails, the assertion leaves SetUp before dir_ is set, so TearDown is never given the bare
    // pattern to remove.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string imagePath() const { return (dir_ / "image.elf").string(); }

  // Uses the same path each time and truncates, so a shorter image leaves no tail of a longer one
  // behind. The stream is closed on return, which puts the bytes in the file before the caller
  // loads it.
  std::string write(const Bytes& bytes) {
    const std::string path = imagePath();
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
  }

  // The message of the ElfError that loading `bytes` throws, or "" if it loads.
  std::string refusal(const Bytes& bytes) {
    const std::string path = write(bytes);
    try {
      // Only ElfError is turned into a message. Any other exception passes through to the caller,
      // and the test with corrupted bytes depends on that to tell a refusal from a failure.
      ElfImage::load(path);
    } catch (const ElfError& e) {
      return e.what();
    }
    return "";
  }

  std::filesystem::path dir_;
};

TEST_F(ElfImageTest, LoadsEntrySegmentsAndSymbols) {
  const TestImage built = buildImage();
  const std::string path = write(built.bytes);
  const ElfImage image = ElfImage::load(path);

  EXPECT_EQ(image.path(), path);
  EXPECT_EQ(image.entry(), 0x8000u);

  ASSERT_EQ(image.segments().size(), 2u);
  const LoadSegment& code = image.segments()[0];
  EXPECT_EQ(code.paddr, 0x8000u);
  EXPECT_EQ(code.vaddr, 0x8000u);
  EXPECT_EQ(code.memsz, 0x20u);
  EXPECT_EQ(code.flags, std::uint32_t{PF_R | PF_X});
  EXPECT_EQ(code.data, Bytes(built.bytes.begin() + layout::kCode,
                             built.bytes.begin() + layout::kCode + layout::kCodeSize));
  const LoadSegment& data = image.segments()[1];
  EXPECT_EQ(data.paddr, 0x8020u);  // placed by its load address, right after the code
  EXPECT_EQ(data.vaddr, 0x30000000u);
  EXPECT_EQ(data.memsz, 0x20u);
  EXPECT_EQ(data.flags, std::uint32_t{PF_R | PF_W});
  // Just the 8 bytes from the file, though memsz is 0x20: the zero-initialised rest is described
  // by memsz and not stored in data.
  EXPECT_EQ(data.data, (Bytes{0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17}));

  // File, section, mapping and undefined symbols are left out.
  struct Expected {
    const char* name;
    std::uint32_t value, size;
    bool function, local;
  };
  // In the order of the symbol table, since the loop compares by index. Of the 16 named or unnamed
  // entries after the null symbol, 11 remain. Woken and Image$$RO$$Limit have no type and are
  // kept, but do not count as functions; Image$$RO$$Limit also shows that an absolute symbol is
  // kept, so main.c is dropped for being a file symbol.
  const Expected expected[] = {
      {"ResetHandler", 0x8000, 0, true, true},       {"HaltLoop", 0x801c, 0, true, true},
      {"count.0", 0x30000000, 4, false, true},       {"count.1", 0x30000004, 4, false, true},
      {"dup", 0x30000008, 4, false, true},           {"Woken", 0x8004, 0, false, true},
      {"xmain", 0x8008, 8, true, false},
      {"TickIsr", 0x8010, 8, true, false},           {"ThumbHelper", 0x8019, 4, true, false},
      {"dup", 0x30000010, 4, false, false},          {"Image$$RO$$Limit", 0x8020, 0, false, false},
  };
  ASSERT_EQ(image.symbols().size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    const ElfSymbol& s = image.symbols()[i];
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(s.name, expected[i].name);
    EXPECT_EQ(s.value, expected[i].value);
    EXPECT_EQ(s.size, expected[i].size);
    EXPECT_EQ(s.function, expected[i].function);
    EXPECT_EQ(s.local, expected[i].local);
  }
}

TEST_F(ElfImageTest, LooksUpSymbolsByName) {
  const ElfImage image = ElfImage::load(write(buildImage().bytes));
  EXPECT_EQ(image.address("xmain"), 0x8008u);
  EXPECT_EQ(image.address("ThumbHelper"), 0x8019u);  // the Thumb bit is kept for callers
  EXPECT_EQ(image.address("Image$$RO$$Limit"), 0x8020u);
  EXPECT_EQ(image.address("HaltLoop"), 0x801cu);  // a local, when no global has the name
  EXPECT_EQ(image.address("dup"), 0x30000010u);   // the global, though the local comes first
  // address() wants the whole name: neither the part before the dot nor a shortened name matches.
  EXPECT_EQ(image.address("count"), std::nullopt);
  EXPECT_EQ(image.address("xmai"), std::nullopt);
  EXPECT_EQ(image.address("$a"), std::nullopt);
  EXPECT_EQ(image.address("external"), std::nullopt);  // undefined: no address
  EXPECT_EQ(image.address(""), std::nullopt);
}

// A static inside a function may be renamed by the compiler with a dot and a suffix.
// addressOfStatic() accepts the plain name for such a symbol, where address() does not. It also
// answers differently for dup: the local at 0x30000008 rather than the global at 0x30000010.
TEST_F(ElfImageTest, FindsRenamedStatics) {
  const ElfImage image = ElfImage::load(write(buildImage().bytes));
  EXPECT_EQ(image.addressOfStatic("count"), 0x30000000u);  // the first of count.0, count.1
  EXPECT_EQ(image.addressOfStatic("count.1"), 0x30000004u);
  EXPECT_EQ(image.addressOfStatic("dup"), 0x30000008u);  // an exact name counts as well
  EXPECT_EQ(image.addressOfStatic("coun"), std::nullopt);  // a prefix must end at the dot
  EXPECT_EQ(image.addressOfStatic("count."), std::nullopt);
  // The suffix is ignored on the symbol's side only; a suffix in the name asked for is not
  // stripped to find xmain.
  EXPECT_EQ(image.addressOfStatic("xmain.0"), std::nullopt);
}

TEST_F(ElfImageTest, DescribesAddressesByFunction) {
  const ElfImage image = ElfImage::load(write(buildImage().bytes));
  // The cases sit on both sides of each boundary. HaltLoop has neither a size nor a function after
  // it, so the end of the code segment limits it: 0x8000 + 0x20 = 0x8020 makes 0x801f the last
  // address it names.
  const std::pair<std::uint32_t, const char*> cases[] = {
      {0x8000, "ResetHandler"},      // a routine without a size runs up to the next function
      {0x8003, "ResetHandler+0x3"},
      {0x8004, "Woken"},             // a label without .type inside the routine names what follows it
      {0x8007, "Woken+0x3"},
      {0x8008, "xmain"},
      {0x800f, "xmain+0x7"},
      {0x8010, "TickIsr"},
      {0x8014, "TickIsr+0x4"},
      {0x8018, "ThumbHelper"},       // starts at its value without the Thumb bit
      {0x801b, "ThumbHelper+0x3"},
      {0x801c, "HaltLoop"},
      {0x801f, "HaltLoop+0x3"},
      {0x8020, "0x00008020"},        // past the end of the code segment
      {0x7ffc, "0x00007ffc"},        // below every function
      {0x30000004, "0x30000004"},    // data
  };
  for (const auto& [address, text] : cases) EXPECT_EQ(image.describe(address), text) << std::hex << address;
}

TEST_F(ElfImageTest, DescribesAnAddressPastASizedFunctionInHex) {
  TestImage built = buildImage();
  // With 4 bytes instead of 8, xmain ends at 0x800c while TickIsr still starts at 0x8010. An
  // address in that gap belongs to neither, so a size that is given limits the name even when no
  // other function follows at once.
  put<std::uint32_t>(built.bytes, built.symbol(11) + offsetof(Elf32_Sym, st_size), 4);  // xmain: 4 bytes
  const ElfImage image = ElfImage::load(write(built.bytes));
  EXPECT_EQ(image.describe(0x800b), "xmain+0x3");
  EXPECT_EQ(image.describe(0x800c), "0x0000800c");
}

TEST_F(ElfImageTest, StrippedImageLoadsWithoutSymbols) {
  TestImage built = buildImage();
  // All three fields are cleared before the cut: a header still pointing to the removed table
  // would make the file count as truncated. The symbol entries themselves lie before the cut and
  // stay in the file, but nothing leads to them any more.
  put<std::uint32_t>(built.bytes, offsetof(Elf32_Ehdr, e_shoff), 0);
  put<std::uint16_t>(built.bytes, offsetof(Elf32_Ehdr, e_shnum), 0);
  put<std::uint16_t>(built.bytes, offsetof(Elf32_Ehdr, e_shstrndx), 0);
  built.bytes.resize(built.shoff);
  const ElfImage image = ElfImage::load(write(built.bytes));
  EXPECT_EQ(image.segments().size(), 2u);
  EXPECT_TRUE(image.symbols().empty());
  EXPECT_EQ(image.address("xmain"), std::nullopt);
  EXPECT_EQ(image.addressOfStatic("count"), std::nullopt);
  EXPECT_EQ(image.describe(0x8008), "0x00008008");
}

TEST_F(ElfImageTest, ImageWithSectionsButNoSymbolTableLoads) {
  TestImage built = buildImage();
  // The section keeps its name .symtab and loses only its type, so this also shows that the table
  // is found by type.
  put<std::uint32_t>(built.bytes, built.section(layout::kSymtabSection) + offsetof(Elf32_Shdr, sh_type),
                     SHT_PROGBITS);
  const ElfImage image = ElfImage::load(write(built.bytes));
  EXPECT_TRUE(image.symbols().empty());
}

// Counts too large for the ELF header are held in the first section header.
TEST_F(ElfImageTest, ReadsCountsHeldInTheFirstSection) {
  TestImage built = buildImage();
  // PN_XNUM in e_phnum means that sh_info of section 0 has the real count, and e_shnum 0 with a
  // section table present means that sh_size has it. The values 2 and 6 are the image's true
  // counts, so it must load as before.
  put<std::uint16_t>(built.bytes, offsetof(Elf32_Ehdr, e_phnum), PN_XNUM);
  put<std::uint16_t>(built.bytes, offsetof(Elf32_Ehdr, e_shnum), 0);
  put<std::uint32_t>(built.bytes, built.section(0) + offsetof(Elf32_Shdr, sh_size), 6);
  put<std::uint32_t>(built.bytes, built.section(0) + offsetof(Elf32_Shdr, sh_info), 2);
  const ElfImage image = ElfImage::load(write(built.bytes));
  EXPECT_EQ(image.segments().size(), 2u);
  EXPECT_EQ(image.address("xmain"), 0x8008u);

  // Seven headers of 40 bytes from offset 588 would end at 868, past the 828 bytes of the file.
  // The count from section 0 has to pass the same bounds check as one from the ELF header.
  put<std::uint32_t>(built.bytes, built.section(0) + offsetof(Elf32_Shdr, sh_size), 7);
  EXPECT_THAT(refusal(built.bytes), HasSubstr("truncated: the section header table (7 entries"));
}

// Segments that only just fit: ending at the top of the address space, touching each other,
// without file bytes, or with an empty PT_LOAD and other program headers beside them.
TEST_F(ElfImageTest, AcceptsSegmentsAtTheLimits) {
  const auto phdr = [](int i, std::size_t field) { return layout::kPhdr(i) + field; };
  {
    TestImage built = buildImage();
    // 0xFFFFFFE0 + 0x20 is exactly 4 GiB: the last byte, 0xFFFFFFFF, still has an address although
    // the end no longer fits in 32 bits. A check comparing 32-bit sums would wrongly refuse this.
    put<std::uint32_t>(built.bytes, phdr(1, offsetof(Elf32_Phdr, p_paddr)), 0xFFFFFFE0);
    put<std::uint32_t>(built.bytes, phdr(1, offsetof(Elf32_Phdr, p_vaddr)), 0xFFFFFFE0);
    const ElfImage image = ElfImage::load(write(built.bytes));
    EXPECT_EQ(image.segments()[1].paddr, 0xFFFFFFE0u);
  }
  {
    TestImage built = buildImage();
    put<std::uint32_t>(built.bytes, phdr(1, offsetof(Elf32_Phdr, p_filesz)), 0);
    const ElfImage image = ElfImage::load(write(built.bytes));
    EXPECT_TRUE(image.segments()[1].data.empty());
    EXPECT_EQ(image.segments()[1].memsz, 0x20u);
  }
  {
    // An empty PT_LOAD is dropped, and may sit anywhere, even on the other segment.
    TestImage built = buildImage();
    // Both sizes become zero and the load address moves onto the data segment. The data segment
    // then takes index 0 in segments(). The entry point 0x8000 now lies in no segment, and the
    // image is still expected to load.
    put<std::uint32_t>(built.bytes, phdr(0, offsetof(Elf32_Phdr, p_filesz)), 0);
    put<std::uint32_t>(built.bytes, phdr(0, offsetof(Elf32_Phdr, p_memsz)), 0);
    put<std::uint32_t>(built.bytes, phdr(0, offsetof(Elf32_Phdr, p_paddr)), 0x8020);
    const ElfImage image = ElfImage::load(write(built.bytes));
    ASSERT_EQ(image.segments().size(), 1u);
    EXPECT_EQ(image.segments()[0].vaddr, 0x30000000u);
  }
  {
    TestImage built = buildImage();
    put<std::uint32_t>(built.bytes, phdr(0, offsetof(Elf32_Phdr, p_type)), PT_NOTE);
    const ElfImage image = ElfImage::load(write(built.bytes));
    ASSERT_EQ(image.segments().size(), 1u);
    EXPECT_EQ(image.segments()[0].paddr, 0x8020u);
  }
}

// One way to break a good image, and the message it must lead to.
struct Refusal {
  const char* name;
  std::function<void(TestImage&)> mutate;
  const char* fault;  // a part of the message
};

TEST_F(ElfImageTest, RefusesBrokenFiles) {
  const auto phdr = [](int i, std::size_t field) { return layout::kPhdr(i) + field; };
  // The helpers return a mutation instead of applying one, so that the table can hold it. The
  // returned lambdas capture by value because the arguments are gone by the time they run.
  const auto setHeader16 = [](std::size_t field, std::uint16_t v) {
    return [=](TestImage& t) { put(t.bytes, field, v); };
  };
  const auto setSegment = [phdr](int i, std::size_t field, std::uint32_t v) {
    return [=](TestImage& t) { put(t.bytes, phdr(i, field), v); };
  };
  const auto setIdent = [](int index, std::uint8_t v) { return [=](TestImage& t) { t.bytes[index] = v; }; };
  // Each case starts from a valid image, so the fault named is the one that was put in. Several go
  // just one step beyond what is accepted: 0xFFFFFFE1 + 0x20 ends one byte past 4 GiB, a load
  // address of 0x801f covers the last byte of the code, and a file size of 0x21 exceeds the memory
  // size by one.
  const Refusal cases[] = {
      {"empty file", [](TestImage& t) { t.bytes.clear(); }, "not an ELF file (the file is empty)"},
      {"no magic", setIdent(1, 'e'), "not an ELF file"},
      {"text file", [](TestImage& t) { t.bytes = Bytes{'h', 'e', 'l', 'l', 'o', '\n'}; }, "not an ELF file"},
      {"cut in the identification", [](TestImage& t) { t.bytes.resize(10); }, "truncated"},
      {"cut in the header", [](TestImage& t) { t.bytes.resize(40); }, "truncated: the ELF header"},
      {"64-bit", setIdent(EI_CLASS, ELFCLASS64), "64-bit"},
      {"unknown class", setIdent(EI_CLASS, 7), "unknown ELF class 7"},
      {"big-endian", setIdent(EI_DATA, ELFDATA2MSB), "big-endian"},
      {"x86", setHeader16(offsetof(Elf32_Ehdr, e_machine), EM_386), "machine 3, not ARM"},
      {"relocatable object", setHeader16(offsetof(Elf32_Ehdr, e_type), ET_REL), "not an executable"},
      {"shared object", setHeader16(offsetof(Elf32_Ehdr, e_type), ET_DYN), "not an executable"},
      {"program headers past the end",
       [](TestImage& t) { put<std::uint32_t>(t.bytes, offsetof(Elf32_Ehdr, e_phoff), t.bytes.size() - 40); },
       "truncated: the program headers"},
      {"program header size", setHeader16(offsetof(Elf32_Ehdr, e_phentsize), 20), "program header entry size"},
      {"no program headers", setHeader16(offsetof(Elf32_Ehdr, e_phnum), 0), "no loadable segment"},
      {"no PT_LOAD",
       [=](TestImage& t) {
         setSegment(0, offsetof(Elf32_Phdr, p_type), PT_NOTE)(t);
         setSegment(1, offsetof(Elf32_Phdr, p_type), PT_NULL)(t);
       },
       "no loadable segment"},
      {"only empty PT_LOAD",
       [=](TestImage& t) {
         // Both sizes have to go. With only the memory size cleared, the file size would be the
         // larger one and a different fault would be reported.
         for (int i = 0; i < 2; ++i) {
           setSegment(i, offsetof(Elf32_Phdr, p_filesz), 0)(t);
           setSegment(i, offsetof(Elf32_Phdr, p_memsz), 0)(t);
         }
       },
       "no loadable segment"},
      {"segment data past the end",
       [=](TestImage& t) {
         // Starts the data 4 bytes before the end of the file, while the segment claims 8.
         setSegment(1, offsetof(Elf32_Phdr, p_offset), static_cast<std::uint32_t>(t.bytes.size() - 4))(t);
       },
       "truncated: segment 1"},
      {"segment offset far past the end", setSegment(0, offsetof(Elf32_Phdr, p_offset), 0xFFFFFFF0),
       "truncated: segment 0"},
      {"file size above memory size", setSegment(1, offsetof(Elf32_Phdr, p_filesz), 0x21),
       "segment 1: file size 0x21 is larger than its memory size 0x20"},
      {"physical ranges overlap by one byte", setSegment(1, offsetof(Elf32_Phdr, p_paddr), 0x801f),
       "segments 0 [0x00008000, 0x00008020) and 1 [0x0000801f, 0x0000803f) overlap"},
      {"same physical address", setSegment(1, offsetof(Elf32_Phdr, p_paddr), 0x8000), "overlap"},
      {"physical range wraps", setSegment(1, offsetof(Elf32_Phdr, p_paddr), 0xFFFFFFE1),
       "segment 1: physical range 0xffffffe1 + 0x20 wraps past 4 GiB"},
      {"virtual range wraps", setSegment(0, offsetof(Elf32_Phdr, p_vaddr), 0xFFFFFFF0),
       "segment 0: virtual range"},
      {"section table cut", [](TestImage& t) { t.bytes.resize(t.bytes.size() - 1); },
       "truncated: the section header table"},
      {"section table past the end",
       [](TestImage& t) { put<std::uint32_t>(t.bytes, offsetof(Elf32_Ehdr, e_shoff), 0xFFFFFF00); },
       "truncated: the section header table"},
      {"section header size", setHeader16(offsetof(Elf32_Ehdr, e_shentsize), 64), "section header entry size"},
      {"symbol table past the end",
       [](TestImage& t) {
         put<std::uint32_t>(t.bytes, t.section(layout::kSymtabSection) + offsetof(Elf32_Shdr, sh_offset),
                            static_cast<std::uint32_t>(t.bytes.size() - 8));
       },
       "truncated: the symbol table"},
      {"symbol names past the end",
       [](TestImage& t) {
         put<std::uint32_t>(t.bytes, t.section(layout::kStrtabSection) + offsetof(Elf32_Shdr, sh_size),
                            0x10000);
       },
       "truncated: the symbol names"},
      {"symbol table linked to code",
       [](TestImage& t) {
         put<std::uint32_t>(t.bytes, t.section(layout::kSymtabSection) + offsetof(Elf32_Shdr, sh_link), 1);
       },
       "links to section 1, which is not a string table"},
      {"symbol table linked past the sections",
       [](TestImage& t) {
         // The image has 6 sections, so the link must be compared with their number before it is
         // used as an index.
         put<std::uint32_t>(t.bytes, t.section(layout::kSymtabSection) + offsetof(Elf32_Shdr, sh_link), 99);
       },
       "not a string table"},
      {"symbol name outside the names",
       [](TestImage& t) { put<std::uint32_t>(t.bytes, t.symbol(11) + offsetof(Elf32_Sym, st_name), 0xFFFF); },
       "symbol 11: its name"},
      {"symbol names not terminated",
       [](TestImage& t) {
         // Cut the string table just before the NUL that ends its last name.
         const std::size_t size = t.section(layout::kStrtabSection) + offsetof(Elf32_Shdr, sh_size);
         // Shrinks the names from 120 to 119 bytes, so that external, at offset 111, starts inside
         // the table but has no terminator there. The NUL is still in the file right after the
         // table, so the search must stop at the section's size. As external is undefined and left
         // out of symbols(), this also shows that names of dropped symbols are checked.
         std::uint32_t value;
         std::memcpy(&value, t.bytes.data() + size, sizeof value);
         put<std::uint32_t>(t.bytes, size, value - 1);
       },
       "runs past the end of the string table"},
      {"symbol entry size", [](TestImage& t) {
         put<std::uint32_t>(t.bytes, t.section(layout::kSymtabSection) + offsetof(Elf32_Shdr, sh_entsize), 24);
       },
       "symbol table entry size is 24"},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    TestImage built = buildImage();
    c.mutate(built);
    // An image that loads gives an empty message, which matches neither part, so a missing refusal
    // fails here too. The path must appear in each message.
    EXPECT_THAT(refusal(built.bytes), AllOf(HasSubstr(imagePath() + ": "), HasSubstr(c.fault)));
  }
}

TEST_F(ElfImageTest, RefusesFilesItCannotRead) {
  const std::string missing = (dir_ / "missing.elf").string();
  EXPECT_THROW(
      {
        try {
          // The inner catch checks the text and throws again, so that the outer EXPECT_THROW still
          // sees the exception and its type. If nothing is thrown, the outer check fails.
          ElfImage::load(missing);
        } catch (const ElfError& e) {
          EXPECT_THAT(e.what(), AllOf(HasSubstr(missing), HasSubstr("No such file or directory")));
          throw;
        }
      },
      ElfError);
  EXPECT_THROW(
      {
        try {
          // Opening a directory for reading can succeed on Linux, with the error coming from the
          // first read, so this exercises a different failure from the missing file.
          ElfImage::load(dir_.string());
        } catch (const ElfError& e) {
          EXPECT_THAT(e.what(), AllOf(HasSubstr(dir_.string()), HasSubstr("Is a directory")));
          throw;
        }
      },
      ElfError);
}

// Every cut of the file loses the section header table at its end, so every
// prefix must be refused; and no single corrupted byte may get past the checks
// into an out-of-bounds read or any failure other than an ElfError.
TEST_F(ElfImageTest, EveryPrefixIsRefusedAndNoCorruptByteCrashes) {
  const Bytes valid = buildImage().bytes;
  // Stops one short of the full size, as the whole file is valid. Size 0 is the empty file.
  for (std::size_t size = 0; size < valid.size(); ++size) {
    const std::string message = refusal(Bytes(valid.begin(), valid.begin() + size));
    EXPECT_FALSE(message.empty()) << "a prefix of " << size << " bytes loaded";
  }
  for (std::size_t offset = 0; offset < valid.size(); ++offset) {
    // The values clear a byte, or set it just below, at and far above the sign bit. In the top
    // byte of an offset or size they give very large numbers, for which 32-bit sums may wrap.
    for (const std::uint8_t value : {0x00, 0x7F, 0x80, 0xFF}) {
      Bytes corrupt = valid;
      corrupt[offset] = value;
      // Loading is allowed as well, since many bytes, such as those of the code, may hold
      // anything. refusal() has already caught every ElfError, so whatever still arrives here is
      // an exception of another type.
      EXPECT_NO_THROW(refusal(corrupt)) << "byte " << offset << " = " << int{value};
    }
  }
}

TEST(ElfImageFirmware, LoadsTheRealFirmware) {
  const std::string path = FIRMWARE_DIR "/rtc_alarm.elf";
  // Skipped rather than failed, so that the tests can run without the firmware having been built.
  if (!std::filesystem::exists(path)) GTEST_SKIP() << path << " has not been built";
  const ElfImage image = ElfImage::load(path);

  const auto xmain = image.address("xmain");
  ASSERT_TRUE(xmain.has_value());
  const auto symbol = std::find_if(image.symbols().begin(), image.symbols().end(),
                                   [](const ElfSymbol& s) { return s.name == "xmain"; });
  EXPECT_TRUE(symbol->function);
  EXPECT_FALSE(symbol->local);
  EXPECT_EQ(image.describe(*xmain), "xmain");

  const auto inExecutableSegment = [&](std::uint32_t address) {
    return std::any_of(image.segments().begin(), image.segments().end(), [&](const LoadSegment& s) {
      // One unsigned comparison covers both ends: for an address below vaddr the difference wraps
      // to a huge number. With vaddr 0x8000 and memsz 0x20, address 0x7ffc gives 0xFFFFFFFC, which
      // is not below 0x20.
      return (s.flags & PF_X) && address - s.vaddr < s.memsz;
    });
  };
  // Bit 0 is cleared because the value of a Thumb function has it set, and it is not part of the
  // address.
  EXPECT_TRUE(inExecutableSegment(*xmain & ~1u));
  EXPECT_TRUE(inExecutableSegment(image.entry()));
}

}  // namespace
}  // namespace s3c2440
