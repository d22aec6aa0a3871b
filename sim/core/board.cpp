#include "core/board.h"

#include "core/linux_boot.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <strings.h>

namespace s3c2440 {
namespace {

// A forwarding vector page for loader mode: each vector branches to a
// trampoline that jumps through its IsrTable slot with every register intact
// (the same five steps as the image's own trampolines).
constexpr std::uint32_t kIsrTable = 0x33FFFF00;
constexpr std::uint32_t kTrampolineBase = 0x40, kTrampolineSize = 0x20;
constexpr std::uint32_t kBranchToSelf = 0xEAFFFFFE;
constexpr std::uint32_t kBlockSize = 0x1000;  // the registers of one block, as mapped

std::uint32_t branch(std::uint32_t from, std::uint32_t to) {
  return 0xEA000000 | (((to - (from + 8)) >> 2) & 0x00FFFFFF);
}

}  // namespace

Board::Board(BoardOptions options)
    : clocks_(diagnostics_, options.finHz),
      intc_(diagnostics_),
      memctl_(diagnostics_),
      watchdog_(scheduler_, diagnostics_, clocks_, intc_),
      pwm_(scheduler_, diagnostics_, clocks_, intc_),
      gpio_(scheduler_, diagnostics_, pwm_, intc_),
      rtc_(scheduler_, diagnostics_, intc_),
      busFaults_(memctl_, diagnostics_, [this](std::uint32_t a) { return describe(a); }),
      executor_(*this) {
  for (int n = 0; n < Uart::kChannels; ++n)
    uarts_[n] = std::make_unique<Uart>(n, scheduler_, diagnostics_, clocks_, intc_);
  devices_ = {&memctl_, &intc_,   &clocks_, uarts_[0].get(), uarts_[1].get(), uarts_[2].get(),
              &pwm_,    &watchdog_, &gpio_, &rtc_};

  // The wires between the blocks and the core.
  intc_.setLineListener([this] { executor_.noteIrqLine(intc_.irqLine()); });
  clocks_.addClockListener([this] { executor_.clockChanged(); });
  clocks_.setIdleListener([this] { executor_.enterIdle(); });
  clocks_.setSleepListener([this] { sleep_.enter(); });
  rtc_.setAlarmListener([this] { sleep_.wakeUpSource(kIntRtc, "RTC alarm"); });
  gpio_.setExternalInterruptListener([this](int eint) { sleep_.externalInterrupt(eint); });
  memctl_.setSdramListener([this] { executor_.sdramChanged(); });
  watchdog_.setResetListener([this] { executor_.requestReset(ResetCause::Watchdog); });

  memory_.map(cpu_.engine());
  executor_.mapDevices(devices_);
  executor_.setPollSkipping(options.skipPolls);
  reset(ResetCause::PowerOn);
}

void Board::load(const ElfImage& image) {
  memory_.eraseFlash();
  for (const auto& segment : image.segments()) {
    std::uint8_t* target = memory_.bytes(segment.paddr, segment.memsz);
    if (!target) {
      throw std::runtime_error(fmt::format(
          "{}: segment at {:#010x}-{:#010x} lies outside the board's memory (flash {:#x}+{:#x}, SDRAM "
          "{:#x}+{:#x}, SRAM {:#x}+{:#x})",
          image.path(), segment.paddr, segment.paddr + segment.memsz, kFlashBase, kFlashSize, kSdramBase,
          kSdramSize, kSramBase, kSramSize));
    }
    std::memcpy(target, segment.data.data(), segment.data.size());
    std::memset(target + segment.data.size(), 0, segment.memsz - segment.data.size());
  }
  image_ = std::make_unique<ElfImage>(image);
  linux_.reset();
  bootMode_ = image.entry() == 0 ? BootMode::Reset : BootMode::Loader;
  if (bootMode_ == BootMode::Loader) writeLoaderVectors();
  executor_.codeLoaded(image);
  reset(ResetCause::PowerOn);
}

void Board::load(const LinuxBoot& boot) {
  memory_.eraseFlash();
  // The kernel as an image of its own, for the executor and for describe().
  image_ = std::make_unique<ElfImage>(ElfImage::raw(boot.kernelPath(), boot.kernel(), boot.entry(), boot.entry()));
  linux_ = std::make_shared<const LinuxBoot>(boot);
  bootMode_ = BootMode::Linux;
  executor_.codeLoaded(*image_);
  reset(ResetCause::PowerOn);
}

// The page of vectors and trampolines belongs to the loader only where the
// image leaves it free: an image with bytes of its own there brings its own
// vectors, and none of its bytes is overwritten.
void Board::writeLoaderVectors() {
  constexpr std::uint32_t kPageEnd = kTrampolineBase + kTrampolineSize * 8;
  for (const auto& segment : image_->segments())
    if (segment.paddr < kPageEnd && segment.memsz > 0) return;
  for (std::uint32_t i = 0; i < 8; ++i) {
    const std::uint32_t vector = 4 * i;
    std::uint32_t word = kBranchToSelf;  // reset and the reserved vector
    if (i != 0 && i != 5) {
      const std::uint32_t t = kTrampolineBase + kTrampolineSize * i;
      const std::uint32_t trampoline[8] = {
          0xE24DD004,  // sub   sp, sp, #4       reserve a word for the target
          0xE92D0001,  // stmfd sp!, {r0}
          0xE59F000C,  // ldr   r0, [pc, #12]    the slot's address
          0xE5900000,  // ldr   r0, [r0]         the handler it holds
          0xE58D0004,  // str   r0, [sp, #4]
          0xE8BD8001,  // ldmfd sp!, {r0, pc}    r0 and sp restored, on to the handler
          0xE1A00000,  // nop
          kIsrTable + vector,
      };
      std::memcpy(memory_.bytes(t, sizeof trampoline), trampoline, sizeof trampoline);
      word = branch(vector, t);
    }
    std::memcpy(memory_.bytes(vector, 4), &word, 4);
  }
}

void Board::powerCycle() {
  reset(ResetCause::PowerOn);
  if (!image_) return;
  for (const auto& segment : image_->segments()) {
    writeMemory(segment.paddr, segment.data.data(), segment.data.size());
    const std::vector<std::uint8_t> zeros(segment.memsz - segment.data.size());
    if (!zeros.empty()) writeMemory(segment.paddr + segment.data.size(), zeros.data(), zeros.size());
  }
}

void Board::reset(ResetCause cause) {
  if (cause == ResetCause::PowerOn && scheduler_.now() != 0) memory_.clearSdram();
  sleep_.beforeReset(cause);
  for (Peripheral* device : devices_) device->reset(cause);  // each keeps what the chip keeps for this cause
  sleep_.afterReset(cause);
  cpu_.reset();
  cp15_.reset();
  mmu_.flush();
  if (bootMode_ == BootMode::Loader) {
    memctl_.prepareAsLoader();
    cpu_.setPc(image_->entry());
  } else if (bootMode_ == BootMode::Linux) {
    linux_->boot(*this);
  }
  executor_.afterReset();
}

// ---------------------------------------------------------------------------
// Host-side memory

bool Board::readMemory(std::uint32_t address, void* out, std::size_t length) const {
  const std::uint8_t* p = memory_.bytes(address, length);
  if (p) std::memcpy(out, p, length);
  return p != nullptr;
}

bool Board::writeMemory(std::uint32_t address, const void* data, std::size_t length) {
  std::uint8_t* p = memory_.bytes(address, length);
  if (!p) return false;
  std::memcpy(p, data, length);
  executor_.codeChanged(address, length);
  return true;
}

std::uint32_t Board::read32(std::uint32_t address) const {
  std::uint32_t v = 0;
  readMemory(address, &v, 4);
  return v;
}

void Board::write32(std::uint32_t address, std::uint32_t value) { writeMemory(address, &value, 4); }

Peripheral* Board::deviceAt(std::uint32_t address) const {
  for (Peripheral* d : devices_)
    if (address - d->base() < kBlockSize) return d;
  return nullptr;
}

bool Board::debugRead(std::uint32_t address, void* out, std::size_t length) {
  if (readMemory(address, out, length)) return true;
  auto* bytes = static_cast<std::uint8_t*>(out);
  for (std::size_t i = 0; i < length; ++i) {
    const std::uint32_t a = address + static_cast<std::uint32_t>(i);
    if (const std::uint8_t* p = std::as_const(memory_).bytes(a, 1)) {
      bytes[i] = *p;
      continue;
    }
    Peripheral* d = deviceAt(a);
    if (!d) return false;
    const RegisterSpec* reg = d->findRegister(a - d->base());
    const std::uint32_t value = reg ? d->peek(*reg) : 0;
    bytes[i] = reg ? static_cast<std::uint8_t>(value >> (8 * (a - d->base() - reg->offset))) : 0;
  }
  return true;
}

// Walks the range a region at a time (a memory, a register block): a few
// steps whatever its length.
bool Board::debugFitted(std::uint32_t address, std::uint64_t length) const {
  std::uint64_t at = address;
  const std::uint64_t end = at + length;
  if (end > std::uint64_t{1} << 32) return false;
  while (at < end) {
    const auto a = static_cast<std::uint32_t>(at);
    std::uint64_t regionEnd;
    if (Memory::inFlash(a)) regionEnd = std::uint64_t{kFlashBase} + kFlashSize;
    else if (Memory::inSdram(a)) regionEnd = std::uint64_t{kSdramBase} + kSdramSize;
    else if (Memory::inSram(a)) regionEnd = std::uint64_t{kSramBase} + kSramSize;
    else if (const Peripheral* d = deviceAt(a)) regionEnd = std::uint64_t{d->base()} + kBlockSize;
    else return false;
    at = regionEnd;
  }
  return true;
}

bool Board::debugWrite(std::uint32_t address, const void* data, std::size_t length) {
  if (writeMemory(address, data, length)) return true;
  Peripheral* d = deviceAt(address);
  if (!d) return false;
  const RegisterSpec* reg = d->findRegister(address - d->base());
  if (!reg || reg->offset != address - d->base() || length < reg->width) return false;
  std::uint32_t value = 0;
  std::memcpy(&value, data, reg->width);
  d->write(reg->offset, reg->width, value);
  return true;
}

namespace {

// Splits [address, address + length) at the MMU's smallest page (1 KiB) and
// hands each part's physical address to `access`.
template <typename Byte, typename Access>
bool byPage(Mmu& mmu, std::uint32_t address, Byte* bytes, std::size_t length, Access access) {
  while (length > 0) {
    const std::size_t part = std::min<std::size_t>(length, 0x400 - (address & 0x3FF));
    const std::optional<std::uint32_t> physical = mmu.physical(address);
    if (!physical || !access(*physical, bytes, part)) return false;
    address += static_cast<std::uint32_t>(part);
    bytes += part;
    length -= part;
  }
  return true;
}

}  // namespace

// Page by page with the MMU on; an unfitted page ends the walk, so even a
// range over the whole address space takes at most what the memories hold.
bool Board::debugFittedVirtual(std::uint32_t address, std::uint64_t length) {
  if (!mmu_.enabled()) return debugFitted(address, length);
  if (std::uint64_t{address} + length > std::uint64_t{1} << 32) return false;
  while (length > 0) {
    const std::uint64_t part = std::min<std::uint64_t>(length, 0x400 - (address & 0x3FF));
    const std::optional<std::uint32_t> physical = mmu_.physical(address);
    if (!physical || !debugFitted(*physical, part)) return false;
    address += static_cast<std::uint32_t>(part);
    length -= part;
  }
  return true;
}

bool Board::debugReadVirtual(std::uint32_t address, void* out, std::size_t length) {
  return byPage(mmu_, address, static_cast<std::uint8_t*>(out), length,
                [this](std::uint32_t a, std::uint8_t* p, std::size_t n) { return debugRead(a, p, n); });
}

bool Board::debugWriteVirtual(std::uint32_t address, const void* data, std::size_t length) {
  return byPage(mmu_, address, static_cast<const std::uint8_t*>(data), length,
                [this](std::uint32_t a, const std::uint8_t* p, std::size_t n) { return debugWrite(a, p, n); });
}

Peripheral* Board::device(std::string_view name) const {
  for (Peripheral* d : devices_)
    if (d->name().size() == name.size() && strncasecmp(d->name().c_str(), name.data(), name.size()) == 0) return d;
  return nullptr;
}

std::string Board::describe(std::uint32_t address) const {
  return image_ ? image_->describe(address) : fmt::format("{:#010x}", address);
}

bool Snapshot::operator==(const Snapshot& other) const {
  if (bytes != other.bytes || pages.size() != other.pages.size()) return false;
  for (std::size_t i = 0; i < pages.size(); ++i)
    if (pages[i] != other.pages[i] && *pages[i] != *other.pages[i]) return false;
  return true;
}

std::vector<std::uint8_t> Snapshot::flatten() const {
  std::vector<std::uint8_t> flat;
  flat.reserve(16 + bytes.size() + pages.size() * kStatePageBytes);
  for (std::uint64_t n : {std::uint64_t{bytes.size()}, std::uint64_t{pages.size()}})
    for (int i = 0; i < 8; ++i) flat.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  flat.insert(flat.end(), bytes.begin(), bytes.end());
  for (const auto& page : pages) flat.insert(flat.end(), page->begin(), page->end());
  return flat;
}

Snapshot Snapshot::unflatten(std::span<const std::uint8_t> flat) {
  const auto number = [&](std::size_t at) {
    std::uint64_t n = 0;
    for (int i = 0; i < 8; ++i) n |= static_cast<std::uint64_t>(flat[at + i]) << (8 * i);
    return n;
  };
  if (flat.size() < 16) throw StateError("state ends early: " + std::to_string(flat.size()) + " bytes");
  const std::uint64_t size = number(0), pages = number(8);
  const std::uint64_t rest = flat.size() - 16;
  if (size > rest || pages > (rest - size) / kStatePageBytes || (rest - size) != pages * kStatePageBytes)
    throw StateError("state of " + std::to_string(flat.size()) + " bytes does not hold the " + std::to_string(size) +
                     " bytes and " + std::to_string(pages) + " memory pages it says");
  Snapshot s;
  s.bytes.assign(flat.begin() + 16, flat.begin() + 16 + size);
  const std::uint8_t* page = flat.data() + 16 + size;
  for (std::uint64_t i = 0; i < pages; ++i, page += kStatePageBytes) {
    auto p = std::make_shared<StatePage>();
    std::memcpy(p->data(), page, kStatePageBytes);
    s.pages.push_back(std::move(p));
  }
  return s;
}

Snapshot Board::save(const Snapshot* since) {
  now();  // due events fire first, as a run stopping here would have fired them
  StateIo io(scheduler_, since ? &since->pages : nullptr);
  state(io);
  return {io.bytes(), std::move(io.pages())};
}

void Board::restore(const Snapshot& snapshot) {
  // Against the snapshot: only the pages the restore changes are copied.
  Snapshot before = save(&snapshot);
  try {
    StateIo io(scheduler_, snapshot.bytes, &snapshot.pages);
    state(io);
    io.finish();
  } catch (const StateError&) {
    StateIo undo(scheduler_, before.bytes, &before.pages);
    state(undo);
    throw;
  }
}

// Order matters on restore: the scheduler's clock before the events, the
// devices and the core before the executor applies what follows from them.
void Board::state(StateIo& io) {
  io(scheduler_);
  for (Peripheral* device : devices_) io(*device);
  io(cpu_);
  io(cp15_);
  io(memory_);
  io(bootMode_);
  io(executor_);
}

}  // namespace s3c2440
