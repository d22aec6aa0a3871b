// A snapshot of the board running Linux (MMU on, translations of virtual
// addresses, the kernel's timers and console): restored after the init's
// greeting, the kernel echoes a typed line exactly as it did the first time,
// in the board that ran on and in a new one.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/board.h"
#include "core/linux_boot.h"
#include "io/serial_feed.h"
#include "sim_process.h"

namespace s3c2440 {
namespace {

std::string linuxFile(const char* name) { return std::string(LINUX_DIR) + "/" + name; }

// A board booting the kernel, its console recorded and a keyboard on it.
struct LinuxSnapshot {
  Snapshot board;
  std::vector<std::uint8_t> keyboard;
};

struct LinuxBoard {
  LinuxBoard() {
    board.diagnostics().setEcho(false);
    board.load(LinuxBoot::load({.kernelPath = linuxFile("zImage"), .initrdPath = linuxFile("initramfs.cpio")}));
  }
  void runFor(Time span) {
    RunLimits limits;
    limits.until = board.now() + span;
    board.run(limits);
  }
  LinuxSnapshot save() {
    StateIo io(board.scheduler());
    io(keyboard);
    return {board.save(), io.bytes()};
  }
  void restore(const LinuxSnapshot& s) {
    board.restore(s.board);
    StateIo io(board.scheduler(), s.keyboard);
    io(keyboard);
    io.finish();
  }
  // The bytes the console sends in the 1.5 s after a line is typed, with their instants.
  std::pair<std::vector<std::pair<std::uint8_t, Time>>, std::string> typeAndEcho() {
    const std::size_t from = console.size();
    keyboard.send("hello board\r");
    runFor(1500 * kMillisecond);
    std::vector<std::pair<std::uint8_t, Time>> bytes;
    std::string text;
    for (std::size_t i = from; i < console.size(); ++i) {
      bytes.emplace_back(console[i].value, console[i].end);
      text += static_cast<char>(console[i].value);
    }
    return {bytes, text};
  }
  Board board;
  WireRecorder console{board.uart(0)};
  SerialFeed keyboard{board.scheduler(), board.uart(0)};
};

TEST(LinuxSnapshotTest, RestoredKernelEchoesTheSameLineAtTheSameInstants) {
  LinuxBoard original;
  while (original.console.text().find("init: hello from the S3C2440 board") == std::string::npos &&
         original.board.now() < 10 * kSecond)
    original.runFor(100 * kMillisecond);
  ASSERT_LT(original.board.now(), 10 * kSecond) << original.console.text();

  const LinuxSnapshot booted = original.save();
  const auto first = original.typeAndEcho();
  ASSERT_NE(first.second.find("init: you typed: hello board"), std::string::npos) << first.second;
  const Snapshot after = original.board.save();

  original.restore(booted);
  const auto again = original.typeAndEcho();
  EXPECT_EQ(again.second, first.second);
  EXPECT_EQ(again.first, first.first);
  EXPECT_TRUE(original.board.save() == after) << "the state after the echo differs";

  auto fresh = std::make_unique<LinuxBoard>();
  fresh->restore(booted);
  const auto inNew = fresh->typeAndEcho();
  EXPECT_EQ(inNew.second, first.second);
  EXPECT_EQ(inNew.first, first.first);
  EXPECT_TRUE(fresh->board.save() == after) << "the state after the echo differs";
}

// The same through a state file, loaded by a new process: saved before the
// line is typed, the loaded run prints what the original printed after it.
TEST(LinuxSnapshotTest, AStateFileGoesOnInANewProcess) {
  const std::string state = cli::tempFile("linux.state");
  const auto run = [&](const char* seconds, std::vector<std::string> more) {
    std::vector<std::string> args{"--fast", "--seconds", seconds, "--kernel", linuxFile("zImage"), "--initrd",
                                  linuxFile("initramfs.cpio"), "--input", "2.5s:hello board\\r"};
    args.insert(args.end(), more.begin(), more.end());
    return cli::runSim(args);
  };
  const cli::Outcome whole = run("4", {});
  const cli::Outcome upTo = run("2.2", {"--save-state", "2.2s:" + state});
  ASSERT_EQ(upTo.status, 0) << upTo.err;
  const cli::Outcome loaded = run("4", {"--load-state", state});
  ASSERT_EQ(loaded.status, 0) << loaded.err;
  EXPECT_NE(loaded.out.find("init: you typed: hello board"), std::string::npos) << loaded.out;
  EXPECT_EQ(upTo.out + loaded.out, whole.out);
}

}  // namespace
}  // namespace s3c2440
