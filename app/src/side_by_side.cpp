/*
 * Runs job for each index below count on at most at_most threads, the caller included, each taking
 * the next index from one shared atomic counter; once all have joined, the exception of the lowest
 * failing index is rethrown.
 */
#include "castwell/app/side_by_side.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <thread>
#include <vector>

namespace castwell::app {

void run_side_by_side(std::size_t count, std::size_t at_most, const std::function<void(std::size_t)>& job) {
  std::vector<std::exception_ptr> thrown(count);
  std::atomic<std::size_t> next{0};
  auto run_some = [&]() noexcept {
    for (std::size_t k; (k = next.fetch_add(1)) < count;) {
      try {
        job(k);
      } catch (...) {
        thrown[k] = std::current_exception();
      }
    }
  };
  // Example: count 10 and at_most 4 give 3 helpers; at_most 0 counts as 1, so the caller works
  // alone.
  const std::size_t helpers = count == 0 ? 0 : std::min(count, std::max<std::size_t>(at_most, 1)) - 1;
  std::vector<std::thread> started;
  started.reserve(helpers);
  for (std::size_t i = 0; i < helpers; ++i) {
    try {
      started.emplace_back(run_some);
    } catch (...) {
      break;  // fewer threads: the calling thread runs the rest
    }
  }
  run_some();
  for (std::thread& helper : started) helper.join();
  for (const std::exception_ptr& error : thrown) {
    if (error) std::rethrow_exception(error);
  }
}

}  // namespace castwell::app
