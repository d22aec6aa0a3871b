// What the command line prints for debugging without gdb: a register dump
// when the run ends on a halt, and the instruction trace as a file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "sim_process.h"

namespace s3c2440::cli {
namespace {

using ::testing::HasSubstr;

// A raw image in NOR flash: the watchdog off, r0 = 5, then a branch to
// itself with IRQ and FIQ masked (as after reset): the core can never run again.
std::string haltingImage() {
  const std::string path = tempFile("halt.bin");
  const std::uint32_t words[] = {
      0xE3A01453,  // mov r1, #0x53000000 (WTCON)
      0xE3A02000,  // mov r2, #0
      0xE5812000,  // str r2, [r1]
      0xE3A00005,  // mov r0, #5
      0xEAFFFFFE,  // b .
  };
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(words), sizeof words);
  return path;
}

TEST(DebugOutputCli, AHaltWithExitOnHaltPrintsTheRegisters) {
  const Outcome o = runSim({"--fast", "--seconds", "10", "--exit-on-halt", "--raw", haltingImage()});
  EXPECT_EQ(o.status, 3) << o.err;
  EXPECT_THAT(o.err, HasSubstr("registers (svc mode):\n   r0 00000005  r1 53000000  r2 00000000"));
  EXPECT_THAT(o.err, HasSubstr("  pc   00000010 "));
  EXPECT_THAT(o.err, HasSubstr("  cpsr 000000d3 [ svc I F nzcv ]"));
}

TEST(DebugOutputCli, InstructionTraceNamesEachInstruction) {
  const std::string trace = tempFile("instructions.txt");
  const Outcome o = runSim({"--fast", "--seconds", "0.000001", "--trace-instructions", trace, "--raw",
                            haltingImage()});
  EXPECT_EQ(o.status, 0) << o.err;
  const std::string text = slurp(trace);
  EXPECT_THAT(text, HasSubstr("     0.000000000 00000000 0x00000000               e3a01453  mov r1, #0x53000000\n"));
  EXPECT_THAT(text, HasSubstr("00000010 0x00000010               eafffffe  b #0x10\n"));
}

// The sleep example's wake-up path: a label without .type
// (StartPointAfterSleepWakeUp, inside ResetHandler) names its instructions,
// and a store's line has the time of the peripheral trace's line for it.
TEST(DebugOutputCli, InstructionTraceNamesLabelsAndTimesAsTheTraceDoes) {
  const std::string instructions = tempFile("sleep-instructions.txt"), accesses = tempFile("sleep-trace.txt");
  const Outcome o = runSim({"--fast", "--seconds", "2.01", "--trace", accesses, "--trace-instructions",
                            instructions, firmware("sleep.elf")});
  EXPECT_EQ(o.status, 0) << o.err;
  const std::string text = slurp(instructions), trace = slurp(accesses);
  EXPECT_THAT(text, HasSubstr(" StartPointAfterSleepWakeUp "));
  EXPECT_THAT(text, HasSubstr(" ENTER_SLEEP+0x"));
  EXPECT_THAT(text, ::testing::Not(HasSubstr(" ResetHandler+0x84 ")));
  // The first store of the reset code: WTCON at 0x178.
  const std::size_t store = text.find(" 00000178 ResetHandler+0x8 ");
  ASSERT_NE(store, std::string::npos) << text.substr(0, 400);
  const std::string time = text.substr(text.rfind('\n', store) + 1, 16);
  EXPECT_THAT(trace, HasSubstr(time + " pc=00000178 W32 53000000 WTCON")) << trace.substr(0, 300);
}

}  // namespace
}  // namespace s3c2440::cli
