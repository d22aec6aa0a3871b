// The demonstration stepped one instruction at a time across its first tick
// interrupt reaches, count after count, the same registers at the same
// board instant as free runs of the same image stopped at those counts.
#include <array>
#include <memory>
#include <vector>

#include "harness.h"

namespace s3c2440::testing {
namespace {

struct CoreState {
  std::array<std::uint32_t, 16> r;
  std::uint32_t cpsr;
  Time time;
  bool operator==(const CoreState&) const = default;
};

CoreState stateOf(Board& b) {
  CoreState s{};
  for (int n = 0; n < 16; ++n) s.r[n] = b.cpu().reg(n);
  s.cpsr = b.cpu().cpsr();
  s.time = b.now();
  return s;
}

std::unique_ptr<Board> bootedTo(std::uint64_t instructions) {
  auto b = std::make_unique<Board>();
  b->diagnostics().setEcho(false);
  b->load(ElfImage::load(std::string(FIRMWARE_DIR) + "/" + kRomImage));
  if (instructions) {
    const Stop stop = b->run({.until = 60 * kSecond, .instructions = instructions});
    EXPECT_EQ(stop.reason, StopReason::InstructionLimit);
  }
  return b;
}

TEST(Stepping, TheDemonstrationSteppedAcrossATickMatchesFreeRuns) {
  // Where the first tick is taken, counted in instructions.
  auto probe = bootedTo(0);
  const std::uint32_t tickIsr = *probe->image()->address("TickIsr");
  ASSERT_EQ(probe->run({.until = 60 * kSecond, .breakpoint = tickIsr}).reason, StopReason::Breakpoint);
  const std::uint64_t tickAt = probe->instructionsRetired();
  const std::uint64_t start = tickAt > 4000 ? tickAt - 4000 : 0;

  auto stepped = bootedTo(start);
  std::vector<CoreState> steps;
  bool sawIrqMode = false;
  for (int i = 0; i < 10'000; ++i) {
    ASSERT_EQ(stepped->control().step().reason, StopReason::InstructionLimit) << "step " << i;
    steps.push_back(stateOf(*stepped));
    sawIrqMode = sawIrqMode || stepped->cpu().mode() == Mode::Irq;
  }
  ASSERT_TRUE(sawIrqMode) << "the steps cross the tick interrupt";

  // Free runs of uneven lengths, so their stops fall on every kind of
  // boundary: mid-block, at branches, at the exception entry.
  auto free = bootedTo(start);
  std::uint64_t done = 0;
  int compared = 0;
  for (std::uint64_t chunk = 1; done + chunk <= steps.size(); chunk = chunk % 97 + 1) {
    const Stop stop = free->run({.until = 60 * kSecond, .instructions = chunk});
    ASSERT_EQ(stop.reason, StopReason::InstructionLimit);
    done += chunk;
    ASSERT_EQ(stateOf(*free), steps[done - 1]) << "after " << done << " instructions from " << start;
    ++compared;
  }
  EXPECT_GT(compared, 150);
  // And one free run over the whole stretch.
  auto whole = bootedTo(start);
  ASSERT_EQ(whole->run({.until = 60 * kSecond, .instructions = steps.size()}).reason, StopReason::InstructionLimit);
  EXPECT_EQ(stateOf(*whole), steps.back());
}

}  // namespace
}  // namespace s3c2440::testing
