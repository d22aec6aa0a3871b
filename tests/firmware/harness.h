// Test harness for the real firmware image running on the emulated board.
//
// A fixture loads an image, can boot it from reset to a symbol, and can call
// a firmware function by name: arguments go to r0-r3 and then the stack
// (strings are placed in emulated memory first), the link register points at
// a sentinel address, and the core runs until a block starts there, under an
// instruction budget. The call fails the test if the budget runs out, the
// core faults or halts, or the stack pointer does not come back.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "call_args.h"
#include "core/board.h"

namespace s3c2440::testing {

inline constexpr const char* kRomImage = "rtc_alarm.elf";
inline constexpr const char* kRamImage = "rtc_alarm_ram.elf";

// A board loaded with an image, with recorders on its wires and pins.
struct Rig {
  Rig(const std::string& image, BoardOptions options);
  std::unique_ptr<Board> board;
  std::array<std::unique_ptr<WireRecorder>, Uart::kChannels> wires;
  std::unique_ptr<PinRecorder> pins;
};

class FirmwareTest : public ::testing::Test {
 protected:
  // Loads `image` (a file name in the firmware build directory) and fills
  // SDRAM with a pattern, so nothing relies on RAM starting at zero.
  //
  // The tests of one program share a board per image (where the kernel
  // tracks page writes, core/page_writes.h): load() and
  // bootToMain() take it back to a snapshot of it just loaded or at xmain,
  // which is the state a new board would reach (records included), at the
  // cost of what the last test changed (after a test that left diagnostics
  // or wired listeners to it, a new one). loadOnNewBoard() builds a board
  // of the test's own.
  void load(const std::string& image = kRomImage);
  void loadOnNewBoard(const std::string& image = kRomImage, BoardOptions options = {});
  // load() and run from reset to the first instruction of xmain.
  void bootToMain(const std::string& image = kRomImage);

  Board& board() { return *board_; }
  Cpu& cpu() { return board_->cpu(); }
  const ElfImage& image() { return *board_->image(); }
  std::uint32_t symbol(std::string_view name);
  // A function-local static or other compiler-renamed local (`x` found as `x.0`).
  std::uint32_t staticSymbol(std::string_view name);

  // Runs until a block starts at `address`; fails the test on any other stop.
  void runTo(std::uint32_t address, std::uint64_t budget = 100'000'000);
  void runTo(std::string_view name, std::uint64_t budget = 100'000'000) { runTo(symbol(name), budget); }
  // Runs until virtual time `t` (or the first block boundary after it while the core runs).
  Stop runUntil(Time t);
  Stop runFor(Time duration) { return runUntil(board_->now() + duration); }

  // What xmain does before its first line: UART set-up, then `channel` as the console.
  void openConsole(int channel = 0);
  // bootToMain() and openConsole(): a booted chip with its console.
  void bootWithConsole(int channel = 0) {
    bootToMain();
    openConsole(channel);
  }
  // Lets every byte already handed to a UART leave its wire.
  void drain() { runFor(100 * kMillisecond); }

  // Calls a firmware function in the core's current mode; returns r0.
  std::uint32_t call(std::string_view function, std::initializer_list<std::uint32_t> args = {},
                     std::uint64_t budget = 20'000'000);
  std::uint32_t callAddress(std::uint32_t function, const std::vector<std::uint32_t>& args,
                            std::uint64_t budget = 20'000'000);
  // The same with 64-bit and variadic arguments placed as the ARM procedure call standard says.
  std::uint32_t call(std::string_view function, const CallArgs& args, std::uint64_t budget = 20'000'000) {
    return callAddress(symbol(function), args.words(), budget);
  }
  // Calls `function` and types `keys` on UART `channel`. The firmware first
  // runs until it waits; each key then arrives, and the next only once the
  // firmware has read this one from URXH and has had time to echo it.
  // Returns r0; fails the test if a key goes unread, the call returns
  // before the last key or does not return after it.
  std::uint32_t callTyping(std::string_view function, std::initializer_list<std::uint32_t> args,
                           std::string_view keys, int channel = 0);
  // Copies a zero-terminated string into a scratch area of SDRAM; returns its address.
  std::uint32_t placeString(std::string_view text);

  // A register's address by its block and name in the register map ("WDT", "WTCON").
  std::uint32_t registerAddress(std::string_view block, std::string_view name);
  std::uint32_t uartRegister(int channel, std::string_view name) {
    return registerAddress("UART" + std::to_string(channel), name);
  }

  std::uint32_t read32(std::uint32_t address) { return board_->read32(address); }
  std::uint8_t read8(std::uint32_t address);
  void write32(std::uint32_t address, std::uint32_t value) { board_->write32(address, value); }

  // Accesses logged since the last clearLog(), optionally only those to `address`.
  std::vector<AccessRecord> accesses(std::uint32_t address) const;
  std::vector<AccessRecord> writes() const;
  void clearLog() { board_->accessLog().clear(); }
  // What UART `n` has put on its wire since the board was loaded, and the text of it.
  const WireRecorder& uartWire(int n) const { return *rig_->wires.at(n); }
  std::string wireText(int n) const { return uartWire(n).text(); }
  // Every pin level change since the board was loaded.
  const PinRecorder& pinChanges() const { return *rig_->pins; }

  static constexpr std::uint32_t kSentinel = Board::kSramBase + 0xF00;  // return address of calls
  static constexpr std::uint32_t kScratch = 0x33000000;                 // strings and stack arguments
  static constexpr std::uint32_t kRamPattern = 0xDEADBEEF;
  static constexpr std::pair<std::uint32_t, std::uint32_t> kPatternedSdram[] = {
      {0x30000000, 2u << 20}, {0x30F00000, 3u << 20}, {0x33F00000, 1u << 20}};

 private:
  friend struct Rig;  // loads the image with the harness's SDRAM pattern and sentinel
  RunLimits bounded(std::uint64_t budget);
  void startFrom(const std::string& image, bool atMain);
  void use(Rig& rig);

  std::unique_ptr<Rig> own_;  // the test's own board, if it asked for one
  Rig* rig_ = nullptr;
  Board* board_ = nullptr;
  std::uint32_t scratchNext_ = kScratch;
};

}  // namespace s3c2440::testing
