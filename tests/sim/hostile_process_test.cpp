// The command-line program against the hostile guests, as a user runs it:
// `--seconds` ends every run, `--exit-on-halt` ends a halted one with status
// 3 once the console's last frame is out, a store to flash is status 2.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "hostile_guests.h"
#include "test_files.h"

extern char** environ;

namespace s3c2440 {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using guest::HostileGuest;

struct Result {
  int status;  // exit status, or 128 + signal
  std::string out, err;
};

class SimProcess : public ::testing::Test {
 protected:
  SimProcess() {
    char pattern[] = "/tmp/hostile-XXXXXX";
    dir_ = mkdtemp(pattern);
  }
  ~SimProcess() override { fs::remove_all(dir_); }

  fs::path image(const std::vector<guest::Segment>& segments, std::uint32_t entry = 0) {
    return guest::writeElf(dir_ / "guest.elf", entry, segments);
  }
  fs::path image(const HostileGuest& g) {
    return image({{0, guest::vectorTable(g.vectors)}, {guest::kStart, guest::program(g, false)}});
  }

  // Runs the program with these arguments; kills it after a minute of wall time.
  Result run(std::vector<std::string> args) {
    args.insert(args.begin(), SIM_BINARY);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 1, (dir_ / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&files, 2, (dir_ / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, SIM_BINARY, &files, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&files);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        ADD_FAILURE() << "the run did not end within a minute";
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return {code, slurp(dir_ / "out"), slurp(dir_ / "err")};
  }

  fs::path dir_;
};

class HostileProcess : public SimProcess, public ::testing::WithParamInterface<HostileGuest> {};

TEST_P(HostileProcess, SecondsEndsTheRunOnTime) {
  const Result r = run({"--fast", "--seconds", "0.05", image(GetParam())});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("stopped (--seconds 0.05) at 0.050000 s of board time"));
  EXPECT_LT(r.err.size(), 8192u) << "what the guest did is said once, its repeats counted";
}

TEST_P(HostileProcess, ExitOnHaltEndsOnlyAHaltedCore) {
  const Result r = run({"--fast", "--seconds", "0.05", "--exit-on-halt", image(GetParam())});
  if (GetParam().haltsForGood) {
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_THAT(r.err, HasSubstr("stopped (halted)"));
  } else {
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.err, HasSubstr("stopped (--seconds 0.05)"));
  }
}

INSTANTIATE_TEST_SUITE_P(Guests, HostileProcess, ::testing::ValuesIn(guest::hostileGuests()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SimProcess, StoreToFlashEndsTheRunWithStatusTwo) {
  guest::Asm a(guest::kStart);
  a.poke(guest::kWtcon, 0).ldr(1, 0x1000).mov(0, 1).str(0, 1).spin();
  const Result r = run({"--fast", "--seconds", "1", image({{0, guest::vectorTable(guest::Vectors::Spinning)},
                                                           {guest::kStart, a.words()}})});
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_THAT(r.err, HasSubstr("write to NOR flash: 32-bit write at 0x00001000"));
}

// The last byte is still in the shift register when the core halts: the run
// goes on until its stop bit has left.
TEST_F(SimProcess, ExitOnHaltShowsEveryByteSent) {
  guest::Asm a(guest::kStart);
  a.poke(guest::kWtcon, 0);
  guest::print(a, "hello\n");
  a.spin();
  const Result r = run({"--fast", "--exit-on-halt", image({{0, guest::vectorTable(guest::Vectors::Spinning)},
                                                           {guest::kStart, a.words()}})});
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_EQ(r.out, "hello\n");
  EXPECT_THAT(r.err, HasSubstr("uart0: 125000 baud, 6 bytes sent\n"));
}

// A time limit that falls while a frame is on the wire says so.
TEST_F(SimProcess, TimeLimitStatesTheFramesItCut) {
  guest::Asm a(guest::kStart);
  a.poke(guest::kWtcon, 0);
  guest::print(a, "hello\n");
  a.spin();
  // UBRDIV 5 from 12 MHz: 125000 baud, 80 us a frame.
  const Result r = run({"--fast", "--seconds", "0.00012", image({{0, guest::vectorTable(guest::Vectors::Spinning)},
                                                                 {guest::kStart, a.words()}})});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "h");
  EXPECT_THAT(r.err, HasSubstr("uart0: 125000 baud, 1 bytes sent; the stop cut 2 more (1 on the wire, 1 waiting)"));
}

}  // namespace
}  // namespace s3c2440
