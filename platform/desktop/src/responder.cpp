// Answers a page call exactly once, from any thread.
#include <atomic>
#include <mutex>

#include "castwell/desktop/shell.hpp"

namespace castwell::desktop {

// answered is atomic so that, of answers given on several threads, exactly one reaches the sink.
struct Responder::State {
  std::string command;
  SinkThen sink;
  std::atomic<bool> answered{false};
};

// A plain Sink is wrapped so that sent runs right after the sink returns. With no sink at all,
// answer_then calls sent directly.
Responder::Responder(std::string command, Sink sink) : state_(std::make_shared<State>()) {
  state_->command = std::move(command);
  if (sink) {
    state_->sink = [sink = std::move(sink)](Reply reply, std::function<void()> sent) {
      sink(std::move(reply));
      sent();
    };
  }
}

// The sink receives the sent callback and may call it later. deliver_next_answer relies on this to
// know when the page actually has the reply.
Responder Responder::handing_over_later(std::string command, SinkThen sink) {
  Responder responder;
  responder.state_ = std::make_shared<State>();
  responder.state_->command = std::move(command);
  responder.state_->sink = std::move(sink);
  return responder;
}

Responder::Responder(Responder&& other) noexcept = default;

// The held call is rejected before the state is replaced; otherwise nothing would ever settle it.
Responder& Responder::operator=(Responder&& other) noexcept {
  if (this != &other) {
    // The call this responder held must still settle.
    if (state_ && !state_->answered.load()) reject_text("the command " + state_->command + " was not answered");
    state_ = std::move(other.state_);
  }
  return *this;
}

Responder::~Responder() {
  if (state_ && !state_->answered.load()) {
    try {
      reject_text("the command " + state_->command + " was not answered");
    } catch (...) {
      // The page's promise stays pending; nothing more can be done from a destructor.
    }
  }
}

const std::string& Responder::command() const {
  static const std::string kNone;
  return state_ ? state_->command : kNone;
}

// A moved-from responder has no state and counts as answered, so callers never try to reject
// through it.
bool Responder::answered() const noexcept { return !state_ || state_->answered.load(); }

bool Responder::answer(Reply reply) {
  return answer_then(std::move(reply), [] {});
}

bool Responder::answer_then(Reply reply, std::function<void()> sent) {
  if (!state_) return false;
  // exchange lets only the first answer through. Every later one returns false, and its sent
  // callback never runs.
  if (state_->answered.exchange(true)) return false;
  if (state_->sink) {
    state_->sink(std::move(reply), std::move(sent));
  } else {
    sent();
  }
  return true;
}

// Text that is not JSON becomes a rejection naming the command, and this returns the result of
// that rejection.
bool Responder::resolve_json(std::string json_text) {
  if (!nlohmann::json::accept(json_text)) {
    return reject_text(json_error_text("the answer of " + (state_ ? state_->command : std::string()) +
                                       " is not JSON text"));
  }
  return answer(Reply{true, std::move(json_text)});
}

// The text is sent as a JSON string. Bytes that are not UTF-8 become U+FFFD instead of making dump
// throw.
bool Responder::resolve_text(std::string_view text) {
  return answer(Reply{true, nlohmann::json(std::string(text)).dump(-1, ' ', false,
                                                                    nlohmann::json::error_handler_t::replace)});
}

bool Responder::resolve_null() { return answer(Reply{true, "null"}); }

bool Responder::reject(const nlohmann::json& value) {
  return answer(Reply{false, value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)});
}

bool Responder::reject_text(std::string_view text) { return reject(nlohmann::json(std::string(text))); }

}  // namespace castwell::desktop
