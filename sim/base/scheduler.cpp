#include "base/scheduler.h"

#include <algorithm>
#include <stdexcept>

namespace s3c2440 {

Event::~Event() {
  if (pending()) scheduler_->cancel(*this);
}

void Scheduler::schedule(Event& event, Time when) {
  if (when < now_) when = now_;  // an overdue request fires at once, never in the past
  const Time earliest = nextDue();
  cancel(event);
  event.scheduler_ = this;
  event.due_ = when;
  event.order_ = nextOrder_++;
  queue_.insert(&event);
  if (when < earliest) requestService();  // whoever runs the core must see it coming
}

void Scheduler::cancel(Event& event) {
  if (!event.pending()) return;
  queue_.erase(&event);
  event.due_ = kNever;
}

void Scheduler::advanceTo(Time t) {
  while (!queue_.empty() && (*queue_.begin())->due_ <= t) {
    Event* e = *queue_.begin();
    queue_.erase(queue_.begin());
    now_ = e->due_;
    e->due_ = kNever;
    e->action_(now_);
  }
  if (t > now_) now_ = t;
}

void Scheduler::restore(Event& event, Time due, std::uint64_t order) {
  cancel(event);
  event.order_ = order;
  if (due == kNever) return;
  event.scheduler_ = this;
  event.due_ = due;
  queue_.insert(&event);
}

void Scheduler::state(StateIo& io) {
  io(now_);
  io(nextOrder_);
}

void StateIo::operator()(Event& event) {
  Time due = event.due_;
  std::uint64_t order = event.pending() ? event.order_ : 0;  // an event not pending has no place in the order
  (*this)(due);
  (*this)(order);
  if (restoring_) scheduler_.restore(event, due, order);
}

}  // namespace s3c2440
