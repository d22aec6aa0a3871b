/*
 * Packs a run into bytes and unpacks it again, as a board snapshot plus the state of the objects
 * around it. ownersState() serves both directions: a StateIo built without data collects values,
 * one built over saved bytes fills them in. Its order of io() calls is therefore the format, and
 * reordering them breaks saved runs.
 */
#include "io/run_state.h"

#include <fmt/format.h>

namespace s3c2440 {
namespace {

void ownersState(StateIo& io, const RunOwners& owners) {
  for (int n = 0; n < Uart::kChannels; ++n) {
    bool fed = owners.feeds[n] != nullptr;
    // Loading overwrites fed, so here keeps this run's own answer: a saved true against a local
    // null throws before the null feed is dereferenced.
    const bool here = fed;
    io(fed);
    if (fed != here)
      throw StateError(fmt::format("the saved run {} input on uart{}, this one {}", fed ? "had" : "had no", n,
                                   here ? "has" : "has none"));
    if (fed) io(*owners.feeds[n]);
  }
  io(owners.script);
  bool booted = owners.powerOff != nullptr;
  const bool here = booted;
  io(booted);
  if (booted != here) throw StateError(booted ? "the saved run booted Linux (--kernel)" : "the saved run booted no Linux");
  if (booted) io(*owners.powerOff);
  io(owners.buzzer);
  io(owners.recorders);
}

}  // namespace

// The two parts are stored as separate byte vectors, so the constructor can split them before the
// owners exist.
std::vector<std::uint8_t> RunState::save(Board& board, const RunOwners& owners) {
  Snapshot snapshot = board.save();
  StateIo parts(board.scheduler());
  ownersState(parts, owners);
  std::vector<std::uint8_t> rest = parts.bytes();
  std::vector<std::uint8_t> flat = snapshot.flatten();
  StateIo whole(board.scheduler());
  whole(flat);
  whole(rest);
  return whole.bytes();
}

RunSnapshot RunState::take(Board& board, const RunOwners& owners, const Snapshot* since) {
  RunSnapshot snapshot{board.save(since), {}};
  StateIo parts(board.scheduler());
  ownersState(parts, owners);
  snapshot.owners = parts.bytes();
  return snapshot;
}

void RunState::restore(Board& board, const RunOwners& owners, const RunSnapshot& snapshot) {
  board.restore(snapshot.board);
  StateIo parts(board.scheduler(), snapshot.owners);
  ownersState(parts, owners);
  parts.finish();
}

RunState::RunState(Board& board, std::span<const std::uint8_t> saved) {
  StateIo whole(board.scheduler(), saved);
  std::vector<std::uint8_t> flat;
  whole(flat);
  whole(owners_);
  whole.finish();
  board_ = Snapshot::unflatten(flat);
}

void RunState::restoreOwners(Board& board, const RunOwners& owners) const {
  StateIo parts(board.scheduler(), owners_);
  ownersState(parts, owners);
  parts.finish();
}

}  // namespace s3c2440
