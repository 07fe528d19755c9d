// The command dispatcher: name matching, argument reading in each command's order, the bodies and the answers.
#include <array>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <string_view>

#include "castwell/app/catalog_commands.hpp"
#include "castwell/app/detection_commands.hpp"
#include "castwell/app/dispatch.hpp"
#include "castwell/app/external_links.hpp"
#include "castwell/app/start_install.hpp"
#include "castwell/app/user_error.hpp"
#include "castwell/app/workspace.hpp"
#include "castwell/core/arguments.hpp"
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

template <class T, class E, class Writer>
void respond(Call& call, Expected<T, E> outcome, Writer write) {
  respond(call.responder, std::move(outcome), write);
}

void respond_host_installations(Call& call, core::Result<std::vector<core::HostInstallation>> outcome) {
  respond(call, std::move(outcome), core::host_installations_body);
}

void respond_max_installations(Call& call, core::Result<std::vector<core::MaxInstallation>> outcome) {
  respond(call, std::move(outcome), core::max_installations_body);
}

void respond_nothing(Call& call, Expected<void, std::string> outcome) {
  if (!outcome) {
    call.responder.reject(rejection(std::move(outcome).error()));
    return;
  }
  call.responder.resolve_null();
}

void run_health(Call& call) { call.responder.resolve_text("ok"); }

void run_bootstrap(Call& call) {
  auto force_refresh = read_arg(call, desktop::read_bool_arg(call.args, "forceRefresh"));
  if (!force_refresh) return;
  answer_bootstrap(program_bootstrap_environment(call.app), *force_refresh, std::move(call.responder));
}

template <class Detect, class Respond>
void run_detect(Call& call, Detect detect, Respond respond_list) {
  auto args = command_arguments(call.args);
  auto roots = read_arg(call, core::extract_search_roots_arg(call.command, "searchRoots", args));
  if (!roots) return;
  respond_list(call, detect(std::move(*roots)));
}

void run_detect_photoshop(Call& call) { run_detect(call, detect_photoshop, respond_host_installations); }
void run_detect_sketchup(Call& call) { run_detect(call, detect_sketchup, respond_host_installations); }
void run_detect_3dsmax(Call& call) { run_detect(call, detect_3dsmax, respond_max_installations); }

void run_load_catalog(Call& call) {
  auto source = read_arg(call, desktop::read_optional_string_arg(call.args, "source"));
  if (!source) return;
  answer_load_catalog(std::move(*source), network_settings(call.app), std::move(call.responder));
}

void answer_in_store_order(Call& call, std::function<void(desktop::Responder&)> work);

void run_workspace_state(Call& call) {
  answer_in_store_order(call, [app = call.app](desktop::Responder& r) {
    respond(r, workspace_state(app), core::workspace_state_body);
  });
}

void run_start_install(Call& call) {
  auto item = read_arg(call, core::extract_item_arg(call.command, "item", command_arguments(call.args)));
  if (!item) return;
  answer_in_store_order(call, [app = call.app, item = std::move(*item)](desktop::Responder& r) mutable {
    auto task_id = start_install(app, std::move(item));
    if (!task_id) {
      r.reject(rejection(std::move(task_id).error()));
      return;
    }
    r.resolve_text(*task_id);
  });
}

void run_uninstall_item(Call& call) {
  auto item_id = read_arg(call, desktop::read_string_arg(call.args, "itemId"));
  if (!item_id) return;
  answer_in_store_order(call, [app = call.app, item_id = std::move(*item_id)](desktop::Responder& r) mutable {
    respond(r, uninstall_item(app, std::move(item_id)), core::workspace_state_body);
  });
}

void run_open_external_url(Call& call) {
  auto url = read_arg(call, desktop::read_string_arg(call.args, "url"));
  if (!url) return;
  respond_nothing(call, open_external_url(std::move(*url)));
}

// The rejection for a body that threw. Nothing may leave from here either, not even a failed allocation.
void reject_after_exception(std::string_view command, desktop::Responder& responder, const char* what) noexcept {
  try {
    std::string text = "command " + std::string(command) + " failed";
    if (what != nullptr) text += std::string(": ") + what;
    responder.reject_text(text);
  } catch (...) {
    // The responder, when it is dropped unanswered, still settles the page's call.
  }
}

// Runs `work` with the call's responder. Nothing thrown by `work` leaves: it rejects the call as a body's
// exception does.
void run_guarded(std::string_view command, desktop::Responder& responder,
                 const std::function<void(desktop::Responder&)>& work) noexcept {
  try {
    work(responder);
  } catch (const std::exception& error) {
    reject_after_exception(command, responder, error.what());
  } catch (...) {
    reject_after_exception(command, responder, nullptr);
  }
}

// Runs `work` on a detached thread with the call's responder; the shell hands the answer to the main thread. Used
// by the commands that wait on the network, so the window keeps answering meanwhile.
void answer_on_worker(std::string command, desktop::Responder responder,
                      std::function<void(desktop::Responder&)> work) {
  auto held = std::make_shared<desktop::Responder>(std::move(responder));
  try {
    std::thread([command, held, work = std::move(work)]() noexcept { run_guarded(command, *held, work); }).detach();
  } catch (const std::exception& error) {
    reject_after_exception(command, *held, error.what());
  }
}

// The state store's commands, one after another on one worker thread, in the order the page called them. Install
// workers commit to the same store, and under its rollback journal a read or a commit waits while another commit is
// under way (the page asks for the workspace when an install ends, while the others still commit): on the main
// thread that wait held the window's frames back. Taken in call order, each command sees what the ones before it
// did, as on the main thread.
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
      try {
        std::thread([this]() noexcept { run(); }).detach();
      } catch (const std::exception&) {
        return false;
      }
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

// Runs a store command's `work` on the store's line. Its answer reaches the page in the call's place among the
// events, as on the main thread: the events that a start's task, an uninstall or another install's commits emit
// after the call come after it, so the page sees a start's answer before its task fails, and a workspace reading
// before the events of what changed since.
//
// The body answers into a reply of its own; what it holds (the application, the item) goes before the call is
// answered, so that nothing of the call is left to the line once the caller has its answer.
void answer_in_store_order(Call& call, std::function<void(desktop::Responder&)> work) {
  auto held = std::make_shared<desktop::Responder>(call.app.in_event_order(std::move(call.responder)));
  const bool posted = StoreLine::instance().post([command = call.command, held, work = std::move(work)]() mutable noexcept {
    std::optional<desktop::Reply> reply;
    {
      desktop::Responder collect(command, [&reply](desktop::Reply r) { reply = std::move(r); });
      run_guarded(command, collect, work);
      work = nullptr;
    }
    // `collect` settled as it went (a responder dropped unanswered rejects), so the reply is there.
    if (reply) held->answer(std::move(*reply));
  });
  if (!posted) reject_after_exception(call.command, *held, "the program is ending, or no worker could take it");
}

struct Command {
  std::string_view name;
  void (*run)(Call&);
};

// The table's size is its rows' count; a row without a body, or a name given twice (the second row could never
// be reached), stops the build.
constexpr auto kCommands = std::to_array<Command>({
    {"health", run_health},
    {"bootstrap", run_bootstrap},
    {"detect_photoshop", run_detect_photoshop},
    {"detect_sketchup", run_detect_sketchup},
    {"detect_3dsmax", run_detect_3dsmax},
    {"load_catalog", run_load_catalog},
    {"workspace_state", run_workspace_state},
    {"start_install", run_start_install},
    {"uninstall_item", run_uninstall_item},
    {"open_external_url", run_open_external_url},
});

constexpr bool rows_are_whole_and_distinct(std::span<const Command> commands) {
  for (std::size_t i = 0; i < commands.size(); ++i) {
    if (commands[i].name.empty() || commands[i].run == nullptr) return false;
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
  answer_on_worker("bootstrap", std::move(responder), [env = std::move(env), force_refresh](desktop::Responder& r) {
    respond(r, bootstrap(env, force_refresh), core::bootstrap_body);
  });
}

void answer_load_catalog(std::optional<std::string> source, NetworkSettings network, desktop::Responder responder) {
  answer_on_worker("load_catalog", std::move(responder),
                   [source = std::move(source), network = std::move(network)](desktop::Responder& r) mutable {
                     respond(r, load_catalog(std::move(source), network), core::catalog_body);
                   });
}

void finish_store_commands() { StoreLine::instance().stop(); }

nlohmann::json command_error_to_ipc(std::string message) { return nlohmann::json(std::move(message)); }

std::span<const std::string_view> command_names() noexcept { return kCommandNames; }

bool dispatch_command(Call& call) {
  for (const Command& command : kCommands) {
    if (command.name != call.command) continue;
    // Nothing thrown inside a body may leave through the shell's callback: it becomes the call's rejection. An
    // answer given before the throw stands (a call is answered once).
    try {
      command.run(call);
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
