/*
 * Reads the SWI back from guest memory to tell a host call from the guest's own, which is left
 * untouched with false returned. A recognised call is carried out on the console callbacks and the
 * board's clock, its result replacing the operation in r0. An exit records a status and asks the
 * board to stop.
 */
#include "core/semihosting.h"

#include <fmt/format.h>

#include <string>

#include "core/board.h"

namespace s3c2440 {
namespace {

constexpr std::uint32_t kArmSwi = 0x123456, kThumbSwi = 0xAB;
constexpr std::uint32_t kApplicationExit = 0x20026;
constexpr std::uint32_t kFailed = 0xFFFFFFFF;
enum Op : std::uint32_t {
  kOpen = 0x01, kClose = 0x02, kWriteC = 0x03, kWrite0 = 0x04, kWrite = 0x05, kReadC = 0x07, kIsTty = 0x09,
  kClock = 0x10, kTime = 0x11, kErrno = 0x13, kExit = 0x18, kExitExtended = 0x20,
};
constexpr std::uint32_t kConsoleHandles[] = {1, 2, 3};  // what SYS_OPEN(":tt") gives
bool console(std::uint32_t handle) { return handle >= 1 && handle <= 3; }

}  // namespace

bool Semihosting::handle(std::uint32_t returnAddress, bool thumb) {
  std::uint32_t opcode = 0;
  // The return address lies just past the SWI, 2 bytes in Thumb and 4 in ARM. The masks keep only
  // the SWI number: 0xEF123456 gives 0x123456 under any condition code.
  if (thumb) {
    std::uint16_t half = 0;
    if (!board_.readMemory(returnAddress - 2, &half, 2) || (half & 0xFF) != kThumbSwi) return false;
  } else if (!board_.readMemory(returnAddress - 4, &opcode, 4) || (opcode & 0x00FFFFFF) != kArmSwi) {
    return false;
  }
  Cpu& cpu = board_.cpu();
  cpu.setReg(0, serve(cpu.reg(0), cpu.reg(1)));
  return true;
}

std::uint32_t Semihosting::word(std::uint32_t address) const { return board_.read32(address); }

std::uint32_t Semihosting::serve(std::uint32_t op, std::uint32_t arg) {
  switch (op) {
    case kOpen: {
      std::string name;
      const std::uint32_t at = word(arg), mode = word(arg + 4), length = word(arg + 8);
      // Bounds a length the guest chose before the name is allocated.
      if (length > 256) return kFailed;
      name.resize(length);
      if (!board_.readMemory(at, name.data(), length) || name != ":tt") return kFailed;
      // Modes 0-3 give handle 1, 4-7 handle 2 and the rest handle 3.
      return kConsoleHandles[mode < 4 ? 0 : (mode < 8 ? 1 : 2)];
    }
    case kClose: return 0;
    case kIsTty: return console(word(arg)) ? 1 : 0;
    case kWriteC: {
      char c = 0;
      board_.readMemory(arg, &c, 1);
      console_.write(std::string_view(&c, 1));
      return 0;
    }
    case kWrite0: {
      std::string text;
      // An unreadable byte or 1 MiB of text also ends the string; what was gathered is still
      // written.
      for (char c = 0; board_.readMemory(arg, &c, 1) && c != 0 && text.size() < (1u << 20); ++arg) text += c;
      console_.write(text);
      return 0;
    }
    case kWrite: {
      const std::uint32_t handle = word(arg), at = word(arg + 4), length = word(arg + 8);
      // The result counts bytes not written, so returning the full length reports that nothing
      // was.
      if (!console(handle)) return length;
      std::string data(length, '\0');
      if (!board_.readMemory(at, data.data(), length)) return length;
      console_.write(data);
      return 0;
    }
    case kReadC: return static_cast<std::uint32_t>(console_.readChar ? console_.readChar() : -1);
    case kClock: return static_cast<std::uint32_t>(board_.now() / (10 * kMillisecond));
    case kTime: return static_cast<std::uint32_t>(board_.now() / kSecond);
    case kErrno: return 0;
    case kExit:
    case kExitExtended: {
      const std::uint32_t reason = op == kExit ? arg : word(arg);
      // The plain exit carries its reason in r1 itself, the extended one a block whose second word
      // is the status: 0x103 ends as 3.
      exitStatus_ = op == kExitExtended ? static_cast<int>(word(arg + 4) & 0xFF) : (reason == kApplicationExit ? 0 : 1);
      board_.requestStop();
      return 0;
    }
    default:
      board_.diagnostics().unimplemented(
          "semihosting", fmt::format("operation {:#x} (r1 = {:#010x}) is not served; it returns -1", op, arg));
      return kFailed;
  }
}

}  // namespace s3c2440
