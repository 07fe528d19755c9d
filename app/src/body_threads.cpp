// The threads that command bodies run on: the detached workers of the network commands and the state store's line.
#include "body_threads.hpp"

#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "castwell/app/detached_thread.hpp"
#include "castwell/app/dispatch.hpp"

namespace castwell::app {
namespace {

// Runs `body` with the responder. Nothing thrown by `body` leaves: it rejects the call as a body's exception does.
void run_guarded(std::string_view command, desktop::Responder& responder, const CommandBody& body) noexcept {
  try {
    body(responder);
  } catch (const std::exception& error) {
    reject_after_exception(command, responder, error.what());
  } catch (...) {
    reject_after_exception(command, responder, nullptr);
  }
}

// The state store's commands, one after another on one worker thread, in the order the page called them. Install
// workers commit to the same store, and under its rollback journal a read or a commit waits while another commit is
// under way (the page asks for the workspace when an install ends, while the others still commit): the wait is this
// thread's, and the main thread goes on drawing the window's frames. Taken in call order, each command sees what the
// ones before it did.
class StoreLine {
 public:
  // Lives until the process ends: its thread is detached and may still be taking a job then.
  static StoreLine& instance() {
    static auto* line = new StoreLine();
    return *line;
  }

  // False when no thread could be started for the line, or the line has stopped (the job is not taken then).
  bool post(std::function<void()> job) {
    std::lock_guard lock(mutex_);
    if (stopped_) return false;
    if (!started_) {
      if (!start_detached_thread([this]() noexcept { run(); })) return false;
      started_ = true;
    }
    jobs_.push_back(std::move(job));
    ready_.notify_one();
    return true;
  }

  // Takes no more jobs and waits until those taken have run.
  void stop() {
    std::unique_lock lock(mutex_);
    stopped_ = true;
    idle_.wait(lock, [this] { return jobs_.empty() && !running_; });
  }

 private:
  void run() noexcept {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
        running_ = true;
      }
      job();  // guarded: nothing leaves it
      job = nullptr;
      std::lock_guard lock(mutex_);
      running_ = false;
      idle_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> jobs_;
  bool started_ = false;
  bool running_ = false;
  bool stopped_ = false;
};

// Runs a store command's body on the store's line. Its answer reaches the page in the call's place among the
// events: the events that a start's task, an uninstall or another install's commits emit after the call come after
// it, so the page sees a start's answer before its task fails, and a workspace reading before the events of what
// changed since.
//
// The body answers into a reply of its own; what it holds (the application, the item) goes before the call is
// answered, so that nothing of the call is left to the line once the caller has its answer.
void answer_in_store_order(desktop::Call& call, CommandBody body) {
  auto held = std::make_shared<desktop::Responder>(call.app.in_event_order(std::move(call.responder)));
  auto job = [command = call.command, held, body = std::move(body)]() mutable noexcept {
    std::optional<desktop::Reply> reply;
    {
      desktop::Responder collect(command, [&reply](desktop::Reply r) { reply = std::move(r); });
      run_guarded(command, collect, body);
      body = nullptr;
    }
    // `collect` settled as it went (a responder dropped unanswered rejects), so the reply is there.
    if (reply) held->answer(std::move(*reply));
  };
  if (!StoreLine::instance().post(std::move(job))) reject_after_exception(call.command, *held, "the program is ending, or no worker could take it");
}

}  // namespace

void reject_after_exception(std::string_view command, desktop::Responder& responder, const char* what) noexcept {
  try {
    std::string text = "command " + std::string(command) + " failed";
    if (what != nullptr) text += std::string(": ") + what;
    responder.reject_text(text);
  } catch (...) {
    // The responder, when it is dropped unanswered, still settles the page's call.
  }
}

// The shell hands the worker's answer to the main thread; the window keeps answering meanwhile.
void answer_on_worker(std::string_view command, desktop::Responder responder, CommandBody body) {
  auto held = std::make_shared<desktop::Responder>(std::move(responder));
  start_detached_thread(
      [command = std::string(command), held, body = std::move(body)]() noexcept { run_guarded(command, *held, body); },
      [&](const std::exception& error) { reject_after_exception(command, *held, error.what()); });
}

void run_body(BodyRuns where, desktop::Call& call, CommandBody body) {
  switch (where) {
    case BodyRuns::OnMainLoop: run_guarded(call.command, call.responder, body); return;
    case BodyRuns::OnWorker: answer_on_worker(call.command, std::move(call.responder), std::move(body)); return;
    case BodyRuns::OnStoreLine: answer_in_store_order(call, std::move(body)); return;
  }
}

void finish_store_commands() { StoreLine::instance().stop(); }

}  // namespace castwell::app
