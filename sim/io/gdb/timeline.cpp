#include "io/gdb/timeline.h"

#include <fmt/format.h>

#include <algorithm>

namespace s3c2440::gdb {
namespace {

// The first instruction boundary at which `retired` instructions have retired.
Place firstAt(std::uint64_t retired) { return Place{retired, 0}; }

bool endsRun(StopReason r) {
  return r != StopReason::InstructionLimit && r != StopReason::TimeLimit && r != StopReason::Breakpoint &&
         r != StopReason::Watchpoint;
}

}  // namespace

Timeline::Timeline(Board& board, TimelineHooks hooks, std::uint64_t memory)
    : board_(board), hooks_(std::move(hooks)), memory_(memory) {}

Timeline::~Timeline() {
  if (recording_ && hooks_.recordInput) hooks_.recordInput({}, {});
}

std::uint64_t Timeline::executed() const { return board_.instructionsRetired() - board_.instructionsRepeated(); }

Place Timeline::here() { return Place{board_.instructionsRetired(), board_.now()}; }

// Before each command gdb gives: a history that starts here, a fork where
// the debugger changed the board, a snapshot where the last is far behind.
void Timeline::settle() {
  if (!enabled()) return;
  if (!recording_ && hooks_.recordInput) {
    hooks_.recordInput([this](const HostInput& input) { taken(input); }, [this] { return replayHere(); });
    recording_ = true;
  }
  const Place now = here();
  if (changed_) {
    changed_ = false;
    for (auto it = snapshots_.lower_bound(now); it != snapshots_.end();) drop(it++);
    inputs_.erase(std::remove_if(inputs_.begin() + static_cast<std::ptrdiff_t>(fed_), inputs_.end(),
                                 [&](const Input& i) { return i.at > now; }),
                  inputs_.end());
    board_.replay().fork();
    furthest_ = now;
    take();
    return;
  }
  furthest_ = std::max(furthest_, now);
  auto newest = snapshots_.upper_bound(now);
  if (newest == snapshots_.begin() || now.retired - std::prev(newest)->first.retired > kNear) take();
  if (nextSnapshot_ <= now.retired) nextSnapshot_ = (now.retired / kInterval + 1) * kInterval;
}

void Timeline::take() {
  const Place now = here();
  if (snapshots_.count(now)) return;
  RunSnapshot run = hooks_.save(since_);
  const std::size_t other =
      run.board.bytes.size() + run.owners.size() + run.board.pages.size() * sizeof(run.board.pages[0]);
  for (const auto& page : run.board.pages)
    if (pageUsers_[page.get()]++ == 0) pageBytes_ += kStatePageBytes;
  otherBytes_ += other;
  const auto taken = snapshots_.emplace(now, Entry{std::move(run), board_.replay().position(), fed_, other}).first;
  since_ = &taken->second.run.board;
  // The oldest go first; the one just taken stays, whatever it holds.
  while (memoryUsed() > memory_ && snapshots_.size() > 1)
    drop(snapshots_.begin() == taken ? std::next(taken) : snapshots_.begin());
}

void Timeline::drop(std::map<Place, Entry>::iterator it) {
  for (const auto& page : it->second.run.board.pages) {
    const auto user = pageUsers_.find(page.get());
    if (--user->second == 0) {
      pageUsers_.erase(user);
      pageBytes_ -= kStatePageBytes;
    }
  }
  otherBytes_ -= it->second.otherBytes;
  if (since_ == &it->second.run.board) since_ = nullptr;
  snapshots_.erase(it);
}

void Timeline::restore(std::map<Place, Entry>::iterator it) {
  hooks_.restore(it->second.run);
  board_.replay().rewind(it->second.outputs);
  fed_ = it->second.inputs;
  since_ = &it->second.run.board;
}

bool Timeline::feedDue() {
  const Place now = here();
  const std::size_t before = fed_;
  for (; fed_ < inputs_.size() && inputs_[fed_].at <= now; ++fed_)
    if (hooks_.feedInput) hooks_.feedInput(inputs_[fed_].input);
  return fed_ != before;
}

// Taken live by the run loop, at the place the board stands (the run only
// takes it when it is beyond everything recorded).
void Timeline::taken(const HostInput& input) {
  inputs_.push_back({here(), input, paced_});
  fed_ = inputs_.size();
}

// Where the run loop looks for host input on a stretch run again: what was
// taken at this place is fed here, inside the run as it was the first time
// (a stop there would change how a polling loop's wait goes on).
bool Timeline::replayHere() {
  const bool fed = feedDue();
  if (fed_ < inputs_.size()) board_.executor().hostInputArrived();  // look again at the next place
  return fed;
}

// Chunk by chunk: behind the furthest place each chunk ends at the next
// recorded input or at that place; beyond it, at the next snapshot.
Stop Timeline::walk(const RunLimits& limits, std::optional<Place> end, const Hit& keep) {
  const std::uint64_t start = board_.instructionsRetired();
  const std::uint64_t stopAt = limits.instructions == ~std::uint64_t{0} ? limits.instructions : start + limits.instructions;
  Stop last{StopReason::InstructionLimit, {}, board_.cpu().pc(), start, board_.now(), {}};
  for (;;) {
    const Place now = here();
    if (end && now >= *end) return last;
    feedDue();
    const bool live = now >= furthest_ && fed_ == inputs_.size();
    RunLimits chunk = limits;
    Place target = firstAt(stopAt);
    if (end) target = std::min(target, *end);
    if (live) {
      if (now.retired >= nextSnapshot_) {
        // Only instructions run one by one cost a replay: a count that
        // grew by skipping a spin needs no snapshot.
        if (executed() - executedAtSnapshot_ >= kInterval) {
          take();
          executedAtSnapshot_ = executed();
        }
        nextSnapshot_ = (now.retired / kInterval + 1) * kInterval;
      }
      target = std::min(target, firstAt(nextSnapshot_));
    } else {
      chunk.paced = false;  // nothing of it is new to the host
      target = std::min(target, furthest_);
      if (fed_ < inputs_.size()) {
        const Input& next = inputs_[fed_];
        target = std::min(target, next.paced ? next.at : firstAt(next.at.retired));
        board_.executor().hostInputArrived();  // the run loop looks for it at every place
      }
    }
    if (target.time > now.time) chunk.until = std::min(chunk.until, target.time);
    chunk.instructions = target.retired == ~std::uint64_t{0} ? target.retired
                         : target.retired > now.retired    ? target.retired - now.retired
                                                           : 1;  // an idle core's wait to the instant
    if (hooks_.liveInput) hooks_.liveInput(live);
    paced_ = chunk.paced;
    last = board_.run(chunk);
    if (live) furthest_ = std::max(furthest_, here());
    if (last.reason == StopReason::Breakpoint || last.reason == StopReason::Watchpoint) {
      if (!keep || keep(last)) return last;
      continue;
    }
    if (endsRun(last.reason)) return last;
    if (board_.instructionsRetired() >= stopAt || board_.now() >= limits.until) return last;
  }
}

Stop Timeline::run(const RunLimits& limits) {
  if (!enabled()) return board_.run(limits);
  settle();
  return walk(limits, std::nullopt, nullptr);
}

Stop Timeline::atOldest() {
  if (here() != snapshots_.begin()->first) restore(snapshots_.begin());
  return Stop{StopReason::InstructionLimit, {}, board_.cpu().pc(), board_.instructionsRetired(), board_.now(), {}};
}

std::optional<Stop> Timeline::stepBack(const RunLimits& limits) {
  settle();
  const Place now = here();
  if (now.retired == 0) {
    atOldest();
    return std::nullopt;
  }
  const std::uint64_t target = now.retired - 1;
  auto from = snapshots_.upper_bound(Place{target, kNever});
  if (from == snapshots_.begin()) {
    atOldest();
    return std::nullopt;
  }
  --from;
  // One taken at the target's count may stand later in an idle wait than
  // the instruction boundary a step lands on: an older one leads there.
  if (from->first.retired == target && from != snapshots_.begin()) --from;
  restore(from);
  const Hit passOver = [](const Stop&) { return false; };
  // A long way: a snapshot near the target makes the steps back that follow short.
  if (target - from->first.retired > kNear) {
    const Stop s = walk(limits, firstAt(target - kNear / 2), passOver);
    if (endsRun(s.reason)) return s;
    take();
  }
  return walk(limits, firstAt(target), passOver);
}

std::optional<Stop> Timeline::continueBack(const RunLimits& limits) {
  settle();
  Place end = here();
  bool first = true;
  // Interval by interval, from the newest snapshot before here back: each
  // run again with the breakpoints and watchpoints noting their hits. A hit
  // at an interval's end belongs to it (the next one leaves it first), but
  // not one where the search began: that is where the board stands.
  for (auto it = snapshots_.lower_bound(end); it != snapshots_.begin();) {
    --it;
    restore(it);
    std::size_t hits = 0, last = 0;
    const Stop s = walk(limits, end, [&](const Stop&) {
      const Place at = here();
      ++hits;
      if (at < end || (!first && at == end)) last = hits;
      return false;
    });
    if (endsRun(s.reason)) return s;
    if (last) {
      restore(it);
      std::size_t seen = 0;
      return walk(limits, end, [&](const Stop&) { return ++seen == last; });
    }
    end = it->first;
    first = false;
  }
  atOldest();
  return std::nullopt;
}

void Timeline::forget() {
  while (!snapshots_.empty()) drop(snapshots_.begin());
  inputs_.clear();
  fed_ = 0;
  furthest_ = here();
  nextSnapshot_ = 0;
  executedAtSnapshot_ = executed();
  changed_ = false;
  board_.replay().fork();
}

void Timeline::end(const RunLimits& limits) {
  if (!snapshots_.empty()) {
    RunLimits toFurthest = limits;
    toFurthest.paced = false;
    walk(toFurthest, furthest_, [](const Stop&) { return false; });
  }
  forget();
  if (recording_ && hooks_.recordInput) hooks_.recordInput({}, {});
  recording_ = false;
}

std::string Timeline::report() {
  if (!enabled()) return "reverse execution is off (--reverse-memory 0)\n";
  if (snapshots_.empty()) return "reverse execution: no history yet (it starts at the first command)\n";
  const Place oldest = snapshots_.begin()->first, newest = snapshots_.rbegin()->first;
  return fmt::format(
      "reverse execution: {} snapshots from {:.6f} s ({} instructions) to {:.6f} s ({}), one every {} instructions run\n"
      "memory: {:.1f} MiB of {:.1f} MiB (--reverse-memory); furthest reached {:.6f} s ({} instructions)\n",
      snapshots_.size(), toSeconds(oldest.time), oldest.retired, toSeconds(newest.time), newest.retired, kInterval,
      static_cast<double>(memoryUsed()) / (1 << 20), static_cast<double>(memory_) / (1 << 20),
      toSeconds(furthest_.time), furthest_.retired);
}

}  // namespace s3c2440::gdb
