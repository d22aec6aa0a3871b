#include "harness.h"

#include "core/page_writes.h"

#include <fmt/format.h>

namespace s3c2440::testing {

Rig::Rig(const std::string& image, BoardOptions options) : board(std::make_unique<Board>(options)) {
  const ElfImage elf = ElfImage::load(std::string(FIRMWARE_DIR) + "/" + image);
  board->diagnostics().setEcho(false);
  for (int n = 0; n < Uart::kChannels; ++n) wires[n] = std::make_unique<WireRecorder>(board->uart(n));
  pins = std::make_unique<PinRecorder>(board->gpio());
  // Before load(): a ram-layout image lives in SDRAM. Only where the
  // firmware reaches (its image, data and heap; the SDRAMtest block; the
  // stacks and IsrTable), since touching all 64 MiB costs every test dearly.
  for (const auto& [at, length] : FirmwareTest::kPatternedSdram) board->fillSdram(FirmwareTest::kRamPattern, at, length);
  board->load(elf);
  board->write32(FirmwareTest::kSentinel, 0xEAFFFFFE);  // b .
}

namespace {

// Where a test starts on a shared board: the board's snapshot, and how much
// its records and its access log held then.
struct StartPoint {
  explicit StartPoint(Rig& rig) : snapshot(rig.board->save()), log(rig.board->accessLog().records().size()) {
    for (int n = 0; n < Uart::kChannels; ++n) wires[n] = rig.wires[n]->total();
    pins = rig.pins->total();
  }
  void goBack(Rig& rig) const {
    rig.board->restore(snapshot);
    for (int n = 0; n < Uart::kChannels; ++n) rig.wires[n]->backTo(wires[n]);
    rig.pins->backTo(pins);
    rig.board->accessLog().backTo(log);
  }
  Snapshot snapshot;
  std::array<std::uint64_t, Uart::kChannels> wires;
  std::uint64_t pins;
  std::size_t log;
};

// What a snapshot cannot take back: the diagnostics the board printed, and
// listeners a test wired to it (ports, a script's watches), which cannot
// be taken off.
struct Outside {
  explicit Outside(Board& board) : diagnostics(board.diagnostics().total()), pins(board.gpio().pinListeners()) {
    for (int n = 0; n < Uart::kChannels; ++n) wires[n] = board.uart(n).transmitListeners();
  }
  bool operator==(const Outside&) const = default;
  std::uint64_t diagnostics;
  std::array<std::size_t, Uart::kChannels> wires;
  std::size_t pins;
};

// The board shared by the tests of one image: a test that left anything
// outside its snapshots gets the next one a new board.
struct SharedRig {
  std::unique_ptr<Rig> rig;
  std::optional<StartPoint> loaded, atMain;
  std::optional<Outside> outside;
};

SharedRig& sharedRig(const std::string& image) {
  static std::map<std::string, SharedRig> rigs;
  SharedRig& shared = rigs[image];
  if (!shared.rig || Outside(*shared.rig->board) != *shared.outside) {
    shared = {};
    shared.rig = std::make_unique<Rig>(image, BoardOptions{});
    shared.rig->board->accessLog().setRecording(true);
    shared.loaded.emplace(*shared.rig);
    shared.outside.emplace(*shared.rig->board);
  }
  return shared;
}

}  // namespace

void FirmwareTest::use(Rig& rig) {
  rig_ = &rig;
  board_ = rig.board.get();
  board_->diagnostics().setEcho(false);
  board_->accessLog().setRecording(true);
  board_->setModeObserver({});
  board_->setFaultObserver({});
  scratchNext_ = kScratch;
}

void FirmwareTest::loadOnNewBoard(const std::string& image, BoardOptions options) {
  own_ = std::make_unique<Rig>(image, options);
  use(*own_);
}

// Where the kernel cannot say which pages a test wrote, taking the shared
// board back compares every page: no faster than loading and booting a
// new board (measured: the firmware suites 5.8-6.2 s serial against
// 5.8-6.0 s), so each test boots its own.
void FirmwareTest::startFrom(const std::string& image, bool atMain) {
  if (!PageWrites::available()) {
    loadOnNewBoard(image);
    if (atMain) runTo("xmain");
    return;
  }
  SharedRig& shared = sharedRig(image);
  use(*shared.rig);
  if (atMain && shared.atMain) return shared.atMain->goBack(*shared.rig);
  shared.loaded->goBack(*shared.rig);
  if (!atMain) return;
  runTo("xmain");
  if (!::testing::Test::HasFatalFailure() && Outside(*board_) == *shared.outside) shared.atMain.emplace(*shared.rig);
}

void FirmwareTest::load(const std::string& image) { startFrom(image, false); }

void FirmwareTest::bootToMain(const std::string& image) { startFrom(image, true); }

std::uint32_t FirmwareTest::symbol(std::string_view name) {
  const auto address = image().address(name);
  if (!address) throw std::runtime_error(fmt::format("no symbol {} in {}", name, image().path()));
  return *address;
}

std::uint32_t FirmwareTest::staticSymbol(std::string_view name) {
  const auto address = image().addressOfStatic(name);
  if (!address) throw std::runtime_error(fmt::format("no static {} in {}", name, image().path()));
  return *address;
}

// Limits for a run that must reach a breakpoint: an instruction budget, and,
// since a halted core retires nothing while time jumps from event to event,
// a stop when the core halts for good or a minute of board time has passed.
RunLimits FirmwareTest::bounded(std::uint64_t budget) {
  RunLimits limits;
  limits.instructions = budget;
  limits.until = board_->now() + 60 * kSecond;
  limits.exitOnHalt = true;
  return limits;
}

void FirmwareTest::runTo(std::uint32_t address, std::uint64_t budget) {
  RunLimits limits = bounded(budget);
  limits.breakpoint = address;
  const Stop r = board_->run(limits);
  ASSERT_EQ(r.reason, StopReason::Breakpoint)
      << "stopped (" << stopReasonName(r.reason) << ") at " << board_->describe(cpu().pc()) << " before "
      << board_->describe(address) << ": " << r.message;
}

Stop FirmwareTest::runUntil(Time t) {
  RunLimits limits;
  limits.until = t;
  return board_->run(limits);
}

std::uint32_t FirmwareTest::registerAddress(std::string_view block, std::string_view name) {
  const Peripheral* device = board_->device(block);
  if (!device) throw std::invalid_argument(fmt::format("the register map has no block {}", block));
  return device->base() + device->registerNamed(name).offset;
}

void FirmwareTest::openConsole(int channel) {
  call("Uart_Init", {0, 115200});
  call("Uart_Select", {static_cast<std::uint32_t>(channel)});
}

std::uint32_t FirmwareTest::call(std::string_view function, std::initializer_list<std::uint32_t> args,
                                 std::uint64_t budget) {
  return callAddress(symbol(function), std::vector<std::uint32_t>(args), budget);
}

std::uint32_t FirmwareTest::callAddress(std::uint32_t function, const std::vector<std::uint32_t>& args,
                                        std::uint64_t budget) {
  Cpu& c = cpu();
  const std::uint32_t spBefore = c.sp();
  // The procedure call standard asks for an 8-byte aligned stack at a call.
  std::uint32_t sp = spBefore & ~7u;
  // Arguments past the fourth go on the stack, the fifth at the lowest address.
  if (args.size() > 4) {
    const std::uint32_t extra = static_cast<std::uint32_t>(args.size() - 4);
    sp -= (extra * 4 + 7) & ~7u;
    for (std::uint32_t i = 0; i < extra; ++i) board_->write32(sp + 4 * i, args[4 + i]);
  }
  for (std::size_t i = 0; i < args.size() && i < 4; ++i) c.setReg(static_cast<int>(i), args[i]);
  c.setReg(13, sp);
  c.setReg(14, kSentinel);
  c.setPc(function);

  RunLimits limits = bounded(budget);
  limits.breakpoint = kSentinel;
  const Stop r = board_->run(limits);
  if (r.reason != StopReason::Breakpoint) {
    ADD_FAILURE() << board_->describe(function) << " did not return: stopped (" << stopReasonName(r.reason)
                  << ") at " << board_->describe(c.pc()) << " " << r.message;
    return 0;
  }
  EXPECT_EQ(c.sp(), sp) << board_->describe(function) << " returned with a different stack pointer";
  c.setReg(13, spBefore);
  return c.reg(0);
}

std::uint32_t FirmwareTest::callTyping(std::string_view function, std::initializer_list<std::uint32_t> args,
                                       std::string_view keys, int channel) {
  const std::uint32_t urxh = Uart::baseOf(channel) + 0x24;  // URXHn
  Cpu& c = cpu();
  const std::uint32_t sp = c.sp();
  int r = 0;
  for (const std::uint32_t a : args) c.setReg(r++, a);
  c.setReg(14, kSentinel);
  c.setPc(symbol(function));
  const std::size_t readsBefore = accesses(urxh).size();

  RunLimits limits;
  limits.breakpoint = kSentinel;
  limits.instructions = 20'000'000;  // per run: a wait of a second at most
  limits.exitOnHalt = true;
  auto runAWhile = [&](Time t) {
    limits.until = board_->now() + t;
    return board_->run(limits).reason;
  };
  StopReason stop = runAWhile(kMillisecond);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (stop != StopReason::TimeLimit) {
      ADD_FAILURE() << function << " stopped (" << stopReasonName(stop) << ") at " << board_->describe(c.pc())
                    << " with " << keys.size() - i << " of " << keys.size() << " keys still to type";
      return 0;
    }
    board_->uart(channel).receive(static_cast<std::uint8_t>(keys[i]));
    stop = runAWhile(5 * kMillisecond);
    if (accesses(urxh).size() - readsBefore != i + 1) {
      ADD_FAILURE() << function << " did not read key " << i << " (0x" << std::hex
                    << (static_cast<unsigned>(keys[i]) & 0xFF) << ")";
      return 0;
    }
  }
  if (stop == StopReason::TimeLimit) stop = runAWhile(kSecond);
  if (stop != StopReason::Breakpoint) {
    ADD_FAILURE() << function << " did not return after the last key: stopped (" << stopReasonName(stop)
                  << ") at " << board_->describe(c.pc());
    return 0;
  }
  EXPECT_EQ(c.sp(), sp) << function << " returned with a different stack pointer";
  EXPECT_EQ(board_->uart(channel).receiveOverruns(), 0u);
  runFor(10 * kMillisecond);  // the echo's last frames leave the wire
  return c.reg(0);
}

std::uint32_t FirmwareTest::placeString(std::string_view text) {
  const std::uint32_t at = scratchNext_;
  board_->writeMemory(at, text.data(), text.size());
  const std::uint8_t zero = 0;
  board_->writeMemory(at + static_cast<std::uint32_t>(text.size()), &zero, 1);
  scratchNext_ = (at + static_cast<std::uint32_t>(text.size()) + 4) & ~3u;
  return at;
}

std::uint8_t FirmwareTest::read8(std::uint32_t address) {
  std::uint8_t v = 0;
  board_->readMemory(address, &v, 1);
  return v;
}

std::vector<AccessRecord> FirmwareTest::accesses(std::uint32_t address) const {
  std::vector<AccessRecord> out;
  for (const auto& r : board_->accessLog().records())
    if (r.address == address) out.push_back(r);
  return out;
}

std::vector<AccessRecord> FirmwareTest::writes() const {
  std::vector<AccessRecord> out;
  for (const auto& r : board_->accessLog().records())
    if (r.write) out.push_back(r);
  return out;
}

}  // namespace s3c2440::testing
