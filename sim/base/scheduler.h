// Timed events on virtual time. Peripherals own their Event objects and
// (re)schedule them; the run loop asks for the earliest one and fires what is
// due. Events due at the same instant fire in the order they were scheduled,
// so two runs of the same image give the same order.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>
#include <string>

#include "base/state_io.h"
#include "base/virtual_time.h"

namespace s3c2440 {

class Scheduler;

class Event {
 public:
  Event(std::string name, std::function<void(Time)> action)
      : name_(std::move(name)), action_(std::move(action)) {}
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  const std::string& name() const { return name_; }
  bool pending() const { return due_ != kNever; }
  Time due() const { return due_; }

 private:
  friend class Scheduler;
  friend class StateIo;
  std::string name_;
  std::function<void(Time)> action_;
  Time due_ = kNever;
  std::uint64_t order_ = 0;
  std::size_t slot_ = 0;  // its place in the scheduler's heap, while pending
};

class Scheduler {
 public:
  // Current virtual time. While an event fires this is its due time.
  Time now() const { return now_; }

  // Schedules (or moves) `event` to fire at `when`; `when` may not lie in the past.
  void schedule(Event& event, Time when);
  void cancel(Event& event);

  Time nextDue() const { return heap_.empty() ? kNever : heap_.front()->due_; }

  // Moves time forward to `t`, firing every event due at or before it, each at
  // its own due time. Events scheduled by an action for instants not after `t`
  // fire in the same call.
  void advanceTo(Time t);

  // A device's state changed in a way the core must see before it runs on
  // (an interrupt line, a clock, a power state, a reset): whoever runs the
  // core looks at the board again at the next instruction boundary it can.
  void requestService() {
    if (serviceListener_) serviceListener_();
  }
  void setServiceListener(std::function<void()> listener) { serviceListener_ = std::move(listener); }

  // Sets the clock without firing anything; for the run loop, which accounts
  // for the time the core spent between events.
  void setNow(Time t) { now_ = t; }

  // The clock and the order counter; each event is saved by its owner.
  void state(StateIo& io);

 private:
  friend class StateIo;
  // Puts `event` back at `due` (kNever: not pending) with its saved order.
  void restore(Event& event, Time due, std::uint64_t order);

  static bool earlier(const Event* a, const Event* b) {
    return a->due_ != b->due_ ? a->due_ < b->due_ : a->order_ < b->order_;
  }
  void place(Event& event);  // in the heap, pending or not yet
  void remove(Event& event);
  void siftUp(std::size_t slot);
  void siftDown(std::size_t slot);
  void put(Event* event, std::size_t slot) {
    heap_[slot] = event;
    event->slot_ = slot;
  }
  // A binary heap by (due, order) of the pending events, each of which
  // knows its place: no allocation once it has grown, and every change is
  // logarithmic (an input script puts all of its steps here at once).
  std::vector<Event*> heap_;
  Time now_ = 0;
  std::uint64_t nextOrder_ = 0;
  std::function<void()> serviceListener_;
};

}  // namespace s3c2440
