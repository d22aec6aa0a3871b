// Snapshots of the whole board: a restored board goes on exactly as the
// original did, on every UART and in every piece of state a snapshot holds.
#include <array>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "harness.h"

namespace s3c2440::testing {
namespace {

constexpr Time kStretch = 30 * kSecond;
constexpr std::uint32_t kBxLr = 0xE12FFF1E;

class Snapshots : public FirmwareTest {
 protected:
  // What the console sent from entry `from` on: each byte with its instant.
  std::vector<std::pair<std::uint8_t, Time>> consoleSince(std::size_t from) {
    std::vector<std::pair<std::uint8_t, Time>> bytes;
    for (std::size_t i = from; i < uartWire(0).size(); ++i) bytes.emplace_back(uartWire(0)[i].value, uartWire(0)[i].end);
    return bytes;
  }
  // The pin level changes from entry `from` on (the buzzer's TOUT1 among them).
  std::vector<std::tuple<Time, char, int, bool>> pinsSince(std::size_t from) {
    std::vector<std::tuple<Time, char, int, bool>> changes;
    for (std::size_t i = from; i < pinChanges().size(); ++i) {
      const PinChange& c = pinChanges()[i];
      changes.emplace_back(c.time, c.port, c.pin, c.level);
    }
    return changes;
  }
  struct Stretch {
    std::vector<std::pair<std::uint8_t, Time>> console;
    std::vector<std::tuple<Time, char, int, bool>> pins;
    Snapshot after;  // everything a snapshot covers: registers, memories, devices, events, time, counts
    std::uint64_t retired;
    Time end;
    // What a debugger reads in every register of every block: counts and
    // statuses that models work out from state beyond their register files.
    std::vector<std::string> registers;
  };
  std::vector<std::string> registerViews() {
    std::vector<std::string> views;
    for (const Peripheral* device : board().devices())
      for (const RegisterSpec& reg : device->registers())
        views.push_back(device->name() + "." + reg.name + "=" + std::to_string(device->peek(reg)));
    return views;
  }
  Stretch runStretch(Time length) {
    const std::size_t from = uartWire(0).size(), pinsFrom = pinChanges().size();
    runFor(length);
    return {consoleSince(from), pinsSince(pinsFrom), board().save(), board().instructionsRetired(), board().now(),
            registerViews()};
  }
};

// Saved at `at`, then the same `length` run three times: by the original,
// by the same board restored after it ran on, and by a new board.
TEST_F(Snapshots, RestoredDemonstrationGoesOnAsTheOriginal) {
  const struct {
    const char* what;
    Time at, length;
    bool buzzer;
  } cases[] = {
      {"the clock ticking", kStretch, kStretch, false},
      {"the buzzer sounding: a timer mid-period", 7 * kSecond + 333 * kMicrosecond, 2 * kSecond, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    load();
    runUntil(c.at);
    const Time savedAt = board().now();  // the first instruction boundary at or after `at`
    const Snapshot saved = board().save();
    const Stretch original = runStretch(c.length);
    ASSERT_GE(original.console.size(), c.length / kSecond * 40) << "the demonstration prints a line a second";
    ASSERT_EQ(original.pins.empty(), !c.buzzer);

    board().restore(saved);
    EXPECT_EQ(board().now(), savedAt);
    const Stretch again = runStretch(c.length);
    EXPECT_EQ(again.console, original.console);
    EXPECT_EQ(again.pins, original.pins);
    EXPECT_EQ(again.retired, original.retired);
    EXPECT_EQ(again.end, original.end);
    EXPECT_EQ(again.registers, original.registers);
    EXPECT_TRUE(again.after == original.after) << "the state after the stretch differs";

    loadOnNewBoard();
    board().restore(saved);
    const Stretch fresh = runStretch(c.length);
    EXPECT_EQ(fresh.console, original.console);
    EXPECT_EQ(fresh.pins, original.pins);
    EXPECT_EQ(fresh.end, original.end);
    EXPECT_EQ(fresh.registers, original.registers);
    EXPECT_TRUE(fresh.after == original.after) << "the state after the stretch differs";
  }
}

// Every owner's declaration reads back what it wrote: a snapshot restored
// and saved again is the same bytes, on a board mid-run with events pending,
// FIFOs and timers busy.
TEST_F(Snapshots, SaveRestoreSaveIsTheSame) {
  load();
  runUntil(2 * kSecond + 123 * kMicrosecond);
  const Snapshot first = board().save();
  loadOnNewBoard();
  board().restore(first);
  EXPECT_TRUE(board().save() == first);
}

// Taken against an earlier snapshot, a snapshot shares every memory page
// that has not changed since and copies the others.
TEST_F(Snapshots, IncrementalSnapshotCopiesOnlyChangedPages) {
  load();
  runUntil(kSecond);
  const Snapshot full = board().save();
  const auto copied = [](const Snapshot& a, const Snapshot& b) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < a.pages.size(); ++i) n += a.pages[i] != b.pages[i];
    return n;
  };
  const Snapshot same = board().save(&full);
  EXPECT_EQ(copied(full, same), 0u);
  EXPECT_TRUE(same == full);

  const std::uint32_t word = board().read32(Board::kSdramBase + 0x01000000);
  board().write32(Board::kSdramBase + 0x01000000, ~word);
  board().write32(Board::kSdramBase + 0x01000ffc, ~word);  // the same page
  board().write32(Board::kSdramBase + 0x02000000, 1);      // another
  const Snapshot changed = board().save(&same);
  EXPECT_EQ(copied(same, changed), 2u);

  loadOnNewBoard();
  board().restore(changed);
  EXPECT_EQ(board().read32(Board::kSdramBase + 0x01000000), ~word);
  EXPECT_EQ(board().read32(Board::kSdramBase + 0x02000000), 1u);
  board().restore(full);
  EXPECT_EQ(board().read32(Board::kSdramBase + 0x01000000), word);
  EXPECT_TRUE(board().save() == full);
}

TEST_F(Snapshots, DamagedSnapshotIsRefusedAndChangesNothing) {
  load();
  runUntil(kSecond);
  const Snapshot good = board().save();
  runFor(kSecond);
  const Snapshot before = board().save();
  const struct {
    const char* what;
    Snapshot snapshot;
    const char* message;
  } cases[] = {
      {"empty", {}, "state ends early"},
      {"truncated", {{good.bytes.begin(), good.bytes.end() - 1}, good.pages}, "state ends early"},
      {"half", {{good.bytes.begin(), good.bytes.begin() + good.bytes.size() / 2}, good.pages}, "state ends early"},
      {"one byte more", {[&] { auto b = good.bytes; b.push_back(0); return b; }(), good.pages}, "1 bytes more"},
      {"a page fewer", {good.bytes, {good.pages.begin(), good.pages.end() - 1}}, "state ends early: memory page"},
      {"a page more", {good.bytes, [&] { auto p = good.pages; p.push_back(p.back()); return p; }()},
       "1 memory pages more"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      board().restore(c.snapshot);
      ADD_FAILURE() << "accepted";
    } catch (const StateError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
    EXPECT_TRUE(board().save() == before) << "the board changed";
  }
}

// Written pages found by the kernel or by comparing every page: the same
// snapshots and restores, through the engine's stores, the host's writes
// and a power-on reset that hands SDRAM back to the system.
TEST_F(Snapshots, TrackedWritesGiveWhatComparingEveryPageGives) {
  struct Taken {
    Snapshot first, second, afterReset, restoredFirst;
  };
  const auto take = [&](bool track) {
    BoardOptions options;
    options.trackPageWrites = track;
    loadOnNewBoard(kRomImage, options);
    Taken t;
    runUntil(kSecond);
    t.first = board().save();
    runFor(1500 * kMillisecond);
    board().write32(Board::kSdramBase + 0x02000000, 0x12345678);
    t.second = board().save(&t.first);
    board().reset(ResetCause::PowerOn);
    runFor(10 * kMillisecond);
    t.afterReset = board().save(&t.second);
    board().restore(t.first);
    t.restoredFirst = board().save();
    return t;
  };
  const Taken tracked = take(true), compared = take(false);
  EXPECT_TRUE(tracked.first == compared.first);
  EXPECT_TRUE(tracked.second == compared.second);
  EXPECT_TRUE(tracked.afterReset == compared.afterReset);
  EXPECT_TRUE(tracked.restoredFirst == compared.first);
  EXPECT_TRUE(compared.restoredFirst == compared.first);
}

// Code rewritten after the engine translated it, then restored: the
// original code runs again, not the translation of the rewritten one.
TEST_F(Snapshots, RestoreBringsBackCodeRewrittenAfterItRan) {
  for (const bool track : {true, false}) {
    SCOPED_TRACE(track ? "writes tracked" : "every page compared");
    BoardOptions options;
    options.trackPageWrites = track;
    loadOnNewBoard(kRomImage, options);
    runUntil(2 * kSecond);
    const Snapshot saved = board().save();
    const Stretch original = runStretch(2 * kSecond);
    ASSERT_FALSE(original.console.empty());

    board().restore(saved);
    write32(symbol("Uart_SendByte"), kBxLr);
    EXPECT_TRUE(runStretch(2 * kSecond).console.empty()) << "the rewritten code did not run";

    board().restore(saved);
    const Stretch again = runStretch(2 * kSecond);
    EXPECT_EQ(again.console, original.console);
    EXPECT_TRUE(again.after == original.after) << "the state after the stretch differs";
  }
}

// Across the MMU: saved with it off, run with it on through a table that
// maps the code's section to a copy whose console output is cut, restored:
// the original code runs again at the same addresses.
TEST_F(Snapshots, RestoreWithTheMmuOffAfterARunWithItOn) {
  constexpr std::uint32_t kTable = 0x33FF8000, kCopy = 0x31000000;
  load();
  runUntil(1500 * kMillisecond);
  const Snapshot saved = board().save();
  const Stretch original = runStretch(2 * kSecond);
  ASSERT_FALSE(original.console.empty());

  board().restore(saved);
  std::vector<std::uint8_t> code(1u << 20);
  board().readMemory(0, code.data(), code.size());
  board().writeMemory(kCopy, code.data(), code.size());
  write32(kCopy + symbol("Uart_SendByte"), kBxLr);
  for (std::uint32_t section = 0; section < 4096; ++section)
    write32(kTable + 4 * section, ((section == 0 ? kCopy >> 20 : section) << 20) | (3u << 10) | 0x12);
  cpu().setCp15(2, 0, 0, 0, kTable);
  cpu().setCp15(3, 0, 0, 0, 0x3);
  std::array<std::uint32_t, 16> interrupted;  // the demonstration goes on once the call is back
  for (int r = 0; r < 16; ++r) interrupted[r] = cpu().reg(r);
  call("MMU_EnableMMU");
  ASSERT_EQ(cpu().control() & 1, 1u);
  for (int r = 0; r < 16; ++r) cpu().setReg(r, interrupted[r]);
  EXPECT_TRUE(runStretch(2 * kSecond).console.empty()) << "the copy did not run under the MMU";

  board().restore(saved);
  EXPECT_EQ(cpu().control() & 1, 0u);
  const Stretch again = runStretch(2 * kSecond);
  EXPECT_EQ(again.console, original.console);
  EXPECT_TRUE(again.after == original.after) << "the state after the stretch differs";
}

}  // namespace
}  // namespace s3c2440::testing
