// Board time as the core makes it: one instruction per cycle of the core's
// clock. Instructions retired since power-on are the count; time is kept
// as a base instant plus the instructions retired since the clock last
// changed, so a change of PLL, divider or bus mode changes the pace from
// that instruction on and nothing before it.
#pragma once

#include <cstdint>

#include "base/virtual_time.h"

namespace s3c2440 {

class CoreTime {
 public:
  std::uint64_t retired() const { return retired_; }
  const std::uint64_t& retiredCount() const { return retired_; }  // for a look from another thread
  std::uint64_t clockHz() const { return hz_; }

  void retire(std::uint64_t instructions) { retired_ += instructions; }

  // The instant instruction number `retired` (counted since power-on) starts.
  Time at(std::uint64_t retired) const {
    return base_ + static_cast<Time>(((retired - retiredAtBase_) * periodQ32_) >> 32);
  }
  Time now() const { return at(retired_); }

  // The first instruction boundary at or after `t`, as a count since power-on.
  // The last answer is kept until the clock or the base moves (askedFor_ 0:
  // none kept, as a question about 0 is answered before it): the run loop
  // asks for the same event again and again.
  std::uint64_t boundaryAtOrAfter(Time t) const {
    if (t <= now()) return retired_;
    if (t != askedFor_) {
      const unsigned __int128 span = static_cast<unsigned __int128>(t - base_) << 32;
      std::uint64_t n = static_cast<std::uint64_t>(span / periodQ32_);
      while (at(retiredAtBase_ + n) < t) ++n;  // the division rounds down
      askedFor_ = t;
      answer_ = retiredAtBase_ + n;
    }
    return answer_;
  }
  // Whole instructions in `span` of time at the current clock (rounded down).
  std::uint64_t instructionsIn(Time span) const {
    return static_cast<std::uint64_t>(static_cast<unsigned __int128>(span) * hz_ / kSecond);
  }

  // A new core clock from now on.
  void setClock(std::uint64_t hz) {
    if (hz == hz_) return;
    rebase();
    hz_ = hz;
    periodQ32_ = (static_cast<unsigned __int128>(kSecond) << 32) / hz;
  }

  // Time moves while no instruction runs (the core idles, sleeps or spins).
  void skipTo(Time t) {
    rebase();
    if (t > base_) base_ = t;
  }

 private:
  void rebase() {
    base_ = now();
    retiredAtBase_ = retired_;
    askedFor_ = 0;
  }

  std::uint64_t retired_ = 0;
  std::uint64_t retiredAtBase_ = 0;
  Time base_ = 0;
  std::uint64_t hz_ = 0;
  unsigned __int128 periodQ32_ = 1;  // picoseconds per instruction, 32 fraction bits
  mutable Time askedFor_ = 0;
  mutable std::uint64_t answer_ = 0;
};

}  // namespace s3c2440
