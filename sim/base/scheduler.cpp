/*
 * Keeps pending events in a binary heap ordered by due time, then by scheduling order, and
 * advances virtual time by firing them from the front. place() and remove() repair the heap
 * through siftUp() and siftDown(), which keep each event's slot_ in step. The StateIo half saves
 * and restores memory pages and events; a restored event keeps its saved order and requests no
 * service.
 */
#include "base/scheduler.h"

#include <algorithm>
#include <stdexcept>

namespace s3c2440 {

void Scheduler::schedule(Event& event, Time when) {
  if (when < now_) when = now_;  // an overdue request fires at once, never in the past
  // Read before due_ changes, since the event being moved may itself be the front: moved from 50
  // to 80, it requests no service.
  const Time earliest = nextDue();
  event.due_ = when;
  event.order_ = nextOrder_++;
  place(event);
  if (when < earliest) requestService();  // whoever runs the core must see it coming
}

void Scheduler::cancel(Event& event) {
  if (!event.pending()) return;
  remove(event);
  event.due_ = kNever;
}

void Scheduler::advanceTo(Time t) {
  while (!heap_.empty() && heap_.front()->due_ <= t) {
    Event* e = heap_.front();
    // Off the heap and marked not pending before the action runs, so the action can schedule the
    // same event again.
    remove(*e);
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
  event.due_ = due;
  place(event);
}

// `event` has its new due time and order: into the heap, or to its new place there.
void Scheduler::place(Event& event) {
  // due_ is already set here and cannot tell; slot_ may be stale or still 0, hence the pointer
  // check.
  const bool pending = event.slot_ < heap_.size() && heap_[event.slot_] == &event;
  if (!pending) {
    heap_.push_back(&event);
    event.slot_ = heap_.size() - 1;
  }
  siftUp(event.slot_);
  siftDown(event.slot_);
}

void Scheduler::remove(Event& event) {
  const std::size_t slot = event.slot_;
  Event* last = heap_.back();
  heap_.pop_back();
  if (slot == heap_.size()) return;
  put(last, slot);
  // The former last entry may come from another subtree and be earlier than its new parent, so
  // both directions are tried.
  siftUp(slot);
  siftDown(last->slot_);
}

void Scheduler::siftUp(std::size_t slot) {
  Event* e = heap_[slot];
  while (slot > 0) {
    const std::size_t parent = (slot - 1) / 2;
    if (!earlier(e, heap_[parent])) break;
    put(heap_[parent], slot);
    slot = parent;
  }
  put(e, slot);
}

void Scheduler::siftDown(std::size_t slot) {
  Event* e = heap_[slot];
  for (;;) {
    std::size_t child = 2 * slot + 1;
    if (child >= heap_.size()) break;
    if (child + 1 < heap_.size() && earlier(heap_[child + 1], heap_[child])) ++child;
    if (!earlier(heap_[child], e)) break;
    put(heap_[child], slot);
    slot = child;
  }
  put(e, slot);
}

void Scheduler::state(StateIo& io) {
  io(now_);
  io(nextOrder_);
}

// Works in whole pages, so length must be a multiple of kStatePageBytes: 5000 would touch 8192
// bytes.
void StateIo::memory(std::uint8_t* data, std::size_t length) {
  for (std::size_t at = 0; at < length; at += kStatePageBytes) {
    std::uint8_t* page = data + at;
    if (restoring_) {
      if (!inputPages_ || page_ >= inputPages_->size() || !(*inputPages_)[page_])
        throw StateError("state ends early: memory page " + std::to_string(page_) + " wanted of " +
                         std::to_string(inputPages_ ? inputPages_->size() : 0));
      const StatePage& saved = *(*inputPages_)[page_++];
      // Unchanged pages are left alone: an untouched page of an anonymous
      // mapping stays unbacked.
      if (std::memcmp(page, saved.data(), kStatePageBytes) != 0) std::memcpy(page, saved.data(), kStatePageBytes);
      continue;
    }
    const std::size_t index = outputPages_.size();
    // Pages pair up by position, counted over all memory saved so far.
    if (since_ && index < since_->size() && std::memcmp((*since_)[index]->data(), page, kStatePageBytes) == 0) {
      outputPages_.push_back((*since_)[index]);
      continue;
    }
    auto copy = std::make_shared<StatePage>();
    std::memcpy(copy->data(), page, kStatePageBytes);
    outputPages_.push_back(std::move(copy));
    ++pagesCopied_;
  }
}

void StateIo::operator()(Event& event) {
  Time due = event.due_;
  std::uint64_t order = event.order_;
  (*this)(due);
  (*this)(order);
  if (restoring_) scheduler_.restore(event, due, order);
}

}  // namespace s3c2440
