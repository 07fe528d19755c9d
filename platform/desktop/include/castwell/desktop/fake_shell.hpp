#pragma once
// A shell without a window, for unit tests: it routes calls exactly as the real shell does (program commands,
// shell calls with their permission check, plug-ins) and records every answer and every emitted event.
//
//   desktop::FakeShell shell(desktop::Builder().invoke_handler(dispatch_command));
//   auto reply = shell.call("health");              // Reply{ok = true, json = "\"ok\""}
//   shell.wait_for_events(3);                        // events emitted by worker threads

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "castwell/desktop/shell.hpp"
#include "castwell/desktop/shell_core.hpp"

namespace castwell::desktop {

// A context like the program's: window "main" at 1440x900, version "0.1.6", identifier "com.vorn.castwell",
// an empty front end and a permission check that allows every shell call.
Context fake_context();

class FakeShell : private detail::Transport {
 public:
  explicit FakeShell(Builder builder = Builder(), Context context = fake_context());
  ~FakeShell() override;
  FakeShell(const FakeShell&) = delete;
  FakeShell& operator=(const FakeShell&) = delete;

  AppHandle app() { return core_->handle(); }
  // Runs the builder's set-up step, as the real shell does once its window exists.
  ShellResult<void> setup() { return core_->run_setup(); }

  // Makes one page call and returns its answer, waiting up to `timeout` for an answer given on another thread.
  // Nothing when the call was not answered in time.
  std::optional<Reply> call(std::string command, nlohmann::json args = nlohmann::json::object(),
                            std::chrono::milliseconds timeout = std::chrono::seconds(5));
  std::optional<Reply> call_raw(std::string command, std::vector<std::uint8_t> bytes,
                                std::chrono::milliseconds timeout = std::chrono::seconds(5));

  // A call made with `start_call`, whose answer may still come.
  class PendingCall {
   public:
    // The answer, waiting up to `timeout` for it; nothing while none has come. While the shell holds an answer in
    // its place among the events, the waiting thread runs the main loop as the window's does, whenever it is woken.
    std::optional<Reply> wait(std::chrono::milliseconds timeout) const;

   private:
    friend class FakeShell;
    FakeShell* shell_ = nullptr;
    std::shared_ptr<std::optional<Reply>> reply_ = std::make_shared<std::optional<Reply>>();
  };
  // Makes one page call as the main loop does and returns once the command's handler has returned, without
  // waiting for an answer that another thread gives.
  PendingCall start_call(std::string command, nlohmann::json args = nlohmann::json::object());

  // Every answer as it reached the page, in order, with the number of event deliveries the page had by then.
  struct Answered {
    std::string command;
    Reply reply;
    std::size_t deliveries_before = 0;
  };
  std::vector<Answered> answers() const;

  // Every event emitted through the application, in emission order (recorded on the emitting thread).
  std::vector<QueuedEvent> events() const;
  // Waits until at least `count` events were emitted; false on time-out.
  bool wait_for_events(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

  // Delivers the queued events to the page listeners made with "shell:event|listen"; the deliveries are recorded,
  // each with the number of the delivery call that carried it (0, 1, ...; one per batch, or per single event).
  struct Delivery {
    std::int64_t callback = 0;
    std::string event;
    std::int64_t listener = 0;
    std::string payload_json;
    std::size_t call = 0;
  };
  void run_main_loop_once() { core_->drain_events(); }
  // With true, the page takes each batch only when page_takes_batch is called, as the window's page does some time
  // after the call; with false (the default) it takes each at once.
  void hold_batches(bool hold) { hold_batches_ = hold; }
  // The page has run the batch in flight; the shell sends what waits.
  void page_takes_batch() { core_->events_delivered(); }
  // The page was reloaded or replaced by a new document.
  void replace_page() { core_->page_replaced(); }
  // The page has finished loading, as the window's does once it is up.
  void page_loaded() { core_->page_loaded(); }
  std::vector<Delivery> deliveries() const;

  // The exit code asked for by AppHandle::exit, and whether a restart was asked for.
  std::optional<int> exit_code() const;
  bool restart_requested() const;

 private:
  PendingCall begin_call(std::string command, CallArgs args);
  std::optional<Reply> make_call(std::string command, CallArgs args, std::chrono::milliseconds timeout);
  void wake() override;
  void deliver_event(std::int64_t callback, std::string_view event, std::int64_t listener,
                     std::string_view payload_json) override;
  bool deliver_events(std::span<const EventDelivery> batch) override;
  void exit(int code) override;
  void restart() override;
  void observe_emit(const QueuedEvent& event) override;

  // Shared with the responders, which may outlive the shell.
  struct Signal {
    std::mutex mutex;
    std::condition_variable changed;
    bool woken = false;         // the core asked for its main loop to run
    std::size_t delivered = 0;  // event deliveries so far
    std::vector<Answered> answers;
  };
  std::shared_ptr<Signal> signal_ = std::make_shared<Signal>();

  std::shared_ptr<detail::ShellCore> core_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<QueuedEvent> events_;
  std::vector<Delivery> deliveries_;
  std::size_t calls_ = 0;
  bool hold_batches_ = false;
  std::optional<int> exit_code_;
  bool restart_ = false;
};

}  // namespace castwell::desktop
