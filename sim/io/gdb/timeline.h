// The run's history under gdb, for reverse execution: snapshots of the
// whole run taken as it goes, and the host input it took, each with its
// place on the timeline. The board is deterministic, so any earlier
// instant is reached again by going back to the newest snapshot before it
// and running forward from there with the same input.
//
// A place is the count of instructions retired (those counted without
// being run, a skipped `b .`, included) and, for the waits of an idle core
// that retire none, board time. A snapshot is taken every `interval`
// instructions run (a skipped spin costs a replay nothing) of new run, and
// at a stop gdb sees when the last one is far behind; the oldest go first once they hold more than the memory
// allowed them.
//
// Host input is taken where the run loop looks for it and recorded with
// that place. Behind the furthest place it ever reached the run follows its
// recorded course: recorded input is fed at its places and live input
// waits, the run is not paced, and the host is given nothing it was given before
// (base/replay_gate.h). Beyond it the run is live again.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/board.h"
#include "io/board_ports.h"
#include "io/run_state.h"

namespace s3c2440::gdb {

// How the timeline saves and restores the whole run and reaches its host
// input (all optional but save and restore; without them there is no history).
struct TimelineHooks {
  std::function<RunSnapshot(const Snapshot* since)> save;
  std::function<void(const RunSnapshot&)> restore;
  // Host input: a recorder to tell each take to and where the run loop
  // looks for input while not live (empty: the recording ends), whether
  // live input may be taken now, and a recorded input fed again.
  std::function<void(std::function<void(const HostInput&)> taken, std::function<bool()> replay)> recordInput;
  std::function<void(bool)> liveInput;
  std::function<void(const HostInput&)> feedInput;
};
struct Place {
  std::uint64_t retired = 0;
  Time time = 0;
  auto operator<=>(const Place&) const = default;
};

class Timeline {
 public:
  static constexpr std::uint64_t kDefaultMemory = std::uint64_t{256} << 20;
  static constexpr std::uint64_t kInterval = std::uint64_t{1} << 26;  // instructions between snapshots
  // A stop this far past the newest snapshot gets one, so that stepping back from it is short.
  static constexpr std::uint64_t kNear = std::uint64_t{1} << 14;

  // `memory` 0: no history (reverse execution off).
  Timeline(Board& board, TimelineHooks hooks, std::uint64_t memory);
  ~Timeline();
  Timeline(const Timeline&) = delete;
  Timeline& operator=(const Timeline&) = delete;

  bool enabled() const { return memory_ > 0 && hooks_.save && hooks_.restore; }

  // Forward within `limits`, as Board::run, recording or following the history.
  Stop run(const RunLimits& limits);
  // One instruction back. Nullopt at the start of history: the board then
  // stands at the oldest place it can go back to.
  std::optional<Stop> stepBack(const RunLimits& limits);
  // Back to the last breakpoint or watchpoint hit before here (a watchpoint
  // stops after its accessing instruction, as forward). Nullopt when none
  // is left in the history: the board then stands at its start.
  std::optional<Stop> continueBack(const RunLimits& limits);

  // The debugger changed the board here: the recorded future is no longer
  // this board's. Snapshots after here go; what runs from here is new.
  void changed() { changed_ = true; }
  // The board is another run's now (a state file loaded): no history.
  void forget();
  // gdb is gone: the board goes on from the furthest place it reached,
  // and the history is forgotten.
  void end(const RunLimits& limits);

  // monitor reverse: how far back the history goes and what it holds.
  std::string report();

  std::size_t snapshots() const { return snapshots_.size(); }
  std::uint64_t memoryUsed() const { return pageBytes_ + otherBytes_; }
  Place furthest() const { return furthest_; }

 private:
  struct Entry {
    RunSnapshot run;
    std::uint64_t outputs;  // the replay gate's place
    std::size_t inputs;     // recorded inputs fed before it
    std::size_t otherBytes;
  };
  struct Input {
    Place at;
    HostInput input;
    // Taken in a run paced by the wall clock: at an instant only a stop
    // there reaches again (a free run's looks fall elsewhere).
    bool paced;
  };
  using Hit = std::function<bool(const Stop&)>;

  Place here();
  std::uint64_t executed() const;
  void settle();
  void take();
  void drop(std::map<Place, Entry>::iterator it);
  void restore(std::map<Place, Entry>::iterator it);
  bool feedDue();  // whether it fed any
  void taken(const HostInput& input);
  bool replayHere();
  // Runs forward until a stop `keep` accepts, `end` is reached, or `limits` end the run.
  Stop walk(const RunLimits& limits, std::optional<Place> end, const Hit& keep);
  Stop atOldest();

  Board& board_;
  TimelineHooks hooks_;
  std::uint64_t memory_;
  std::map<Place, Entry> snapshots_;
  const Snapshot* since_ = nullptr;  // the last snapshot taken or restored: pages are shared with it
  std::unordered_map<const StatePage*, std::uint32_t> pageUsers_;
  std::uint64_t pageBytes_ = 0, otherBytes_ = 0;
  std::vector<Input> inputs_;
  std::size_t fed_ = 0;  // of inputs_, those the board has had on this course
  Place furthest_;
  std::uint64_t nextSnapshot_ = 0;       // the count at which the run looks whether a snapshot is due
  std::uint64_t executedAtSnapshot_ = 0;  // instructions run (not skipped) at the last one
  bool changed_ = false;
  bool recording_ = false;
  bool paced_ = false;  // the chunk running now is paced
};

}  // namespace s3c2440::gdb
