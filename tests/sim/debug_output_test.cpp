// What the emulator writes for a person debugging without gdb: the
// instruction trace and the register dump after an abort.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "board_fixture.h"
#include "io/instruction_trace.h"
#include "io/register_dump.h"

namespace s3c2440 {
namespace {

using ::testing::HasSubstr;

// A FILE* whose contents the test can read back.
struct MemoryFile {
  MemoryFile() : file(open_memstream(&data, &size)) {}
  ~MemoryFile() {
    std::fclose(file);
    std::free(data);
  }
  std::string text() {
    std::fflush(file);
    return std::string(data, size);
  }
  char* data = nullptr;
  std::size_t size = 0;
  std::FILE* file;
};

class DebugOutputTest : public BoardTest {};

TEST_F(DebugOutputTest, TraceHasALinePerInstructionWithTimeAddressAndDisassembly) {
  program({
      0xE3A01203,  // 0x100 mov r1, #0x30000000
      0xE3A02005,  // 0x104 mov r2, #5
      0xE0823001,  // 0x108 add r3, r2, r1
      kBranchToSelf,
  });
  MemoryFile out;
  OutputFile sink("instruction trace", out.file);
  {
    InstructionTrace trace(board, sink);
    runFor(3);
  }
  // Board time as the peripheral trace gives it, so that the two files line up.
  const Time period = cyclesToTime(1, board.coreClock());
  const std::string expected =
      fmt::format("{} 00000100 {:<24} e3a01203  mov r1, #0x30000000\n", AccessLog::formatTime(0),
                  board.describe(0x100)) +
      fmt::format("{} 00000104 {:<24} e3a02005  mov r2, #5\n", AccessLog::formatTime(period), board.describe(0x104)) +
      fmt::format("{} 00000108 {:<24} e0823001  add r3, r2, r1\n", AccessLog::formatTime(2 * period),
                  board.describe(0x108));
  EXPECT_EQ(out.text(), expected);
  runFor(2);
  sink.flush();
  EXPECT_EQ(out.text(), expected) << "nothing is traced once the trace is gone";
}

TEST_F(DebugOutputTest, AnAbortDumpsTheRegistersAtTheFaultingInstruction) {
  program({
      0xE3A01202,  // 0x100 mov r1, #0x20000000 (nothing fitted there)
      0xE3A02005,  // 0x104 mov r2, #5
      0xE5910000,  // 0x108 ldr r0, [r1]
      kBranchToSelf,
  });
  MemoryFile out;
  dumpRegistersOnAborts(board, out.file);
  runTo(0x10);  // the data abort vector
  const std::string dump = out.text();
  EXPECT_THAT(dump, HasSubstr("after the data abort: registers (abt mode):"));
  EXPECT_THAT(dump, HasSubstr("  r1 20000000  r2 00000005"));
  EXPECT_THAT(dump, HasSubstr("  pc   00000010 "));
  EXPECT_THAT(dump, HasSubstr("  lr   00000110 ")) << "the faulting instruction + 8";
  EXPECT_THAT(dump, HasSubstr("  cpsr 000000d7 [ abt I F nzcv ]"));
  EXPECT_THAT(dump, HasSubstr("  spsr 000000d3 [ svc I F nzcv ]"));
  EXPECT_THAT(dump, HasSubstr("  sp_abt 00000000  lr_abt 00000110"));
}

// A fault in a loop is dumped once (its diagnostic counts the repeats), and
// a run of faults at ever new instructions stops being dumped after a while.
TEST_F(DebugOutputTest, EachFaultingInstructionIsDumpedOnceAndDumpsAreBounded) {
  board.write32(0x04, 0xE1B0F00E);  // undefined vector: movs pc, lr (on to the next instruction)
  std::vector<std::uint32_t> code(40, 0xE7F000F0);  // 40 undefined instructions
  code.push_back(0xEAFFFFD6);                      // b 0x100: round again
  program(code);
  MemoryFile out;
  dumpRegistersOnAborts(board, out.file);
  runFor(50 * 41 * 2);  // fifty rounds
  const std::string text = out.text();
  std::size_t dumps = 0;
  for (std::size_t at = text.find("after the undefined instruction"); at != std::string::npos;
       at = text.find("after the undefined instruction", at + 1))
    ++dumps;
  EXPECT_EQ(dumps, kMaxRegisterDumps);
  EXPECT_THAT(text, HasSubstr(fmt::format("{} register dumps shown; the faults that follow are only counted\n",
                                          kMaxRegisterDumps)));
  EXPECT_LT(text.size(), 600 * kMaxRegisterDumps);
  EXPECT_GE(board.diagnostics().count("undefined instruction"), 40u * 50);
}

TEST(RegisterDump, StatusWordsSpellOutModeAndFlags) {
  EXPECT_EQ(describeStatus(0x600000D3), "[ svc I F nZCv ]");
  EXPECT_EQ(describeStatus(0x80000030), "[ usr T Nzcv ]");
  EXPECT_EQ(describeStatus(0x00000000), "[ mode 0x00? nzcv ]");
}

}  // namespace
}  // namespace s3c2440
