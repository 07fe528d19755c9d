#pragma once
// A clock for the HTTPS client's time limits that moves only when the test moves it. While it is set nothing else
// uses up a limit, neither a slow handshake on a loaded machine nor a thread that is not scheduled: a limit runs
// out when the test has seen the exchange reach the point it is about (the server's stall, once the client has
// taken what came before it) and moves the clock past it. Only test programs that link the engine include this
// header.
//
//   HttpTestClock clock;
//   settings.clock = clock.clock();  // clients built with these settings follow it; it outlives them
//   response.at_stall = clock.advance_once_taken(handed, 300ms);
//   the chunk handler calls handed.add(piece.size())

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

#include "castwell/core/http.hpp"
#include "castwell/testing/scoped_env.hpp"

namespace castwell::test_support {

class HttpTestClock {
 public:
  HttpTestClock() = default;
  HttpTestClock(const HttpTestClock&) = delete;
  HttpTestClock& operator=(const HttpTestClock&) = delete;

  std::chrono::steady_clock::time_point now() const {
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(elapsed_.load()));
  }
  void advance(std::chrono::steady_clock::duration by) { elapsed_ += by.count(); }
  // The clock for a client's settings (core::HttpSettings::clock).
  core::HttpClock clock() const {
    return [this] { return now(); };
  }

  // A server hook (HttpsResponse::at_stall) that moves the clock on by `by` at each stall or pause, once `taken`
  // has counted the bytes sent before it: a client that took them late would otherwise count its stall from then.
  std::function<void(std::uint64_t)> advance_once_taken(Tally& taken, std::chrono::steady_clock::duration by) {
    return [this, &taken, by](std::uint64_t sent) {
      taken.wait_for(sent);
      advance(by);
    };
  }

 private:
  std::atomic<std::chrono::steady_clock::duration::rep> elapsed_{0};
};

}  // namespace castwell::test_support
