/*
 * Keeps pending events in a queue sorted by due instant, then by order of scheduling, and runs
 * them as board time advances, each with the clock set to its own instant.
 */
#include "core/scheduler.h"

#include <algorithm>
#include <stdexcept>

namespace s3c2440 {

void Scheduler::schedule(Event& event, Time when) {
  if (when < now_) when = now_;  // an overdue request fires at once, never in the past
  const Time earliest = nextDue();
  cancel(event);
  event.due_ = when;
  event.order_ = nextOrder_++;
  insert(event);
  if (when < earliest) requestService();  // whoever runs the core must see it coming
}

void Scheduler::cancel(Event& event) {
  if (!event.pending()) return;
  queue_.erase(std::find(queue_.begin(), queue_.end(), &event));
  event.due_ = kNever;
}

void Scheduler::insert(Event& event) {
  auto later = [](const Event* a, const Event* b) {
    return a->due_ != b->due_ ? a->due_ < b->due_ : a->order_ < b->order_;
  };
  queue_.insert(std::upper_bound(queue_.begin(), queue_.end(), &event, later), &event);
}

void Scheduler::advanceTo(Time t) {
  while (!queue_.empty() && queue_.front()->due_ <= t) {
    // Taken off the queue before its action runs, so the action may schedule the same event again;
    // one due by t still runs in this loop.
    Event* e = queue_.front();
    queue_.erase(queue_.begin());
    now_ = e->due_;
    e->due_ = kNever;
    e->action_(now_);
  }
  if (t > now_) now_ = t;
}

}  // namespace s3c2440
