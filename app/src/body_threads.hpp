#pragma once
// Where a command's body runs once its arguments are read, and how its answer reaches the page from there: at once
// on the thread that delivered the call (the main loop), on a detached worker of its own (the commands that wait on
// the network), or on the state store's one worker, one after another in call order, each answered in its call's
// place among the events (the commands that wait on the store).

#include <cstdint>
#include <functional>
#include <string_view>

#include "castwell/desktop/shell.hpp"

namespace castwell::app {

enum class BodyRuns : uint8_t {
  OnMainLoop,
  OnWorker,
  OnStoreLine,
};

// A command's body with its arguments read: it answers the responder it is given.
using CommandBody = std::function<void(desktop::Responder&)>;

// Runs `body` where `where` says and answers the call from there. Nothing the body throws leaves: the call is
// rejected with a text naming the command instead (an answer given before the throw stands).
void run_body(BodyRuns where, desktop::Call& call, CommandBody body);

// Runs `body` on a detached thread of its own with `responder`, as run_body does with OnWorker.
void answer_on_worker(std::string_view command, desktop::Responder responder, CommandBody body);

// The rejection of a call whose body threw (`what` null when the exception said nothing). Never throws itself.
void reject_after_exception(std::string_view command, desktop::Responder& responder, const char* what) noexcept;

}  // namespace castwell::app
