// Figures of the demonstration, measured in the emulator:
//   - board seconds per host second for 60 s of the demonstration (--fast);
//   - cycles from the RTC tick request to the first instruction of TickIsr;
//   - the time TickIsr takes against the wire time of the line it prints;
//   - the stack high-water mark of each mode against its size;
//   - the image sizes in flash and RAM.
// An argument names another directory to take the images from.
#include <fmt/format.h>

#include <chrono>
#include <cstdio>

#include "core/board.h"

using namespace s3c2440;

namespace {

constexpr std::uint32_t kRamPattern = 0xDEADBEEF;
std::string firmwareDir = FIRMWARE_DIR;

ElfImage image(const char* name) { return ElfImage::load(firmwareDir + "/" + name); }

void speed(const char* name) {
  Board board;
  board.diagnostics().setEcho(false);
  board.load(image(name));
  RunLimits limits;
  limits.until = 60 * kSecond;
  const auto start = std::chrono::steady_clock::now();
  board.run(limits);
  const double host = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  fmt::print("{}: 60 s of the demonstration in {:.3f} s on the host: {:.0f}x real time, {} instructions, {} bytes "
             "on UART0\n",
             name, host, 60.0 / host, board.instructionsRetired(), board.uart(0).bytesSent());
}

void tickAndStacks(const char* name) {
  const ElfImage elf = image(name);
  Board board;
  board.diagnostics().setEcho(false);
  board.fillSdram(kRamPattern);  // before the image: the ram layout lives in SDRAM
  board.load(elf);
  Time irqUp = 0;
  board.addIrqLineObserver([&](Time t, bool up) {
    if (up) irqUp = t;
  });

  RunLimits toTick;
  toTick.breakpoint = *elf.address("TickIsr");
  board.run(toTick);
  const Time entered = board.now();
  const std::uint64_t hz = board.coreClock();
  const std::uint32_t resume = board.cpu().lr() - 4;  // where the tick interrupted the idle loop
  fmt::print("{}: tick request to the first instruction of TickIsr: {} core cycles ({:.3f} us at {:.2f} MHz)\n",
             name, timeToCycles(entered - irqUp, hz), toSeconds(entered - irqUp) * 1e6, hz / 1e6);

  const std::size_t bytesBefore = board.uart(0).bytesSent();
  RunLimits back;
  back.breakpoint = resume;
  board.run(back);
  const Time handled = board.now() - entered;
  RunLimits drain;
  drain.until = board.now() + 10 * kMillisecond;
  board.run(drain);
  const std::size_t bytes = board.uart(0).bytesSent() - bytesBefore;
  const double wire = bytes * 10.0 / static_cast<double>(board.uart(0).baudRate());
  fmt::print("{}: TickIsr takes {:.3f} ms for a line of {} bytes; its wire time is {:.3f} ms at {} baud\n", name,
             toSeconds(handled) * 1e3, bytes, wire * 1e3, board.uart(0).baudRate());

  RunLimits rest;
  rest.until = 60 * kSecond;
  board.run(rest);
  struct Stack {
    const char* mode;
    std::uint32_t bottom, top;
  } stacks[] = {{"SVC", 0x33FF4800, 0x33FF5800},   {"Undef", 0x33FF5800, 0x33FF5C00},
                {"Abort", 0x33FF5C00, 0x33FF6000}, {"IRQ", 0x33FF6000, 0x33FF7000},
                {"FIQ", 0x33FF7000, 0x33FF8000}};
  for (const auto& s : stacks) {
    std::uint32_t lowest = s.top;
    for (std::uint32_t a = s.bottom; a < s.top; a += 4) {
      if (board.read32(a) != kRamPattern) {
        lowest = a;
        break;
      }
    }
    fmt::print("{}: {:<5} stack: {:5} of {:5} bytes used in 60 s\n", name, s.mode, s.top - lowest, s.top - s.bottom);
  }
}

void sizes(const char* name) {
  const ElfImage elf = image(name);
  std::uint32_t flash = 0;
  for (const auto& seg : elf.segments())
    if (seg.paddr < Board::kFlashSize) flash += static_cast<std::uint32_t>(seg.data.size());
  const std::uint32_t ram = *elf.address("Image$$ZI$$Limit") - *elf.address("Image$$RW$$Base");
  const std::uint32_t ro = *elf.address("Image$$RO$$Limit");
  fmt::print("{}: {} bytes in flash, {} bytes of data in RAM (read-only region ends at {:#010x})\n", name, flash,
             ram, ro);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) firmwareDir = argv[1];
  for (const char* name : {"rtc_alarm.elf", "rtc_alarm_ram.elf"}) {
    speed(name);
    tickAndStacks(name);
    sizes(name);
  }
}
