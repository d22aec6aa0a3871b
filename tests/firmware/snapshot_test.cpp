// Snapshots of the whole board: a restored board goes on exactly as the
// original did, on every UART and in every piece of state a snapshot holds.
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "harness.h"

namespace s3c2440::testing {
namespace {

constexpr Time kStretch = 30 * kSecond;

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
    EXPECT_TRUE(again.after.bytes == original.after.bytes) << "the state after the stretch differs";

    load();
    board().restore(saved);
    const Stretch fresh = runStretch(c.length);
    EXPECT_EQ(fresh.console, original.console);
    EXPECT_EQ(fresh.pins, original.pins);
    EXPECT_EQ(fresh.end, original.end);
    EXPECT_EQ(fresh.registers, original.registers);
    EXPECT_TRUE(fresh.after.bytes == original.after.bytes) << "the state after the stretch differs";
  }
}

// Every owner's declaration reads back what it wrote: a snapshot restored
// and saved again is the same bytes, on a board mid-run with events pending,
// FIFOs and timers busy.
TEST_F(Snapshots, SaveRestoreSaveIsTheSame) {
  load();
  runUntil(2 * kSecond + 123 * kMicrosecond);
  const Snapshot first = board().save();
  load();
  board().restore(first);
  EXPECT_TRUE(board().save().bytes == first.bytes);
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
      {"truncated", {{good.bytes.begin(), good.bytes.end() - 1}}, "state ends early"},
      {"half", {{good.bytes.begin(), good.bytes.begin() + good.bytes.size() / 2}}, "state ends early"},
      {"one byte more", {[&] { auto b = good.bytes; b.push_back(0); return b; }()}, "1 bytes more"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      board().restore(c.snapshot);
      ADD_FAILURE() << "accepted";
    } catch (const StateError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
    EXPECT_TRUE(board().save().bytes == before.bytes) << "the board changed";
  }
}

}  // namespace
}  // namespace s3c2440::testing
