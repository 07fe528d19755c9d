#pragma once
// Starting a thread that nothing joins: the network commands' workers, the state store's line, an install's worker
// and the deletion of what was set aside each run on one, and the process may end while it still runs.

#include <exception>
#include <thread>
#include <utility>

namespace castwell::app {

// Starts `body` on a new thread and lets the thread go. True when it started. When no thread can be started (the
// system refuses one, std::system_error, or there is no memory for its start, std::bad_alloc) `body` never runs:
// `on_failure` is handed the exception, and the answer is false.
template <class Body, class OnFailure>
bool start_detached_thread(Body&& body, OnFailure&& on_failure) {
  try {
    std::thread(std::forward<Body>(body)).detach();
    return true;
  } catch (const std::exception& error) {
    std::forward<OnFailure>(on_failure)(error);
    return false;
  }
}

// The same for a caller that only needs to know whether the thread started.
template <class Body>
bool start_detached_thread(Body&& body) {
  return start_detached_thread(std::forward<Body>(body), [](const std::exception&) noexcept {});
}

}  // namespace castwell::app
