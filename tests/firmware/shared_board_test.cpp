// The board the tests share: a test started on it, taken back to a snapshot
// after another test used it, is a board of its own that loaded (or booted)
// the image, in everything a test can see.
#include <string>
#include <tuple>
#include <vector>

#include "core/page_writes.h"
#include "harness.h"

namespace s3c2440::testing {
namespace {

class SharedBoard : public FirmwareTest {
 protected:
  // Everything a test looks at, from the board's load on.
  struct Seen {
    std::vector<std::tuple<std::uint8_t, Time>> console;
    std::vector<std::tuple<Time, char, int, bool>> pins;
    std::vector<std::tuple<Time, std::uint32_t, std::uint32_t, std::uint32_t, bool>> accesses;
    Snapshot state;  // registers of every mode, memories, devices, events, time, counts
    Time now;
    std::uint64_t retired, diagnostics;
    bool operator==(const Seen&) const = default;
  };
  Seen runAndLook(Time length) {
    runFor(length);
    Seen s;
    for (const WireByte& b : uartWire(0)) s.console.emplace_back(b.value, b.end);
    for (const PinChange& c : pinChanges()) s.pins.emplace_back(c.time, c.port, c.pin, c.level);
    for (const AccessRecord& r : board().accessLog().records())
      s.accesses.emplace_back(r.time, r.pc, r.address, r.value, r.write);
    s.now = board().now();
    s.state = board().save();
    s.retired = board().instructionsRetired();
    s.diagnostics = board().diagnostics().total();
    return s;
  }
  // What another test might leave behind: time run on, memory and registers written.
  void useTheBoard() {
    runFor(2500 * kMillisecond);
    write32(kScratch, 0x12345678);
    write32(registerAddress("INTC", "INTMSK"), 0);
    cpu().setReg(0, 0xCAFE);
  }
};

TEST_F(SharedBoard, StartsWhereANewBoardStarts) {
  if (!PageWrites::available()) GTEST_SKIP() << "no shared board on this kernel: each test boots its own";
  for (const bool boot : {false, true}) {
    SCOPED_TRACE(boot ? "booted to xmain" : "loaded");
    const auto start = [&] { boot ? bootToMain() : load(); };
    start();  // the shared board's snapshots exist from here
    useTheBoard();
    start();
    const Seen shared = runAndLook(3 * kSecond);
    ASSERT_GE(shared.console.size(), 80u) << "the demonstration prints a line a second";

    loadOnNewBoard();
    if (boot) runTo("xmain");
    const Seen own = runAndLook(3 * kSecond);
    EXPECT_EQ(shared.console, own.console);
    EXPECT_EQ(shared.pins, own.pins);
    EXPECT_EQ(shared.accesses, own.accesses);
    EXPECT_EQ(shared.now, own.now);
    EXPECT_EQ(shared.retired, own.retired);
    EXPECT_EQ(shared.diagnostics, own.diagnostics);
    EXPECT_TRUE(shared.state == own.state) << "the state after the stretch differs";
  }
}

}  // namespace
}  // namespace s3c2440::testing
