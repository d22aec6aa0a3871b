// The exceptions the engine raises rather than the board: its errors
// (undefined instructions, fetches and data accesses that find nothing or
// are refused), the aborts its MMU raises, the SWI it reports, and the
// faults the board does not model. Each is taken once the engine has
// stopped, as the ARM920T takes it, with its fault status and address.
#pragma once

#include <unicorn/unicorn.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "base/state_io.h"
#include "core/cpu.h"
#include "core/poll_detector.h"

namespace s3c2440 {

class Executor;

class EngineExceptions {
 public:
  explicit EngineExceptions(Executor& run);  // hooks the engine's interrupts and bad accesses
  EngineExceptions(const EngineExceptions&) = delete;
  EngineExceptions& operator=(const EngineExceptions&) = delete;

  // The engine returned with an exception of the core to take.
  bool raised(uc_err err) const { return err != UC_ERR_OK || mmuAbort_ || undefinedTaken_; }
  void take(uc_err err);
  // An undefined instruction found inside a hook: its entry is made there,
  // the rest once the engine has stopped.
  void undefinedInHook(std::uint32_t pc) { undefinedTaken_ = pc; }
  void undefinedInstruction(std::uint32_t pc, std::uint32_t word, std::uint32_t width);

  // Semihosting: offered every SWI the guest executes (its return address
  // and whether it was Thumb) before the SWI exception; true when served.
  void setSwiHandler(std::function<bool(std::uint32_t, bool)> handler) { swiHandler_ = std::move(handler); }
  bool swiPending() const { return swiReturn_.has_value(); }
  void takeSwi();
  // A fault of the engine the board does not model: the run stops with it.
  bool engineFaulted() const { return !engineFault_.empty(); }
  std::string takeEngineFault() { return std::exchange(engineFault_, {}); }
  // Whether the exception last taken brought the core back to `pc` with
  // every register as it was (it repeats for ever); asked once.
  bool takeStuckAt(std::uint32_t pc) { return std::exchange(stuckInException_, false) && pc == lastExceptionPc_; }

  // Called once the core has entered an exception an instruction raised
  // (undefined instruction, prefetch or data abort), in the exception's mode.
  void setFaultObserver(std::function<void(Exception)> observer) { faultObserver_ = std::move(observer); }

  void afterReset();
  void state(StateIo& io);

 private:
  const std::uint8_t* blockBytes(std::uint32_t address, std::uint32_t size);
  // An abort the engine's MMU raised at `pc` (the instruction, or the
  // address it could not fetch), taken once the engine has stopped.
  struct MmuAbort {
    bool prefetch;
    std::uint32_t pc;
  };
  struct DataAccess {
    std::uint32_t address;  // the one access's, or a multiple's first word
    std::uint32_t count;    // accesses: a multiple's words, else 1
    bool load, swap;
    bool user;  // LDRT/STRT: checked with User permissions
    std::uint32_t at(std::uint32_t i) const { return address + 4 * i; }
  };

  static void onSoftwareInterrupt(uc_engine* uc, std::uint32_t intno, void* self);
  static bool onBadAccess(uc_engine* uc, uc_mem_type type, std::uint64_t address, int size, std::int64_t value,
                          void* self);
  void handleEngineError(uc_err err);
  void takeMmuAbort(const MmuAbort& abort);
  void afterException(std::optional<Exception> taken, std::uint32_t pc);
  // The fault status and address of the data access of the instruction at
  // `pc` that the MMU refuses, as the ARM920T reports them.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> dataFault(std::uint32_t pc);
  std::uint32_t busFaultAddress(std::uint32_t pc);
  std::optional<DataAccess> dataAccess(std::uint32_t pc);

  Executor& run_;
  std::optional<MmuAbort> mmuAbort_;
  std::optional<std::uint32_t> undefinedTaken_;
  std::optional<std::uint32_t> swiReturn_;
  std::function<bool(std::uint32_t, bool)> swiHandler_;
  std::string engineFault_;
  // An exception that leaves the core where it was (an abort vector in erased flash).
  std::optional<CoreRegisters> lastException_;
  std::uint32_t lastExceptionPc_ = 0;
  // The message of the last undefined instruction: a loop that returns to
  // one reports it again and again, and formatting cost most of its entry.
  struct UndefinedReport {
    std::uint32_t pc = 0, word = 0, width = 0;
    Mode mode = Mode::User;
    std::string text;
  } lastUndefined_;
  bool stuckInException_ = false;
  std::function<void(Exception)> faultObserver_;
};

}  // namespace s3c2440
