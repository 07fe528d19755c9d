// The command dispatcher: name matching, argument reading in each command's order, the bodies and the answers.
// Where each body runs is its row's (body_threads.hpp).
#include <array>
#include <exception>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "body_threads.hpp"
#include "castwell/app/catalog_commands.hpp"
#include "castwell/app/detection_commands.hpp"
#include "castwell/app/dispatch.hpp"
#include "castwell/app/external_links.hpp"
#include "castwell/app/start_install.hpp"
#include "castwell/app/user_error.hpp"
#include "castwell/app/workspace.hpp"
#include "castwell/core/arguments.hpp"
#include "castwell/core/hosts.hpp"
#include "castwell/core/result_bodies.hpp"

namespace castwell::app {
namespace {

using desktop::Call;

// The rules' argument readers see the call's parsed value, or nothing for raw bytes.
core::CommandArguments command_arguments(const desktop::CallArgs& args) {
  if (args.is_raw()) return core::CommandArguments::raw_bytes();
  return core::CommandArguments(std::get<nlohmann::json>(args.value));
}

void reject_argument(Call& call, std::string key, std::string complaint) {
  call.responder.reject_text(
      desktop::invalid_args_text(call.command, desktop::ArgError{std::move(key), std::move(complaint)}));
}

// Takes the value of one argument reader (the shell's or the rules'; both name the key and the complaint); on
// failure rejects the call and gives nothing.
template <class T, class E>
std::optional<T> read_arg(Call& call, Expected<T, E> read) {
  if (!read) {
    reject_argument(call, std::move(read.error().key), std::move(read.error().complaint));
    return std::nullopt;
  }
  return std::move(*read);
}

// The rejection of a body's failure (an engine error, a CommandError or a text): the page's text is made here, once
// for every command.
template <class E>
nlohmann::json rejection(E error) {
  return command_error_to_ipc(CommandError(std::move(error)).text());
}

// The respond step of a body that answers a value written by `write`.
template <class T, class E, class Writer>
void respond(desktop::Responder& responder, Expected<T, E> outcome, Writer write) {
  if (!outcome) {
    responder.reject(rejection(std::move(outcome).error()));
    return;
  }
  auto text = write(std::move(*outcome));
  if (!text) {
    responder.reject_text(desktop::json_error_text(text.error().text()));
    return;
  }
  responder.resolve_json(std::move(*text));
}

void respond_nothing(desktop::Responder& responder, Expected<void, std::string> outcome) {
  if (!outcome) {
    responder.reject(rejection(std::move(outcome).error()));
    return;
  }
  responder.resolve_null();
}

// Each command's first step, on the calling thread: its arguments, read in the command's order, and its body with
// them; nothing when an argument was refused (the call is answered then, and no body runs).
using Prepared = std::optional<CommandBody>;

Prepared prepare_health(Call&) {
  return [](desktop::Responder& r) { r.resolve_text("ok"); };
}

CommandBody bootstrap_body_of(BootstrapEnvironment env, bool force_refresh) {
  return [env = std::move(env), force_refresh](desktop::Responder& r) {
    respond(r, bootstrap(env, force_refresh), core::bootstrap_body);
  };
}

Prepared prepare_bootstrap(Call& call) {
  auto force_refresh = read_arg(call, desktop::read_bool_arg(call.args, "forceRefresh"));
  if (!force_refresh) return std::nullopt;
  return bootstrap_body_of(program_bootstrap_environment(call.app), *force_refresh);
}

// The detection command of a host (its row's detect_command).
template <core::PluginHost Host>
Prepared prepare_detect(Call& call) {
  auto roots =
      read_arg(call, core::extract_search_roots_arg(call.command, "searchRoots", command_arguments(call.args)));
  if (!roots) return std::nullopt;
  return [roots = std::move(*roots)](desktop::Responder& r) mutable {
    respond(r, detect_host(Host, std::move(roots)), core::installations_body);
  };
}

Prepared prepare_load_catalog(Call& call) {
  auto source = read_arg(call, desktop::read_optional_string_arg(call.args, "source"));
  if (!source) return std::nullopt;
  return [source = std::move(*source), network = network_settings(call.app)](desktop::Responder& r) mutable {
    respond(r, load_catalog(std::move(source), network), core::catalog_body);
  };
}

Prepared prepare_workspace_state(Call& call) {
  return [app = call.app](desktop::Responder& r) { respond(r, workspace_state(app), core::workspace_state_body); };
}

Prepared prepare_start_install(Call& call) {
  auto item = read_arg(call, core::extract_item_arg(call.command, "item", command_arguments(call.args)));
  if (!item) return std::nullopt;
  return [app = call.app, item = std::move(*item)](desktop::Responder& r) mutable {
    auto task_id = start_install(app, std::move(item));
    if (!task_id) {
      r.reject(rejection(std::move(task_id).error()));
      return;
    }
    r.resolve_text(*task_id);
  };
}

Prepared prepare_uninstall_item(Call& call) {
  auto item_id = read_arg(call, desktop::read_string_arg(call.args, "itemId"));
  if (!item_id) return std::nullopt;
  return [app = call.app, item_id = std::move(*item_id)](desktop::Responder& r) mutable {
    respond(r, uninstall_item(app, std::move(item_id)), core::workspace_state_body);
  };
}

Prepared prepare_open_external_url(Call& call) {
  auto url = read_arg(call, desktop::read_string_arg(call.args, "url"));
  if (!url) return std::nullopt;
  return [url = std::move(*url)](desktop::Responder& r) mutable {
    respond_nothing(r, open_external_url(std::move(url)));
  };
}

// A row of the command table: the name the page calls, where the body runs once the arguments are read (the
// commands that wait on the network run on a worker of their own, those that wait on the state store on the store's
// line), and the step that reads the arguments.
struct Command {
  std::string_view name;
  BodyRuns runs;
  Prepared (*prepare)(Call&);
};

// The hosts' detection commands, one a host row, in the rows' order.
template <std::size_t... I>
constexpr auto detect_commands(std::index_sequence<I...>) {
  return std::array<Command, sizeof...(I)>{Command{core::kEnumRows<core::PluginHost>[I].detect_command,
                                                   BodyRuns::OnMainLoop,
                                                   prepare_detect<static_cast<core::PluginHost>(I)>}...};
}

template <std::size_t... N>
constexpr auto joined(const std::array<Command, N>&... parts) {
  std::array<Command, (N + ...)> all{};
  std::size_t at = 0;
  const auto put = [&](const auto& part) {
    for (const Command& command : part) all[at++] = command;
  };
  (put(parts), ...);
  return all;
}

// The table's size is its rows' count; a row without a body, or a name given twice (the second row could never
// be reached), stops the build.
constexpr auto kCommands = joined(
    std::to_array<Command>({
        {"health", BodyRuns::OnMainLoop, prepare_health},
        {"bootstrap", BodyRuns::OnWorker, prepare_bootstrap},
    }),
    detect_commands(std::make_index_sequence<core::kEnumCount<core::PluginHost>>()),
    std::to_array<Command>({
        {"load_catalog", BodyRuns::OnWorker, prepare_load_catalog},
        {"workspace_state", BodyRuns::OnStoreLine, prepare_workspace_state},
        {"start_install", BodyRuns::OnStoreLine, prepare_start_install},
        {"uninstall_item", BodyRuns::OnStoreLine, prepare_uninstall_item},
        {"open_external_url", BodyRuns::OnMainLoop, prepare_open_external_url},
    }));

constexpr bool rows_are_whole_and_distinct(std::span<const Command> commands) {
  for (std::size_t i = 0; i < commands.size(); ++i) {
    if (commands[i].name.empty() || commands[i].prepare == nullptr) return false;
    for (std::size_t j = i + 1; j < commands.size(); ++j)
      if (commands[i].name == commands[j].name) return false;
  }
  return true;
}
static_assert(rows_are_whole_and_distinct(kCommands), "a command row has no name or body, or shares its name");

constexpr auto kCommandNames = [] {
  std::array<std::string_view, kCommands.size()> names{};
  for (std::size_t i = 0; i < kCommands.size(); ++i) names[i] = kCommands[i].name;
  return names;
}();

}  // namespace

void answer_bootstrap(BootstrapEnvironment env, bool force_refresh, desktop::Responder responder) {
  answer_on_worker("bootstrap", std::move(responder), bootstrap_body_of(std::move(env), force_refresh));
}

nlohmann::json command_error_to_ipc(std::string message) { return nlohmann::json(std::move(message)); }

std::span<const std::string_view> command_names() noexcept { return kCommandNames; }

bool dispatch_command(Call& call) {
  for (const Command& command : kCommands) {
    if (command.name != call.command) continue;
    // Nothing thrown inside a body may leave through the shell's callback: it becomes the call's rejection. An
    // answer given before the throw stands (a call is answered once).
    try {
      if (Prepared body = command.prepare(call)) run_body(command.runs, call, std::move(*body));
    } catch (const std::exception& error) {
      reject_after_exception(call.command, call.responder, error.what());
    } catch (...) {
      reject_after_exception(call.command, call.responder, nullptr);
    }
    return true;
  }
  return false;
}

}  // namespace castwell::app
