// A bare board with a small hand-assembled program in flash at 0x100 and
// every exception vector a branch to itself, for tests of the core.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "core/board.h"

namespace s3c2440 {

inline constexpr std::uint32_t kProgram = 0x100;
inline constexpr std::uint32_t kBranchToSelf = 0xEAFFFFFE;

class BoardTest : public ::testing::Test {
 protected:
  explicit BoardTest(BoardOptions options = {}) : board(options) {
    board.diagnostics().setEcho(false);
    for (std::uint32_t v = 0; v < 0x20; v += 4) board.write32(v, kBranchToSelf);  // every vector spins
  }
  void program(const std::vector<std::uint32_t>& words, std::uint32_t at = kProgram) {
    board.writeMemory(at, words.data(), words.size() * 4);
    board.cpu().setPc(at);
  }
  Stop runTo(std::uint32_t address) {
    RunLimits limits;
    limits.breakpoint = address;
    limits.until = board.now() + kSecond;
    return board.run(limits);
  }
  Stop runFor(std::uint64_t instructions) {
    RunLimits limits;
    limits.instructions = instructions;
    limits.until = board.now() + kSecond;
    return board.run(limits);
  }
  Board board;
};

}  // namespace s3c2440
