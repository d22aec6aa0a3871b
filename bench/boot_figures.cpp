// Boot and interrupt figures of the real image on the emulated board:
// instructions from reset to xmain (both layouts), and core cycles from an
// interrupt request to the first instruction of its handler (the RTC tick
// reaching TickIsr), with the core idle and with the core busy in a loop.
#include <fmt/format.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "core/board.h"

using namespace s3c2440;

namespace {

std::string imagePath(const char* name) { return std::string(FIRMWARE_DIR) + "/" + name; }

struct Loaded {
  std::unique_ptr<Board> board;
  ElfImage image;
};

Loaded load(const char* name) {
  Loaded l{std::make_unique<Board>(), ElfImage::load(imagePath(name))};
  l.board->diagnostics().setEcho(false);
  l.board->load(l.image);
  return l;
}

std::uint32_t symbol(const ElfImage& image, const char* name) {
  const auto a = image.address(name);
  if (!a) {
    fmt::print(stderr, "no symbol {} in {}\n", name, image.path());
    std::exit(1);
  }
  return *a;
}

void runTo(Board& board, std::uint32_t address, Time within) {
  RunLimits limits;
  limits.breakpoint = address;
  limits.until = board.now() + within;
  limits.exitOnHalt = true;
  const Stop r = board.run(limits);
  if (r.reason != StopReason::Breakpoint) {
    fmt::print(stderr, "did not reach {}: {} {}\n", board.describe(address), stopReasonName(r.reason), r.message);
    std::exit(1);
  }
}

void bootFigure(const char* name) {
  Loaded l = load(name);
  runTo(*l.board, symbol(l.image, "xmain"), kSecond);
  const Time t = l.board->now();
  fmt::print("reset to xmain, {:<34} {:>5} instructions ({:.3f} us)\n", name,
             l.board->instructionsRetired(), static_cast<double>(t) / kMicrosecond);
}

// The demonstration runs until its first tick is due; `busyLoop` moves the
// main flow from the idle branch into a loop of 16-instruction blocks first,
// so the request falls inside a block the core must finish.
void irqFigure(bool busyLoop) {
  Loaded l = load("rtc_alarm.elf");
  Board& b = *l.board;
  runTo(b, symbol(l.image, "xmain"), kSecond);
  RunLimits limits;
  limits.until = b.now() + 100 * kMillisecond;  // past OpenAlarm: the idle loop
  b.run(limits);
  if (busyLoop) {
    const std::uint32_t loop = Board::kSramBase + 0x400;
    for (std::uint32_t i = 0; i < 15; ++i) b.write32(loop + 4 * i, 0xE1A00000);  // mov r0, r0
    b.write32(loop + 60, 0xEAFFFFF0);                                          // b loop
    b.cpu().setPc(loop);
  }
  const Time request = b.rtc().nextTick();
  runTo(b, symbol(l.image, "TickIsr"), 2 * kSecond);
  const Time latency = b.now() - request;
  const double cycles = static_cast<double>(latency) * static_cast<double>(b.coreClock()) / kSecond;
  fmt::print("IRQ request to TickIsr, core {:<20} {:>5.1f} core cycles ({:.1f} ns at {} MHz)\n",
             busyLoop ? "in a 16-insn loop" : "idle (b .)", cycles, static_cast<double>(latency) / kNanosecond,
             b.coreClock() / 1'000'000);
}

}  // namespace

int main() {
  bootFigure("rtc_alarm.elf");
  bootFigure("rtc_alarm_ram.elf");
  irqFigure(false);
  irqFigure(true);
  return 0;
}
