// What of the run loop a snapshot carries (core/executor.h says what it forgets).
#include "core/board.h"
#include "core/executor.h"

namespace s3c2440 {

void Executor::state(StateIo& io) {
  io(time_);
  io(repeated_);
  io(idle_);
  io(asleep_);
  io(resetPending_);
  io(swiReturn_);
  io(alignmentCheckReported_);
  if (!io.restoring()) return;
  idleCache_.fill(0);
  poll_.forget();
  interruptLoop_.forget();
  interruptRound_ = 0;
  lastException_.reset();
  stuckInException_ = false;
  watchHit_.reset();
  blockInstructions_ = 0;
  dropRestoredCode();
  uc_ctl_flush_tlb(cpu_.engine());
  board_.mmu().flush();
  controlChanged_ = true;
  sdramChanged_ = true;
  applySdramState();
  updateClock();
  requestService();
}

// Translations of code whose bytes the restore left alone still describe
// it; only those of the pages it changed go. Translations made with the MMU
// on are of virtual addresses, and under it the tables may have changed:
// all of them go.
void Executor::dropRestoredCode() {
  if (ranWithMmu_ || board_.mmu().enabled()) return flushTranslations();
  for (const auto& [begin, end] : board_.memory().changedByRestore()) dropCode(begin, end);
}

}  // namespace s3c2440
