// libFuzzer entry over guest programs on the real engine. The first byte
// chooses where the rest runs, as raw ARM code on a fresh board:
//   0  at 0, in NOR flash, from reset
//   1  at 0x30000000, in SDRAM, started as a boot loader starts an image
//      (the memory controller set up, Supervisor mode, interrupts off)
//   2  the same behind a prologue that turns the MMU on over a flat table
//      of sections (one of them, over 0x20000000, a translation fault)
// Bit 7 of it adds the instruction trace (the core then runs instruction by
// instruction). Each run has a small budget of board time and instructions,
// with the VCD dump, the peripheral trace and the diagnostics writing to
// files in the working directory. A crash, a sanitizer report, a hang (the
// run watchdog fires) or an output larger than its bound is a finding.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

#include "core/board.h"
#include "core/run_watchdog.h"
#include "io/board_recorders.h"
#include "io/instruction_trace.h"
#include "io/output_file.h"
#include "io/register_dump.h"
#include "io/vcd_writer.h"

using namespace s3c2440;

namespace {

constexpr std::uint32_t kSdram = 0x30000000, kTable = 0x33F00000;
constexpr std::uint64_t kInstructions = 200'000;
constexpr Time kBoardTime = 5 * kMillisecond;
// Diagnostics say a bounded amount whatever the guest does (kinds of
// message, each a few dozen lines); the dumps of registers are bounded too.
constexpr std::uintmax_t kDiagnosticsBound = 512 << 10;
// A VCD line per change, a trace line per access: the budget bounds both.
constexpr std::uintmax_t kVcdBound = (64 << 10) + 64 * kInstructions;
constexpr std::uintmax_t kTraceBound = (64 << 10) + 16 * 128 * kInstructions;

// ldr r0,=table; mcr p15,0,r0,c2,c0,0; mvn r0,#0; mcr p15,0,r0,c3,c0,0 (every
// domain a manager); mrc p15,0,r0,c1,c0,0; orr r0,r0,#1; mcr p15,0,r0,c1,c0,0;
// then on to the guest's first byte, right after the literal.
const std::vector<std::uint32_t> kMmuPrologue = {0xE59F001C, 0xEE020F10, 0xE3E00000, 0xEE030F10,
                                                 0xEE110F10, 0xE3800001, 0xEE010F10, 0xE1A00000,
                                                 0xEA000000, kTable};

void finding(const char* what, std::uintmax_t size) {
  std::fprintf(stderr, "guest fuzzer: %s: %ju bytes\n", what, size);
  __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const unsigned where = data[0] % 3;
  const bool traceInstructions = data[0] & 0x80;
  std::vector<char> code;
  if (where == 2) {
    const auto* p = reinterpret_cast<const char*>(kMmuPrologue.data());
    code.assign(p, p + 4 * kMmuPrologue.size());
  }
  code.insert(code.end(), data + 1, data + size);
  const std::uint32_t at = where == 0 ? 0 : kSdram;
  const ElfImage image = ElfImage::raw("guest", code, at, at);

  auto board = std::make_unique<Board>();
  board->load(image);
  if (where == 2) {
    for (std::uint32_t i = 0; i < 4096; ++i) {
      const std::uint32_t section = i == 0x200 ? 0 : (i << 20) | 0xC12;  // AP 11, domain 0
      board->write32(kTable + 4 * i, section);
    }
  }
  std::FILE* diagnostics = std::fopen("guest.diagnostics", "w+");
  if (!diagnostics) return 0;
  board->diagnostics().setOutput(diagnostics);
  dumpRegistersOnAborts(*board, diagnostics);
  {
    OutputFile trace("trace", "guest.trace");
    board->accessLog().setSink([&trace](const std::string& line) { trace.write(line); });
    VcdWriter vcd("guest.vcd");
    BoardRecorders recorders(*board);
    recorders.signals(vcd);
    std::unique_ptr<OutputFile> instructionFile;
    std::unique_ptr<InstructionTrace> instructionTrace;
    if (traceInstructions) {
      instructionFile = std::make_unique<OutputFile>("instruction trace", "guest.instructions");
      instructionTrace = std::make_unique<InstructionTrace>(*board, *instructionFile);
    }
    RunLimits limits;
    limits.until = kBoardTime;
    limits.instructions = kInstructions;
    {
      RunWatchdog watchdog(board->executor(), stderr, RunWatchdog::kDefaultLimit, RunWatchdog::kDefaultGrace,
                           [] { std::abort(); });
      board->run(limits);
      if (watchdog.fired()) {
        std::fprintf(stderr, "guest fuzzer: %s\n", watchdog.report().c_str());
        __builtin_trap();
      }
    }
    vcd.close(board->now());
    board->accessLog().setSink({});
    trace.close();
    instructionTrace.reset();
  }
  board->diagnostics().flush();
  std::fflush(diagnostics);
  const auto diagnosticsBytes = static_cast<std::uintmax_t>(std::ftell(diagnostics));
  std::fclose(diagnostics);
  board->diagnostics().setOutput(stderr);
  board->diagnostics().setEcho(false);
  if (diagnosticsBytes > kDiagnosticsBound) finding("diagnostics beyond their bound", diagnosticsBytes);
  if (const auto n = std::filesystem::file_size("guest.vcd"); n > kVcdBound) finding("VCD beyond its bound", n);
  if (const auto n = std::filesystem::file_size("guest.trace"); n > kTraceBound) finding("trace beyond its bound", n);
  return 0;
}
