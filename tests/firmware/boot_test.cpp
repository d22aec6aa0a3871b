// Bring-up from reset on the real images: the start-up code's register writes
// and their order, the memory controller, the mode stacks, the IRQ slot and
// the image's data, for the flash (rom) and the loaded (ram) layout; and the
// wake-up reset that resumes at GSTATUS3 without any of the data work.
#include <unicorn/unicorn.h>

#include <fmt/format.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "harness.h"

namespace s3c2440::testing {
namespace {

constexpr std::uint32_t kIsrTable = 0x33FFFF00;
constexpr std::uint32_t kIrqSlot = kIsrTable + 0x18;
constexpr std::uint32_t kSleepWakeupFlag = Gpio::kWakeupReset.mask();
constexpr std::uint32_t kSdramSignalHold = Gpio::kSdramSignalHold.mask();
constexpr std::uint32_t kClkconSleep = ClockPower::kSleep.mask();

// BWSCON .. MRSRB7, the memory controller's 13 registers from 0x48000000.
constexpr std::array<std::uint32_t, 13> kSmrdata = {
    0x22111120, 0x00000700, 0x00000700, 0x00000700, 0x00000700, 0x00000700, 0x00000700,
    0x00018009, 0x00018009, 0x00AA0675, 0x00000032, 0x00000030, 0x00000030,
};

// One peripheral access as the tests expect it: "W 0x48000000 = 0x22111120".
std::string describeAccess(bool write, std::uint32_t address, std::uint32_t value, int width = 4) {
  return fmt::format("{} {:#010x} = {:#010x} ({} bytes)", write ? "W" : "R", address, value, width);
}
std::vector<std::string> describe(const std::vector<AccessRecord>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(describeAccess(r.write, r.address, r.value, r.width));
  return out;
}

// The register writes ResetHandler makes before it looks at GSTATUS2, and its read of GSTATUS2.
std::vector<std::string> clockAndMaskSetup(std::uint32_t gstatus2) {
  return {
      describeAccess(true, 0x53000000, 0),           // WTCON
      describeAccess(true, 0x4A000008, 0xFFFFFFFF),  // INTMSK
      describeAccess(true, 0x4A00001C, 0x3FF),       // INTSUBMSK
      describeAccess(true, 0x4C000000, 0x00FFFFFF),  // LOCKTIME
      describeAccess(true, 0x4C000014, 7),           // CLKDIVN
      describeAccess(true, 0x4C000008, 0x0003C042),  // UPLLCON
      describeAccess(true, 0x4C000004, 0x00061012),  // MPLLCON
      describeAccess(false, 0x560000B4, gstatus2),   // GSTATUS2
  };
}
void appendSmrdataLoad(std::vector<std::string>& out) {
  for (std::size_t i = 0; i < kSmrdata.size(); ++i)
    out.push_back(describeAccess(true, 0x48000000 + 4 * static_cast<std::uint32_t>(i), kSmrdata[i]));
}

// Every load and store the core makes to SDRAM (Unicorn memory hooks: RAM
// accesses do not reach the peripheral access log), each with the number of
// peripheral accesses logged before it, which places it among those records.
class SdramAccesses {
 public:
  struct Access {
    std::uint32_t address, value;
    int size;
    bool write;
    std::size_t logPosition;
  };

  explicit SdramAccesses(Board& board) : board_(board) {
    uc_hook_add(board.cpu().engine(), &hook_, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE,
                reinterpret_cast<void*>(onAccess), this, Board::kSdramBase,
                Board::kSdramBase + Board::kSdramSize - 1);
    uc_ctl_remove_cache(board.cpu().engine(), 0, 0xFFFFFFFF);  // the hook covers code translated before
  }
  ~SdramAccesses() { uc_hook_del(board_.cpu().engine(), hook_); }
  SdramAccesses(const SdramAccesses&) = delete;
  SdramAccesses& operator=(const SdramAccesses&) = delete;

  std::vector<Access> stores() const {
    std::vector<Access> out;
    for (const auto& a : all_)
      if (a.write) out.push_back(a);
    return out;
  }
  // Data loads and stores (instruction fetches are not reported).
  const std::vector<Access>& all() const { return all_; }

 private:
  static void onAccess(uc_engine*, uc_mem_type type, std::uint64_t address, int size, std::int64_t value,
                       void* self) {
    auto& s = *static_cast<SdramAccesses*>(self);
    const bool write = type == UC_MEM_WRITE;
    std::uint32_t v = static_cast<std::uint32_t>(value);
    if (!write) s.board_.readMemory(static_cast<std::uint32_t>(address), &v, 4);
    s.all_.push_back({static_cast<std::uint32_t>(address), v, size, write, s.board_.accessLog().records().size()});
  }

  Board& board_;
  uc_hook hook_{};
  std::vector<Access> all_;
};

class Boot : public FirmwareTest {
 protected:
  std::uint32_t word(const std::vector<std::uint8_t>& bytes, std::size_t index) {
    std::uint32_t w = 0;
    std::memcpy(&w, bytes.data() + 4 * index, 4);
    return w;
  }
  // The ELF bytes of the loadable segment that runs at `vaddr`.
  const LoadSegment& segmentAt(std::uint32_t vaddr) {
    for (const auto& s : image().segments())
      if (vaddr >= s.vaddr && vaddr < s.vaddr + s.memsz) return s;
    throw std::runtime_error(fmt::format("no segment holds {:#010x}", vaddr));
  }
  void expectNoBusErrors() {
    for (const auto& d : board().diagnostics().all())
      EXPECT_NE(d.severity, Severity::GuestError) << d.source << ": " << d.text;
  }
  void expectModeStacksAtTheirTops() {
    EXPECT_EQ(cpu().bankedSp(Mode::Undefined), 0x33FF5C00u);
    EXPECT_EQ(cpu().bankedSp(Mode::Abort), 0x33FF6000u);
    EXPECT_EQ(cpu().bankedSp(Mode::Irq), 0x33FF7000u);
    EXPECT_EQ(cpu().bankedSp(Mode::Fiq), 0x33FF8000u);
    EXPECT_EQ(cpu().bankedSp(Mode::Supervisor), 0x33FF5800u);
    EXPECT_EQ(cpu().sp(), 0x33FF5800u);
  }
  void expectSmrdataLoaded() {
    for (std::size_t i = 0; i < kSmrdata.size(); ++i)
      EXPECT_EQ(board().memctl().value(4 * static_cast<std::uint32_t>(i)), kSmrdata[i]) << "register " << i;
  }
  // Position of the last SMRDATA write (MRSRB7) in the access log.
  std::size_t lastSmrdataWrite() {
    const auto& records = board().accessLog().records();
    for (std::size_t i = records.size(); i-- > 0;)
      if (records[i].write && records[i].address == 0x48000030) return i;
    ADD_FAILURE() << "MRSRB7 was never written";
    return records.size();
  }
};

TEST_F(Boot, ColdResetBringsUpTheBoardAndReachesMain) {
  load(kRomImage);
  EXPECT_EQ(symbol("__ENTRY"), 0u);
  EXPECT_EQ(cpu().pc(), 0u);
  runTo("xmain");

  expectSmrdataLoaded();
  for (std::size_t i = 0; i < kSmrdata.size(); ++i)  // the table in flash holds the same words
    EXPECT_EQ(read32(symbol("SMRDATA") + 4 * static_cast<std::uint32_t>(i)), kSmrdata[i]) << "word " << i;
  EXPECT_EQ(cpu().cpsr() & 0xFF, 0x13u) << "Supervisor mode, IRQ and FIQ enabled";
  expectModeStacksAtTheirTops();
  EXPECT_EQ(read32(kIrqSlot), symbol("IsrIRQ"));
  EXPECT_EQ(board().intc().intmsk(), 0xFFFFFFFFu);
  EXPECT_EQ(board().intc().intsubmsk(), 0x3FFu);
  EXPECT_EQ(cpu().control() >> 30, 3u) << "asynchronous bus mode";
  EXPECT_FALSE(board().diagnostics().contains("abort"));
  expectNoBusErrors();
}

TEST_F(Boot, ResetHandlerWritesItsRegistersInOrderAndNothingElse) {
  load(kRomImage);
  runTo("xmain");
  std::vector<std::string> expected = clockAndMaskSetup(0x1);  // power-on reset
  appendSmrdataLoad(expected);
  EXPECT_EQ(describe(board().accessLog().records()), expected);
}

// RAM is filled with a pattern before the boot: the start-up code must copy
// and clear every word whatever RAM held.
class BootData : public Boot, public ::testing::WithParamInterface<std::uint32_t> {};

TEST_P(BootData, RomLayoutCopiesTheReadWriteDataAndClearsTheZeroInitialisedData) {
  load(kRomImage);
  board().fillSdram(GetParam());
  const std::uint32_t roLimit = symbol("Image$$RO$$Limit"), rwBase = symbol("Image$$RW$$Base");
  const std::uint32_t ziBase = symbol("Image$$ZI$$Base"), ziLimit = symbol("Image$$ZI$$Limit");
  ASSERT_NE(roLimit, rwBase);
  ASSERT_LT(rwBase, ziBase);
  ASSERT_LT(ziBase, ziLimit);
  const LoadSegment& rw = segmentAt(rwBase);
  ASSERT_EQ(rw.paddr, roLimit) << "the initial values are stored in flash at Image$$RO$$Limit";
  ASSERT_EQ(rw.vaddr, rwBase);
  ASSERT_EQ(rw.data.size(), ziBase - rwBase);

  SdramAccesses sdram(board());
  runTo("xmain");

  const auto stores = sdram.stores();
  const std::size_t copied = (ziBase - rwBase) / 4, cleared = (ziLimit - ziBase) / 4;
  ASSERT_EQ(stores.size(), 1 + copied + cleared) << "the IRQ slot, the read-write words, the zero words";
  EXPECT_EQ(stores[0].address, kIrqSlot);
  for (std::size_t i = 0; i < copied; ++i) {
    const auto& s = stores[1 + i];
    EXPECT_EQ(s.address, rwBase + 4 * i) << "copy store " << i;
    EXPECT_EQ(s.size, 4);
    EXPECT_EQ(s.value, word(rw.data, i)) << "copy store " << i;
    EXPECT_EQ(read32(rwBase + 4 * static_cast<std::uint32_t>(i)), word(rw.data, i)) << "word " << i;
  }
  for (std::size_t i = 0; i < cleared; ++i) {
    const auto& s = stores[1 + copied + i];
    EXPECT_EQ(s.address, ziBase + 4 * i) << "clear store " << i;
    EXPECT_EQ(s.size, 4);
    EXPECT_EQ(read32(ziBase + 4 * static_cast<std::uint32_t>(i)), 0u) << "word " << i;
  }
  EXPECT_EQ(read32(ziLimit), GetParam()) << "nothing past the zero-initialised region";
  EXPECT_EQ(read32(symbol("delayLoopCount")), 0u);
  EXPECT_EQ(read32(symbol("whichUart")), 1u);

  // The SDRAM is first touched after the memory controller is loaded; the
  // emulator would have aborted any earlier access.
  const std::size_t smrdataDone = lastSmrdataWrite();
  for (const auto& a : sdram.all())
    EXPECT_GT(a.logPosition, smrdataDone) << fmt::format("access to {:#010x}", a.address);
  expectNoBusErrors();
}

INSTANTIATE_TEST_SUITE_P(RamPatterns, BootData, ::testing::Values(0xDEADBEEFu, 0xFFFFFFFFu, 0x01234567u),
                         [](const auto& info) { return fmt::format("ram_{:08x}", info.param); });

TEST_F(Boot, RamLayoutStartsAtItsEntryCopiesNothingAndClearsTheZeroInitialisedData) {
  load(kRamImage);
  const std::uint32_t entry = symbol("__ENTRY");
  EXPECT_EQ(image().entry(), entry);
  EXPECT_NE(entry, Board::kSdramBase) << "the start-up section follows other code";
  EXPECT_EQ(cpu().pc(), entry);
  EXPECT_EQ(cpu().cpsr() & 0xFF, 0xD3u) << "entered in Supervisor mode with IRQ and FIQ disabled";
  const std::uint32_t rwBase = symbol("Image$$RW$$Base");
  const std::uint32_t ziBase = symbol("Image$$ZI$$Base"), ziLimit = symbol("Image$$ZI$$Limit");
  ASSERT_EQ(symbol("Image$$RO$$Limit"), rwBase);
  ASSERT_LT(ziBase, ziLimit);
  ASSERT_EQ(read32(ziBase), kRamPattern) << "the zero-initialised region starts as whatever RAM held";
  const LoadSegment& image = segmentAt(rwBase);

  SdramAccesses sdram(board());
  runTo("xmain");

  std::size_t rwStores = 0, ziStores = 0;
  for (const auto& s : sdram.stores()) {
    if (s.address >= rwBase && s.address < ziBase) ++rwStores;
    if (s.address >= ziBase && s.address < ziLimit) {
      ++ziStores;
      EXPECT_EQ(s.value, 0u);
    }
  }
  EXPECT_EQ(rwStores, 0u) << "the read-write data are already in place";
  EXPECT_EQ(ziStores, (ziLimit - ziBase) / 4);
  for (std::uint32_t a = ziBase; a < ziLimit; a += 4) EXPECT_EQ(read32(a), 0u) << fmt::format("{:#010x}", a);
  for (std::uint32_t a = rwBase; a < ziBase; a += 4)
    EXPECT_EQ(read32(a), word(image.data, (a - image.vaddr) / 4)) << fmt::format("{:#010x}", a);

  expectSmrdataLoaded();
  EXPECT_EQ(cpu().cpsr() & 0xFF, 0x13u);
  expectModeStacksAtTheirTops();
  EXPECT_EQ(read32(kIrqSlot), symbol("IsrIRQ"));
  EXPECT_EQ(board().intc().intmsk(), 0xFFFFFFFFu);
  expectNoBusErrors();
}

// Sleep entered through the power-down entry, then the wake-up reset: the
// start-up code sets the clocks again, releases the SDRAM signals, reloads
// the memory controller and jumps to GSTATUS3, in Supervisor mode with IRQ
// and FIQ disabled, with no stack set up and the image's data untouched.
TEST_F(Boot, WakeUpResetResumesAtTheSavedAddressWithoutStartingMain) {
  bootToMain(kRomImage);
  const std::uint32_t resume = Board::kSramBase + 0x800;
  write32(resume, 0xEAFFFFFE);  // b .
  // Data the wake-up must leave alone: one word of each region and the IRQ slot.
  const std::uint32_t rwWord = symbol("whichUart"), ziWord = symbol("delayLoopCount");
  write32(rwWord, 0x5555AAAA);
  write32(ziWord, 0x13572468);
  write32(kIrqSlot, 0xA5A5A5A5);

  // Sleep: CLKCON with bit 3 through the entry + 0x20.
  cpu().setReg(0, board().clocks().clkcon() | kClkconSleep);
  cpu().setReg(14, kSentinel);
  cpu().setPc(symbol("__ENTRY") + 0x20);
  RunLimits limits;
  limits.exitOnHalt = true;
  limits.instructions = 1'000'000;
  ASSERT_EQ(board().run(limits).reason, StopReason::Halted);
  EXPECT_NE(board().gpio().read(0x80, 4) & kSdramSignalHold, 0u) << "sleep holds the SDRAM signals";

  board().gpio().setWakeup(resume);
  board().reset(ResetCause::WakeUp);
  cpu().setReg(13, 0x0BADBAD0);  // no stack may be set on this path
  clearLog();
  SdramAccesses sdram(board());
  runTo(resume);

  EXPECT_EQ(cpu().cpsr() & 0xFF, 0xD3u) << "Supervisor mode, IRQ and FIQ disabled";
  EXPECT_EQ(cpu().sp(), 0x0BADBAD0u);
  expectSmrdataLoaded();
  EXPECT_EQ(board().gpio().read(0x80, 4) & kSdramSignalHold, 0u) << "MISCCR bits 19:17 released";
  EXPECT_TRUE(sdram.stores().empty()) << "no stack, no IsrTable slot, no data written";
  EXPECT_EQ(read32(rwWord), 0x5555AAAAu);
  EXPECT_EQ(read32(ziWord), 0x13572468u);
  EXPECT_EQ(read32(kIrqSlot), 0xA5A5A5A5u);

  // Exactly the wake-up path's accesses: nothing of xmain (its clock divider, its console) ran.
  const auto log = board().accessLog().records();
  ASSERT_GE(log.size(), 10u);
  const std::uint32_t misccr = log[8].value;
  std::vector<std::string> expected = clockAndMaskSetup(board().gpio().gstatus2());
  expected.push_back(describeAccess(false, 0x56000080, misccr));
  expected.push_back(describeAccess(true, 0x56000080, misccr & ~kSdramSignalHold));
  appendSmrdataLoad(expected);
  expected.push_back(describeAccess(false, 0x560000B8, resume));  // GSTATUS3
  EXPECT_EQ(describe(log), expected);
  EXPECT_NE(board().gpio().gstatus2() & kSleepWakeupFlag, 0u) << "the wake-up flag is left for the resumed code";
  EXPECT_NE(misccr & kSdramSignalHold, 0u) << "the hold bits were still set after the wake-up reset";
}

}  // namespace
}  // namespace s3c2440::testing
