#pragma once
// The command dispatcher: the one handler the shell calls for every page call of a program command.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "castwell/app/catalog_commands.hpp"
#include "castwell/desktop/shell.hpp"

namespace castwell::app {

// Answers the call and returns true when its name is one of the program's commands; false, unanswered, otherwise.
//
// The names of command_names() match exactly (case-sensitive, whole name). A command's arguments are read in a fixed
// order and the first that cannot be read rejects the call with the shell's invalid-arguments text, before the body
// runs.
// Where the body runs is the command's row in the dispatcher's table: at once on the calling thread, or, for
// bootstrap and load_catalog, which wait on the network, on a worker of their own, and for workspace_state,
// start_install and uninstall_item, which wait on the state store, on the store's one worker, one after another in
// call order; the arguments are read on the calling thread first. A store command is answered in its place among the
// events (AppHandle::in_event_order): events emitted after the call reach the page after its answer, as when the
// body ran on the calling thread. A body's failure rejects the call with its text, made here (CommandError::text: an
// engine error's display text, or the command layer's own text), as exactly that string; its value completes the
// call with the value's JSON text, or rejects it with the shell's JSON-error text when the value cannot be written
// (what the body did stays done). An exception from a body rejects the call with a text.
bool dispatch_command(desktop::Call& call);

// The names dispatch_command answers, in the order of its table.
std::span<const std::string_view> command_names() noexcept;

// bootstrap as the dispatcher runs it: on a detached worker thread that answers `responder`.
void answer_bootstrap(BootstrapEnvironment env, bool force_refresh, desktop::Responder responder);

// At the program's end, once the window has gone: waits until the store commands called so far have run (an
// uninstall's removals and its commit are not cut off by the process's end) and takes no more.
void finish_store_commands();

// The rejection value for a body's message text: the text as a JSON string, character for character.
nlohmann::json command_error_to_ipc(std::string message);

}  // namespace castwell::app
