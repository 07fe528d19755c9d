// The event queue: events from other threads while the main thread is busy all arrive, in order.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "castwell/desktop/shell_core.hpp"

namespace castwell::desktop {
namespace {

TEST(EventQueue, EventsEmittedWhileTheMainThreadIsBusyAllArriveInOrder) {
  std::atomic<int> wakes{0};
  EventQueue queue([&] { ++wakes; });
  constexpr int kPerThread = 2000;
  std::vector<std::thread> workers;
  for (int t = 0; t < 3; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) queue.push({"e" + std::to_string(t), std::to_string(i)});
    });
  }
  // The "main thread" takes nothing until every worker is done: a long command holds it.
  for (auto& w : workers) w.join();
  EXPECT_EQ(wakes.load(), 1);  // one wake-up for the whole batch

  auto events = queue.take_all();
  ASSERT_EQ(events.size(), 3u * kPerThread);
  std::vector<int> next(3, 0);
  for (const auto& e : events) {
    int t = e.name[1] - '0';
    EXPECT_EQ(e.payload_json, std::to_string(next[t]));
    ++next[t];
  }
  EXPECT_TRUE(queue.take_all().empty());
  queue.push({"again", "1"});
  EXPECT_EQ(wakes.load(), 2);  // taking re-arms the wake-up
}

}  // namespace
}  // namespace castwell::desktop
