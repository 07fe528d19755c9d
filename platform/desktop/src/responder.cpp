// Answers a page call exactly once, from any thread.
#include <atomic>
#include <mutex>

#include "castwell/desktop/shell.hpp"

namespace castwell::desktop {

struct Responder::State {
  std::string command;
  Sink sink;
  std::atomic<bool> answered{false};
};

Responder::Responder(std::string command, Sink sink)
    : state_(std::make_shared<State>()) {
  state_->command = std::move(command);
  state_->sink = std::move(sink);
}

Responder::Responder(Responder&& other) noexcept = default;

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

bool Responder::answered() const noexcept { return !state_ || state_->answered.load(); }

bool Responder::answer(Reply reply) {
  if (!state_) return false;
  if (state_->answered.exchange(true)) return false;
  if (state_->sink) state_->sink(std::move(reply));
  return true;
}

bool Responder::resolve_json(std::string json_text) {
  if (!nlohmann::json::accept(json_text)) {
    return reject_text(json_error_text("the answer of " + (state_ ? state_->command : std::string()) +
                                       " is not JSON text"));
  }
  return answer(Reply{true, std::move(json_text)});
}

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
