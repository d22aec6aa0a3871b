/*
 * Boots the image and checks the text its own UART routines print.
 */
#include "harness.h"

namespace s3c2440::testing {
namespace {

class Smoke : public FirmwareTest {};

TEST_F(Smoke, BootsToMainAndCallsUartPrintf) {
  bootToMain();
  // Supervisor mode, with IRQ and FIQ enabled.
  EXPECT_EQ(cpu().cpsr() & 0xFF, 0x13u);
  call("Uart_Init", {0, 115200});
  call("Uart_Select", {0});
  call("Uart_Printf", {placeString("x=%d %s\n"), 42, placeString("ok")});
  runFor(5 * kMillisecond);
  // The newline goes out as CR LF.
  EXPECT_EQ(wireText(0), "x=42 ok\r\n");
}

}  // namespace
}  // namespace s3c2440::testing
