// ARM semihosting, as QEMU and debug probes offer it to test images: the
// guest asks the host for a service with SWI 0x123456 (ARM state) or
// SWI 0xAB (Thumb), the operation in r0 and its argument (a value or the
// address of a parameter block) in r1, the result back in r0. Off unless
// asked for (--semihosting), so that images using those SWIs for their
// own purposes are unaffected. Served:
//   SYS_OPEN (0x01)    ":tt" only: the console (1 read, 2 write, 3 append)
//   SYS_CLOSE (0x02)   0
//   SYS_WRITEC (0x03)  the byte at r1 to the console
//   SYS_WRITE0 (0x04)  the zero-terminated string at r1
//   SYS_WRITE (0x05)   {handle, buffer, length}: to the console for its handles; returns the bytes not written
//   SYS_READC (0x07)   a byte from the console's input, waiting for it (board time stands still); -1 at its end
//   SYS_ISTTY (0x09)   1 for the console's handles
//   SYS_CLOCK (0x10)   centiseconds of board time
//   SYS_TIME (0x11)    seconds of board time (there is no calendar behind it: runs repeat)
//   SYS_ERRNO (0x13)   0
//   SYS_EXIT (0x18)    ends the run: status 0 for ADP_Stopped_ApplicationExit (r1 = 0x20026), else 1
//   SYS_EXIT_EXTENDED (0x20)  {reason, status}: ends the run with that status (its low 8 bits)
// Anything else is reported and returns -1.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace s3c2440 {

class Board;

class Semihosting {
 public:
  struct Console {
    std::function<void(std::string_view)> write;
    std::function<int()> readChar;  // the next input byte, waiting for it; -1 at the end of input
  };

  Semihosting(Board& board, Console console) : board_(board), console_(std::move(console)) {}

  // The guest executed a SWI returning to `returnAddress`: true when it was
  // a semihosting call, now served (r0 holds the result).
  bool handle(std::uint32_t returnAddress, bool thumb);
  // The status the guest asked to exit with, once it has.
  const std::optional<int>& exitStatus() const { return exitStatus_; }

 private:
  std::uint32_t word(std::uint32_t address) const;
  std::uint32_t serve(std::uint32_t op, std::uint32_t arg);

  Board& board_;
  Console console_;
  std::optional<int> exitStatus_;
};

}  // namespace s3c2440
