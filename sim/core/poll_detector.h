// Proves that a loop polling a peripheral register cannot make progress
// until an event changes what it reads, so that time may jump to that event.
//
// The proof: the same instruction read the same register with the same
// value again and again, with every register and flag of the core the same
// at the last reads, nothing else on the bus was touched in between, the
// register does not vary with time (its declaration says so), and the loop
// around the read is a short backward branch over instructions that store
// nothing and write no PC. Such a loop repeats itself exactly until an event
// changes the register or an interrupt takes the core away. A loop with a
// counter or a time-out never repeats its registers and is never skipped.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_map>

namespace s3c2440 {

struct CoreRegisters {
  std::array<std::uint32_t, 15> r;  // r0-r14 (the PC is the read's own address)
  std::uint32_t cpsr;
  bool operator==(const CoreRegisters&) const = default;
};

class PollDetector {
 public:
  // `fetch` reads an instruction word of the guest's code.
  explicit PollDetector(std::function<std::uint32_t(std::uint32_t)> fetch) : fetch_(std::move(fetch)) {}

  // A bus read by the ARM instruction at `pc`. `registers` is called only
  // when the read could continue a poll.
  void noteRead(std::uint32_t pc, std::uint32_t address, unsigned width, std::uint32_t value,
                bool variesWithTime, const std::function<CoreRegisters()>& registers);
  // Any other peripheral access breaks a poll.
  void noteOtherAccess() { forget(); }

  // The first instruction of the proven loop: when the core gets there, it
  // would only repeat itself until the next event.
  std::optional<std::uint32_t> provenLoop() const { return proven_; }
  // The polled register and the value the proof rests on: something other
  // than an event (the host, between runs) may have changed it since.
  std::uint32_t polledAddress() const { return address_; }
  unsigned polledWidth() const { return width_; }
  std::uint32_t polledValue() const { return value_; }
  // Time jumped, the board reset or the code changed: prove again.
  void forget();
  void codeChanged() {
    loops_.clear();
    forget();
  }

  // The start of the short store-free loop that branches back over `pc`, if there is one.
  std::optional<std::uint32_t> loopAround(std::uint32_t pc);

 private:
  std::function<std::uint32_t(std::uint32_t)> fetch_;
  std::uint32_t pc_ = 0, address_ = 0, value_ = 0;
  unsigned width_ = 4;
  CoreRegisters registers_{};
  unsigned repeats_ = 0;
  bool tracking_ = false;
  std::optional<std::uint32_t> proven_;
  std::unordered_map<std::uint32_t, std::optional<std::uint32_t>> loops_;  // pc -> loop start
};

}  // namespace s3c2440
