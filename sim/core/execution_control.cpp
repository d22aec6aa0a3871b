/*
 * Maps each reason a run can stop to a fixed lower-case string literal, which the caller must not
 * free.
 */
#include "core/execution_control.h"

namespace s3c2440 {

const char* stopReasonName(StopReason reason) {
  switch (reason) {
    case StopReason::TimeLimit: return "time limit";
    case StopReason::InstructionLimit: return "instruction limit";
    case StopReason::Breakpoint: return "breakpoint";
    case StopReason::Watchpoint: return "watchpoint";
    case StopReason::Halted: return "halted";
    case StopReason::Interrupted: return "interrupted";
    case StopReason::Fault: return "fault";
  }
  // Reached only by a value matching no case, such as an out-of-range cast, so the result is never
  // null.
  return "?";
}

}  // namespace s3c2440
