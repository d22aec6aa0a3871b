#include "base/scheduler.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <utility>
#include <vector>

namespace s3c2440 {
namespace {

// Events fire by due time, those due at one instant in the order they were
// (last) scheduled, whatever mix of schedules, moves and cancels came
// before: checked against a plain ordered map of the same operations.
TEST(Scheduler, FiresInDueThenScheduleOrderAfterAnyMixOfChanges) {
  Scheduler scheduler;
  std::vector<std::pair<int, Time>> fired;
  std::vector<std::unique_ptr<Event>> events;
  for (int i = 0; i < 64; ++i)
    events.push_back(std::make_unique<Event>("e" + std::to_string(i), [&fired, i](Time t) { fired.emplace_back(i, t); }));
  std::map<std::pair<Time, std::uint64_t>, int> expected;  // (due, order) -> event
  std::vector<std::optional<std::pair<Time, std::uint64_t>>> key(events.size());
  std::uint64_t order = 0;
  std::mt19937 random(7);
  for (int step = 0; step < 20000; ++step) {
    const int i = static_cast<int>(random() % events.size());
    if (key[i]) expected.erase(*key[i]);
    if (random() % 4 == 0) {
      scheduler.cancel(*events[i]);
      key[i].reset();
    } else {
      const Time due = scheduler.now() + random() % 50;  // many share an instant
      scheduler.schedule(*events[i], due);
      key[i] = std::pair{due, order++};
      expected[*key[i]] = i;
    }
    ASSERT_EQ(scheduler.nextDue(), expected.empty() ? kNever : expected.begin()->first.first);
    if (step % 16 == 0) {
      const Time until = scheduler.now() + random() % 40;
      fired.clear();
      scheduler.advanceTo(until);
      std::vector<std::pair<int, Time>> want;
      while (!expected.empty() && expected.begin()->first.first <= until) {
        const auto [k, e] = *expected.begin();
        want.emplace_back(e, k.first);
        key[e].reset();
        expected.erase(expected.begin());
      }
      ASSERT_EQ(fired, want) << "step " << step;
      EXPECT_EQ(scheduler.now(), until);
    }
  }
}

// An action that schedules an event for an instant not after the one being
// reached has it fire in the same call; a request for the past fires now.
TEST(Scheduler, EventsScheduledByAnActionFireInTheSameAdvance) {
  Scheduler scheduler;
  std::vector<std::pair<char, Time>> fired;
  Event b("b", [&](Time t) { fired.emplace_back('b', t); });
  Event a("a", [&](Time t) {
    fired.emplace_back('a', t);
    scheduler.schedule(b, t - 5);  // in the past: at once
  });
  scheduler.schedule(a, 10);
  scheduler.advanceTo(20);
  EXPECT_EQ(fired, (std::vector<std::pair<char, Time>>{{'a', 10}, {'b', 10}}));
  EXPECT_FALSE(a.pending());
  EXPECT_FALSE(b.pending());
  EXPECT_EQ(scheduler.nextDue(), kNever);
}

}  // namespace
}  // namespace s3c2440
