// The event queue: events from other threads while the main thread is busy all arrive, in order.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <numeric>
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

TEST(EventQueue, ABacklogIsTakenInOrderInBatchesOfBoundedSizeAndAsksForOneWakeUp) {
  std::atomic<int> wakes{0};
  EventQueue queue([&] { ++wakes; });
  // An event's size is its name's and its payload's: 100 bytes each here, except event 25, larger than a batch.
  auto payload = [](int i, std::size_t size) {
    std::string text = std::to_string(i);
    return text + std::string(size - text.size(), ' ');
  };
  for (int i = 0; i < 31; ++i) queue.push({"e", payload(i, i == 25 ? 1500 : 99)});
  EXPECT_EQ(wakes.load(), 1);

  std::vector<std::size_t> sizes;
  std::vector<int> order;
  while (true) {
    auto batch = queue.take_batch(1000);
    if (batch.empty()) break;
    sizes.push_back(batch.size());
    for (const auto& e : batch) order.push_back(std::stoi(e.payload_json));
    // While part of the backlog is still queued, the taker comes back for it: new events wake nobody.
    EXPECT_EQ(wakes.load(), 1);
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{10, 10, 5, 1, 5}));
  std::vector<int> expected(31);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(order, expected);

  // A push onto a partly taken queue asks for no wake-up; once a take empties the queue, the next push does.
  queue.push({"e", "1"});
  queue.push({"e", "2"});
  EXPECT_EQ(wakes.load(), 2);
  EXPECT_EQ(queue.take_batch(1).size(), 1u);
  queue.push({"e", "3"});
  EXPECT_EQ(wakes.load(), 2);
  EXPECT_EQ(queue.take_all().size(), 2u);
  queue.push({"e", "4"});
  EXPECT_EQ(wakes.load(), 3);
}

}  // namespace
}  // namespace castwell::desktop
