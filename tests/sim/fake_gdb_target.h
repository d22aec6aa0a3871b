// A gdb::Target with plain state, for tests of the GDB server and its fuzz
// target: registers in an array, 4 KiB of memory at 0x30000000 and 256
// bytes at 0 (everything else unmapped), and a core that steps one word at a
// time and, on resume, runs to the next breakpoint or waits for interrupt().
#pragma once

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <tuple>
#include <vector>

#include "io/gdb/target.h"
#include "io/gdb/target_description.h"

namespace s3c2440::gdb {

class FakeTarget : public Target {
 public:
  static constexpr std::uint32_t kRamBase = 0x30000000, kRamSize = 0x1000, kRomSize = 0x100;

  FakeTarget() {
    for (std::size_t i = 0; i < ram.size(); ++i) ram[i] = static_cast<std::uint8_t>(i);
    regs[kCpsrRegno] = 0x600000D3;
  }

  std::uint32_t readRegister(int regno) override { return regs.at(regno); }
  void writeRegister(int regno, std::uint32_t value) override {
    regs.at(regno) = value;
    writes.push_back({regno, value});
  }

  bool readMemory(std::uint32_t address, std::span<std::uint8_t> out) override {
    std::uint8_t* at = find(address, out.size());
    if (!at) return false;
    std::memcpy(out.data(), at, out.size());
    return true;
  }
  bool writeMemory(std::uint32_t address, std::span<const std::uint8_t> data) override {
    std::uint8_t* at = find(address, data.size());
    if (!at) return false;
    std::memcpy(at, data.data(), data.size());
    return true;
  }

  bool addBreakpoint(std::uint32_t address) override {
    breakpoints.insert(address);
    return true;
  }
  bool removeBreakpoint(std::uint32_t address) override { return breakpoints.erase(address) > 0; }
  bool addWatchpoint(std::uint32_t address, std::uint32_t length, Watch kind) override {
    if (!find(address, length)) return false;
    watchpoints.insert({address, length, kind});
    return true;
  }
  bool removeWatchpoint(std::uint32_t address, std::uint32_t length, Watch kind) override {
    return watchpoints.erase({address, length, kind}) > 0;
  }

  StopEvent step() override {
    regs[15] += 4;
    return {StopEvent::Kind::Trap, regs[15]};
  }
  // The next breakpoint above pc, else a scripted stop, else wait for interrupt()
// (or return at once, for the fuzz target).
  StopEvent resume() override {
    const auto next = breakpoints.upper_bound(regs[15]);
    if (next != breakpoints.end()) {
      regs[15] = *next;
      return {StopEvent::Kind::Trap, regs[15]};
    }
    if (scripted) {
      StopEvent s = *scripted;
      scripted.reset();
      return s;
    }
    if (!waitForInterrupt) return {StopEvent::Kind::Interrupted, regs[15]};
    std::unique_lock lock(mutex);
    running = true;
    wake.notify_all();
    wake.wait(lock, [&] { return interrupted; });
    interrupted = running = false;
    return {StopEvent::Kind::Interrupted, regs[15]};
  }
  // With `reverse`: a step back moves pc down a word, to the start of RAM
  // at most; a continue back goes to the breakpoint below pc, else there.
  bool reversible() const override { return reverse; }
  std::optional<StopEvent> reverseStep() override {
    if (!reverse) return std::nullopt;
    if (regs[15] <= kRamBase) return StopEvent{StopEvent::Kind::HistoryBegin, regs[15] = kRamBase};
    regs[15] -= 4;
    return StopEvent{StopEvent::Kind::Trap, regs[15]};
  }
  std::optional<StopEvent> reverseContinue() override {
    if (!reverse) return std::nullopt;
    const auto below = breakpoints.lower_bound(regs[15]);
    if (below == breakpoints.begin() || *std::prev(below) < kRamBase)
      return StopEvent{StopEvent::Kind::HistoryBegin, regs[15] = kRamBase};
    regs[15] = *std::prev(below);
    return StopEvent{StopEvent::Kind::Trap, regs[15]};
  }
  void interrupt() override {
    std::lock_guard lock(mutex);
    interrupted = true;
    wake.notify_all();
  }
  void waitUntilRunning() {
    std::unique_lock lock(mutex);
    wake.wait(lock, [&] { return running; });
  }

  void detached() override {
    breakpoints.clear();
    watchpoints.clear();
    ++detaches;
  }

  std::vector<MonitorCommand> monitorCommands() override {
    return {
        {"time", "", "board time", [](std::string_view) { return std::string("1.5 s\n"); }},
        {"regs", "NAME", "a block's registers",
         [](std::string_view args) -> std::string {
           if (args != "RTC") throw MonitorError{"no block named '" + std::string(args) + "'"};
           return "BCDSEC 0x59\n";
         }},
    };
  }

  std::array<std::uint32_t, 64> regs{};
  std::vector<std::pair<int, std::uint32_t>> writes;
  std::array<std::uint8_t, kRamSize> ram{};
  std::array<std::uint8_t, kRomSize> rom{};
  std::set<std::uint32_t> breakpoints;
  std::set<std::tuple<std::uint32_t, std::uint32_t, Watch>> watchpoints;
  std::optional<StopEvent> scripted;
  bool waitForInterrupt = true;  // false: a resume with nothing to stop it returns at once
  bool reverse = false;
  int detaches = 0;

 private:
  std::uint8_t* find(std::uint32_t address, std::size_t length) {
    const std::uint64_t end = std::uint64_t{address} + length;
    if (address >= kRamBase && end <= std::uint64_t{kRamBase} + kRamSize) return ram.data() + (address - kRamBase);
    if (end <= kRomSize) return rom.data() + address;
    return nullptr;
  }

  std::mutex mutex;
  std::condition_variable wake;
  bool running = false, interrupted = false;
};

}  // namespace s3c2440::gdb
