// Starting a thread that nothing joins, and what its caller learns when none can be started.
#include "castwell/app/detached_thread.hpp"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <system_error>
#include <thread>

namespace castwell::app {
namespace {

TEST(DetachedThread, RunsTheBodyOnAThreadOfItsOwn) {
  std::promise<std::thread::id> ran_on;
  std::future<std::thread::id> ran = ran_on.get_future();
  int failures = 0;
  EXPECT_TRUE(start_detached_thread([&ran_on] { ran_on.set_value(std::this_thread::get_id()); },
                                    [&failures](const std::exception&) { ++failures; }));
  EXPECT_NE(ran.get(), std::this_thread::get_id());
  EXPECT_EQ(failures, 0);
}

// A body that cannot be handed to a thread: moving it fails as the system fails a thread it will not start.
struct BodyNoThreadTakes {
  int* runs;
  explicit BodyNoThreadTakes(int* counter) : runs(counter) {}
  BodyNoThreadTakes(BodyNoThreadTakes&&) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "no thread");
  }
  void operator()() const { ++*runs; }
};

TEST(DetachedThread, AThreadThatCannotStartIsTheCallersToHandleAndItsBodyNeverRuns) {
  int runs = 0;
  std::string reported;
  EXPECT_FALSE(start_detached_thread(BodyNoThreadTakes(&runs),
                                     [&reported](const std::exception& error) { reported = error.what(); }));
  EXPECT_EQ(reported, std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "no thread")
                          .what());
  EXPECT_FALSE(start_detached_thread(BodyNoThreadTakes(&runs)));  // a caller may ignore why
  EXPECT_EQ(runs, 0);
}

}  // namespace
}  // namespace castwell::app
