// Jobs run side by side: each exactly once, as many at once as allowed and no more, and the exception of the
// lowest index reaching the caller after every job has ended.
#include "castwell/app/side_by_side.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace castwell::app {
namespace {

TEST(SideBySide, EveryJobRunsOnceWithAtMostTheAllowedNumberAtATime) {
  struct Case {
    std::size_t count;
    std::size_t at_most;
  };
  for (const Case c : {Case{0, 4}, Case{1, 4}, Case{3, 4}, Case{4, 4}, Case{10, 4}, Case{5, 1}, Case{3, 0}}) {
    SCOPED_TRACE(std::to_string(c.count) + " jobs, " + std::to_string(c.at_most) + " at once");
    const std::size_t together = std::min(c.count, std::max<std::size_t>(c.at_most, 1));
    std::vector<int> runs(c.count, 0);
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t running = 0, most = 0, first_arrived = 0;
    run_side_by_side(c.count, c.at_most, [&](std::size_t k) {
      std::unique_lock lock(mutex);
      ++runs[k];
      most = std::max(most, ++running);
      // The first jobs wait until as many as may run together have begun: that many can only begin when they run
      // at once. The limit only ends a failing test.
      if (k < together) {
        ++first_arrived;
        changed.notify_all();
        changed.wait_for(lock, std::chrono::minutes(2), [&] { return first_arrived == together; });
      }
      --running;
    });
    EXPECT_EQ(runs, std::vector<int>(c.count, 1));
    EXPECT_EQ(most, together);
  }
}

// Job 2 throws only after job 5 has thrown, so the first exception in time is not the one of the lowest index.
TEST(SideBySide, TheLowestThrowingJobsExceptionReachesTheCallerAfterEveryJobRan) {
  std::atomic<int> ran{0};
  std::mutex mutex;
  std::condition_variable changed;
  bool five_threw = false;
  try {
    run_side_by_side(8, 3, [&](std::size_t k) {
      ++ran;
      if (k == 5) {
        {
          std::lock_guard lock(mutex);
          five_threw = true;
        }
        changed.notify_all();
        throw std::runtime_error("job 5");
      }
      if (k == 2) {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, std::chrono::minutes(2), [&] { return five_threw; });
        throw std::runtime_error("job 2");
      }
    });
    ADD_FAILURE() << "nothing was rethrown";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "job 2");
  }
  EXPECT_EQ(ran.load(), 8);
}

}  // namespace
}  // namespace castwell::app
