// Hooks on the instructions the engine gets wrong for an ARM920T, each on
// its address in the code the engine translates, wherever that code came
// from (the image, a copy, a decompressor, a debugger's write):
//  - CP15 transfers (core/cp15.h): some are done here, the others change
//    what the board or the MMU looks at.
//  - Thumb's BL prefix without its BL suffix after it, which the engine
//    takes as undefined (on ARMv4T it sets LR and the next instruction
//    runs), and the BLX suffix (ARMv5), which the engine runs as a BLX but
//    is undefined on ARMv4T: a prefix-suffix pair of it jumped into ARM
//    state and ran erased flash.
#pragma once

#include <unicorn/unicorn.h>

#include <cstdint>
#include <map>

namespace s3c2440 {

class Executor;

class CodeHooks {
 public:
  explicit CodeHooks(Executor& run) : run_(run) {}
  CodeHooks(const CodeHooks&) = delete;
  CodeHooks& operator=(const CodeHooks&) = delete;

  // Hooks the instructions of the code at [address, address + size) that
  // need it and are not hooked yet; true when it added any (the code's
  // translations must then be dropped for the hooks to take effect).
  bool watch(std::uint32_t address, std::uint32_t size, bool thumb);
  void forgetAll();  // new code: every hook goes

  static bool isBlPrefix(std::uint16_t h) { return (h & 0xF800) == 0xF000; }
  static bool isBlSuffix(std::uint16_t h) { return (h & 0xF800) == 0xF800; }
  static bool isBlxSuffix(std::uint16_t h) { return (h & 0xF800) == 0xE800; }

 private:
  static void onWatchedInstruction(uc_engine* uc, std::uint64_t address, std::uint32_t size, void* self);
  void coprocessorTransfer(std::uint32_t pc);
  void thumbBranchLink(std::uint32_t pc);

  Executor& run_;
  std::map<std::uint32_t, uc_hook> hooks_;  // by address
};

}  // namespace s3c2440
