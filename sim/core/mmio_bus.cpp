#include "core/mmio_bus.h"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

#include "core/board.h"
#include "core/executor.h"

namespace s3c2440 {

void MmioBus::map(const std::vector<Peripheral*>& devices) {
  regions_.clear();
  regions_.reserve(devices.size());
  for (Peripheral* p : devices) {
    regions_.push_back({this, p});
    const uc_err err = uc_mmio_map(run_.cpu().engine(), p->base(), 0x1000, onMmioRead, &regions_.back(),
                                   onMmioWrite, &regions_.back());
    if (err != UC_ERR_OK)
      throw std::runtime_error(fmt::format("unicorn: map {}: {}", p->name(), uc_strerror(err)));
  }
}

bool MmioBus::maps(std::uint32_t address, std::uint32_t length) const {
  return std::any_of(regions_.begin(), regions_.end(),
                     [&](const Region& r) { return overlaps(address, length, r.device->base(), 0x1000); });
}

// Inside an MMIO callback the registers are those just before the accessing
// instruction; the PC is exact only while a hook covers every instruction.
std::uint32_t MmioBus::accessingInstruction(std::uint32_t address) {
  Executor& run = run_;
  if (run.debugPoints().everyInstruction()) return run.cpu().pc();
  if (run.blockShift() != 2) return run.blockAddress();
  // With the MMU on the instructions give virtual addresses, the bus a physical one.
  Board& board = run.board();
  const auto toBus = [&board](std::uint32_t a) { return board.mmu().physical(a).value_or(~0u); };
  return accessSites_.find(
      run.coreTime().retired(), run.blockAddress(), run.blockSize(), address,
      [&run](std::uint32_t a) { return run.fetch(a); }, [&run](int n) { return run.cpu().reg(n); },
      [&run] { return run.cpu().cpsr(); },
      board.mmu().enabled() ? std::function<std::uint32_t(std::uint32_t)>(toBus) : nullptr);
}

// An access at its own instruction's instant: what is due by then fires first.
MmioBus::Access MmioBus::accessAt(const Region& r, std::uint64_t offset) {
  Access a{*r.device, static_cast<std::uint32_t>(offset), 0, 0, 0};
  a.address = a.device.base() + a.offset;
  a.pc = accessingInstruction(a.address);
  a.instant = run_.instantOf(a.pc);
  run_.advanceBoard(a.instant);
  run_.interruptLoop().noteOtherWork();
  return a;
}

// The register is looked up only for a log that records.
void MmioBus::logAccess(const Access& a, std::uint32_t value, unsigned size, bool write) {
  AccessLog& log = run_.board().accessLog();
  if (!log.active()) return;
  const RegisterSpec* reg = a.device.findRegister(a.offset);
  log.add({a.instant, a.pc, a.address, value, static_cast<std::uint8_t>(size), write, reg ? reg->name : nullptr});
}

std::uint64_t MmioBus::onMmioRead(uc_engine*, std::uint64_t offset, unsigned size, void* region) {
  const Region& r = *static_cast<Region*>(region);
  MmioBus& bus = *r.bus;
  Executor& run = bus.run_;
  const Access a = bus.accessAt(r, offset);
  std::uint32_t value;
  if (bus.splitLoadPart(a.pc, a.address, size, value)) return value;  // no bus access of its own
  value = a.device.read(a.offset, size);
  bus.noteLoad(a.pc, a.address, size, value);
  if (run.debugPoints().watchingMmio()) run.debugPoints().checkWatch(a.address, size, false, a.pc);
  const RegisterSpec* reg = a.device.findRegister(a.offset);
  bus.logAccess(a, value, size, false);
  if (run.skippingPolls() && run.blockShift() == 2) {
    PollDetector& poll = run.poll();
    const bool wasProven = poll.provenLoop().has_value();
    poll.noteRead(a.pc, a.address, size, value, !reg || reg->variesWithTime, [&run] { return run.coreRegisters(); });
    if (!wasProven && poll.provenLoop()) run.requestService();
  }
  return value;
}

void MmioBus::onMmioWrite(uc_engine*, std::uint64_t offset, unsigned size, std::uint64_t value, void* region) {
  const Region& r = *static_cast<Region*>(region);
  MmioBus& bus = *r.bus;
  Executor& run = bus.run_;
  Access a = bus.accessAt(r, offset);
  if (size == 1 && run.blockShift() == 2) {
    if (!bus.alignStore(a.pc, a.address, size, value)) return;
    a.offset = a.address - a.device.base();
  }
  if (run.debugPoints().watchingMmio()) run.debugPoints().checkWatch(a.address, size, true, a.pc);
  bus.logAccess(a, static_cast<std::uint32_t>(value), size, true);
  run.poll().noteOtherAccess();
  a.device.write(a.offset, size, static_cast<std::uint32_t>(value));
}

// Unaligned accesses to peripherals, as the ARM920T makes them: a word load
// reads the aligned word and rotates it so the addressed byte comes first; a
// halfword load at an odd address reads the aligned halfword (bit 0 ignored,
// as the ARM9 cores do; the architecture leaves it unpredictable); stores
// write the aligned word or halfword, unrotated. The engine splits such an
// access into the aligned units it spans and combines two loads as
// (first >> 8k) | (second << (width - 8k)) for a misalignment of k bytes,
// and a store into byte writes: the parts are shaped here so that the
// device sees the one access the core makes and the register gets the
// ARMv4 value. Aligned accesses pay one comparison.
bool MmioBus::splitLoadPart(std::uint32_t pc, std::uint32_t address, unsigned size, std::uint32_t& value) {
  if (!split_ || split_->pass != run_.coreTime().retired() || split_->pc != pc || split_->next != address) return false;
  const std::uint32_t insn = run_.fetch(pc);
  const bool single = (insn & 0x0C500000) == 0x04100000 || (insn & 0x0E100090) == 0x00100090;  // LDR, LDRH/LDRSH
  if (!single || split_->remaining != 0 || size != split_->size) return false;  // an LDM reads the next word itself
  // Two aligned loads of neighbouring registers by one block (SUBSRCPND,
  // then INTSUBMSK) are two bus accesses even when both are taken for one
  // instruction (an access no instruction of the block explains): the
  // second is a part only when the LDR's own address is not word-aligned.
  if (size == 4) {
    const auto access = decodeAccess(insn, pc, [this](int n) { return run_.cpu().reg(n); }, run_.cpu().cpsr());
    if (!access || (access->address & 3) == 0) return false;
  }
  value = split_->value;
  split_.reset();
  return true;
}

void MmioBus::noteLoad(std::uint32_t pc, std::uint32_t address, unsigned size, std::uint32_t& value) {
  split_.reset();
  if (run_.blockShift() != 2) return;
  if (size == 4) {
    // Maybe the first part of a split word load: the second part, at the
    // next word, returns the same word, which rotates it (splitLoadPart).
    split_ = SplitAccess{run_.coreTime().retired(), pc, address + 4, value, 4, 0};
    return;
  }
  if (size != 2) return;
  const std::uint32_t insn = run_.fetch(pc);
  if ((insn & 0x0E100090) != 0x00100090 || (insn & 0x60) == 0) return;  // not a halfword load
  const auto access = decodeAccess(insn, pc, [this](int n) { return run_.cpu().reg(n); }, run_.cpu().cpsr());
  if (!access || access->length <= 2) return;  // aligned
  // Odd: the aligned halfword, shifted so the combination gives it back.
  split_ = SplitAccess{run_.coreTime().retired(), pc, address + 2, value >> 8, 2, 0};
  value = (value << 8) & 0xFFFF;
}

// A byte write from a word or halfword store is a part of an unaligned
// store: the first part writes the aligned unit with the whole register,
// the others are dropped. False when this part is not to be written.
bool MmioBus::alignStore(std::uint32_t pc, std::uint32_t& address, unsigned& size, std::uint64_t& value) {
  if (split_ && split_->pass == run_.coreTime().retired() && split_->pc == pc && split_->next == address &&
      split_->remaining > 0) {
    ++split_->next;
    if (--split_->remaining == 0) split_.reset();
    return false;
  }
  const std::uint32_t insn = run_.fetch(pc);
  const bool word = (insn & 0x0C500000) == 0x04000000 && (insn & 0x02000010) != 0x02000010;  // STR
  const bool half = (insn & 0x0E1000F0) == 0x000000B0;                                       // STRH
  if (!word && !half) return true;
  const unsigned width = word ? 4 : 2;
  const unsigned rt = insn >> 12 & 0xF;
  split_ = SplitAccess{run_.coreTime().retired(), pc, address + 1, 0, width, width - 1};
  address &= ~(width - 1);
  size = width;
  value = rt == 15 ? pc + 12 : run_.cpu().reg(static_cast<int>(rt));
  if (half) value &= 0xFFFF;
  return true;
}

}  // namespace s3c2440
