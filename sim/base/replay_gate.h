// What the host has been told of a run, when the run can go back in time
// (gdb's reverse execution). Every output the board hands to the host (a
// UART byte to its port, a trace line, a recorder's change) passes here in
// the order the run makes them; a board that goes back to a snapshot and
// runs a stretch again makes the same outputs in the same order, so each
// is known by its place in that sequence. An output at a place the host
// has already seen is dropped: what was written stays written once, and
// the run goes on writing from the furthest place it ever reached.
#pragma once

#include <cstdint>

namespace s3c2440 {

class ReplayGate {
 public:
  // Counts one output; true when the host has not seen it yet.
  bool fresh() {
    if (++position_ <= reached_) return false;
    reached_ = position_;
    return true;
  }
  // How many outputs the run has made up to now (a snapshot's place).
  std::uint64_t position() const { return position_; }
  // The board went back to a snapshot taken at `position`.
  void rewind(std::uint64_t position) { position_ = position; }
  // The run leaves the course it took before (the debugger changed the
  // board): what it makes from here on is new, wherever it is.
  void fork() { reached_ = position_; }
  bool replaying() const { return position_ < reached_; }

 private:
  std::uint64_t position_ = 0;
  std::uint64_t reached_ = 0;
};

}  // namespace s3c2440
