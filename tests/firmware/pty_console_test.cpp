// UART0 on a pseudo-terminal, with a real client on its far end: a Python
// program that opens the port as a terminal program does (raw mode), types
// a line into Uart_GetString and reads the echo back.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdio>

#include "harness.h"
#include "io/board_ports.h"

namespace s3c2440::testing {
namespace {

constexpr const char* kClient = R"(
import os, select, sys, time, tty
fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY)
tty.setraw(fd)
os.write(fd, b"hello pty\r")
got, deadline = b"", time.time() + 30
while not got.endswith(b"\r\n") and time.time() < deadline:
    if select.select([fd], [], [], 0.2)[0]:
        got += os.read(fd, 256)
sys.stdout.write(got.hex())
)";

using PtyConsole = FirmwareTest;

TEST_F(PtyConsole, AClientOnThePtyTypesALineAndReadsItsEcho) {
  bootToMain();
  call("Uart_Init", {0, 115200});
  call("Uart_Select", {0});
  OutputFile console("standard output", stdout);
  BoardPorts ports(board(), {PortSpec{PortSpec::Pty, {}}, PortSpec{}, PortSpec{}}, console, true);
  ports.startInput(false);
  const std::string path = ports.port(0)->ptyPath();
  ASSERT_EQ(path.rfind("/dev/pts/", 0), 0u) << path;

  const std::string script = ::testing::TempDir() + "pty_client.py";
  std::FILE* s = std::fopen(script.c_str(), "w");
  std::fputs(kClient, s);
  std::fclose(s);
  std::FILE* client = popen(fmt::format("{} {} {}", PYTHON3, script, path).c_str(), "r");
  ASSERT_NE(client, nullptr);

  const std::uint32_t buffer = placeString(std::string(300, 'x'));
  // In real time, as the emulator runs for a user: unpaced, board time would
  // race past any instant a host program can type at.
  cpu().setReg(0, buffer);
  cpu().setReg(14, kSentinel);
  cpu().setPc(symbol("Uart_GetString"));
  RunLimits limits;
  limits.paced = true;
  limits.breakpoint = kSentinel;
  limits.until = board().now() + 30 * kSecond;
  const Stop stop = board().run(limits);
  EXPECT_EQ(stop.reason, StopReason::Breakpoint) << stopReasonName(stop.reason);
  runFor(5 * kMillisecond);  // the echo's last frames leave the UART
  char seen[512] = {};
  const std::size_t n = std::fread(seen, 1, sizeof seen - 1, client);
  EXPECT_EQ(pclose(client), 0);
  std::string echo;
  for (std::size_t i = 0; i + 1 < n; i += 2) echo += static_cast<char>(std::stoi(std::string(seen + i, 2), nullptr, 16));
  EXPECT_EQ(echo, "hello pty\r\n");
  char stored[16] = {};
  board().readMemory(buffer, stored, 10);
  EXPECT_STREQ(stored, "hello pty");
}

}  // namespace
}  // namespace s3c2440::testing
