/*
 * Turns a failed bus access into a DataAbort and a guest error that names the instruction and what
 * lies at the address. The address and size come from noteBadAccess, which has to run before
 * dataAbort. From one data abort to the next, learnt_ carries the block, the faulting pc and the
 * finished text, so a repeat skips both the search and the formatting. Prefetch aborts bypass it
 * and are formatted each time.
 */
#include "core/bus_faults.h"

#include <fmt/format.h>

#include "core/fault_locator.h"

namespace s3c2440 {
namespace {

// Blocks at 0x48000000-0x5FFFFFFF that the chip has but the board does not model.
struct UnmodelledBlock {
  std::uint32_t base;
  const char* name;
};
constexpr UnmodelledBlock kUnmodelledBlocks[] = {
    {0x49000000, "USB host controller"}, {0x4B000000, "DMA controller"},
    {0x4D000000, "LCD controller"},      {0x4E000000, "NAND flash controller"},
    {0x4F000000, "camera interface"},    {0x52000000, "USB device controller"},
    {0x54000000, "IIC interface"},       {0x55000000, "IIS interface"},
    {0x58000000, "A/D converter"},       {0x59000000, "SPI interface"},
    {0x5A000000, "SD interface"},        {0x5B000000, "AC97 controller"},
};

}  // namespace

DataAbort BusFaults::dataAbort(bool write, std::uint32_t blockStart, std::uint32_t blockSize,
                               const std::function<std::uint32_t(std::uint32_t)>& fetch,
                               const std::function<std::uint32_t(int)>& reg, std::uint32_t cpsr,
                               const std::function<std::uint32_t(std::uint32_t)>& toBus) {
  Learnt& l = learnt_;
  std::optional<FaultSite> site;
  // A matching block is not enough: the remembered pc is tested again with the current address,
  // registers and CPSR, and the full search runs if it no longer fits.
  if (l.blockSize != 0 && l.blockStart == blockStart && l.blockSize == blockSize &&
      isFaultSite(l.pc, blockStart, blockSize, address_, fetch, reg, cpsr, toBus))
    site = FaultSite{l.pc, false};
  else
    site = locateFault(blockStart, blockSize, address_, fetch, reg, cpsr, toBus);
  DataAbort abort;
  // With no site found, the start of the block stands in for the instruction.
  abort.pc = site ? site->pc : blockStart;
  abort.write = write;
  abort.flashWrite = write && Memory::inFlash(address_);
  if (!sameMessage(l, abort.pc, write)) {
    // The two leading zeros are the block, filled in below. Whether or not this branch runs, l.pc
    // equals abort.pc afterwards, so the block stored next belongs to that pc.
    l = {0, 0, abort.pc, address_, size_, write, memctl_.sdramReady(), memctl_.selfRefresh()};
    l.access = fmt::format("{}-bit {} at {:#010x} by the instruction at {}", size_ * 8, write ? "write" : "read",
                           address_, describe_(abort.pc));
    l.message = fmt::format("data abort: {}: {}", l.access, whatIsAt(address_));
  }
  // Only a site found alone is worth checking again next time.
  l.blockStart = blockStart;
  l.blockSize = site && !site->ambiguous ? blockSize : 0;
  abort.access = l.access;
  if (site && site->ambiguous)
    diagnostics_.info("bus", "the faulting instruction of the next abort is ambiguous within its block");
  if (!abort.flashWrite) diagnostics_.guestError("bus", l.message);
  return abort;
}

// The empty message check keeps a fresh, all-zero Learnt from matching a real abort at address 0.
bool BusFaults::sameMessage(const Learnt& l, std::uint32_t pc, bool write) const {
  return !l.message.empty() && l.pc == pc && l.address == address_ && l.size == size_ && l.write == write &&
         l.sdramReady == memctl_.sdramReady() && l.selfRefresh == memctl_.selfRefresh();
}

void BusFaults::reportPrefetchAbort(std::uint32_t pc) {
  diagnostics_.guestError("bus", fmt::format("prefetch abort: instruction fetch at {:#010x}: {}", pc, whatIsAt(pc)));
}

std::string BusFaults::whatIsAt(std::uint32_t address) const {
  if (Memory::inSdram(address)) {
    if (!memctl_.sdramReady()) return "SDRAM is not set up yet (memory controller)";
    if (memctl_.selfRefresh()) return "SDRAM is in self refresh";
  }
  // Each entry covers 16 MiB from its base: 0x4D000014 falls in the LCD controller's range, while
  // 0x50000000 matches none and gets the last answer.
  for (const auto& block : kUnmodelledBlocks)
    if (address >= block.base && address < block.base + 0x01000000)
      return fmt::format("the {} is not modelled", block.name);
  return "nothing is fitted at this address";
}

}  // namespace s3c2440
