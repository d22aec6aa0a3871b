// What of the run loop a snapshot carries (core/executor.h says what it forgets).
#include "core/board.h"
#include "core/executor.h"

namespace s3c2440 {

void Executor::state(StateIo& io) {
  io(time_);
  io(repeated_);
  io(power_);
  io(exceptions_);
  io(alignmentCheckReported_);
  if (!io.restoring()) return;
  idleCache_.fill(0);
  poll_.forget();
  interruptLoop_.forget();
  interruptRound_ = 0;
  debug_.afterReset();  // no access is in flight
  blockInstructions_ = 0;
  // The observers saw the board as it was when the snapshot was taken.
  lastMode_ = cpu_.mode();
  modeAfterLast_ = TranslatedCode::kMayChangeMode;
  irqLine_ = board_.intc().irqLine();
  code_.restored();
  board_.mmu().flush();
  controlChanged_ = true;
  sdramChanged_ = true;
  applySdramState();
  updateClock();
  requestService();
}

}  // namespace s3c2440
