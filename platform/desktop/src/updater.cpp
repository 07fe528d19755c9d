// The updater plug-in: its settings, the page's arguments and answers, the update handle and the progress channel.
// The checking, downloading and installing are the backend's.
#include "castwell/desktop/updater.hpp"

#include <atomic>
#include <exception>
#include <memory>
#include <system_error>
#include <thread>

namespace castwell::desktop {
namespace {

struct UpdaterState {
  UpdaterBackend backend;
  UpdaterConfig config;
  std::atomic<bool> installing{false};
};

// The one install slot: freed before the install's answer goes out, so that a page reacting to the answer can start
// another, and in any case when the last holder lets it go (an exception, a thread that never started).
class InstallSlot {
 public:
  explicit InstallSlot(std::shared_ptr<UpdaterState> state) : state_(std::move(state)) {}
  InstallSlot(const InstallSlot&) = delete;
  InstallSlot& operator=(const InstallSlot&) = delete;
  ~InstallSlot() { release(); }
  void release() {
    if (!released_.exchange(true)) state_->installing = false;
  }

 private:
  std::shared_ptr<UpdaterState> state_;
  std::atomic<bool> released_{false};
};

// Serialises compactly (no indentation) and keeps non-ASCII characters as UTF-8. Invalid UTF-8 in
// a string becomes U+FFFD instead of making nlohmann throw, so a bad version or notes text from
// the backend cannot abort an answer.
std::string dump(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Yields nothing when args is not an object, the key is absent, or the value is not an integer:
// 5.0, "5" and null all count as absent here.
std::optional<std::int64_t> integer_arg(const nlohmann::json& args, std::string_view key) {
  if (!args.is_object()) return std::nullopt;
  auto found = args.find(key);
  if (found == args.end() || !found->is_number_integer()) return std::nullopt;
  return found->get<std::int64_t>();
}

// Runs `work` on a thread of its own with the call's responder. An exception, or a thread that cannot start,
// rejects the call; a responder dropped without an answer rejects it too.
void run_detached(Responder responder, std::function<void(Responder&)> work) {
  // The responder lives in a shared_ptr so that the thread and the catch for a failed thread start
  // can both reach it. Whichever path runs last answers or drops it.
  auto shared = std::make_shared<Responder>(std::move(responder));
  try {
    // Marked noexcept, so both catch clauses below are what keep an exception from `work` from
    // ending the process.
    std::thread([shared, work = std::move(work)]() noexcept {
      try {
        work(*shared);
      } catch (const std::exception& e) {
        shared->reject_text(std::string("the updater failed: ") + e.what());
      } catch (...) {
        shared->reject_text("the updater failed");
      }
    }).detach();
  } catch (const std::system_error& e) {
    shared->reject_text(std::string("the updater could not start its work: ") + e.what());
  }
}

// "body" and "date" are always present and are null when the offer lacks them, so the page sees
// the same keys every time.
nlohmann::json offer_json(std::int64_t rid, const UpdateOffer& offer) {
  nlohmann::json value = {{"rid", rid}, {"version", offer.version}, {"currentVersion", offer.current_version}};
  value["body"] = offer.notes ? nlohmann::json(*offer.notes) : nlohmann::json();
  value["date"] = offer.pub_date ? nlohmann::json(*offer.pub_date) : nlohmann::json();
  return value;
}

// The three kinds of progress message, sent to the page's callback. A send fails only once the application has
// ended, when nobody is left to see the progress.
UpdateProgress progress_to(const Channel& channel) {
  UpdateProgress progress;
  // Each lambda holds its own copy of the channel, so the progress callbacks stay usable on the
  // worker thread after the call that made them has returned.
  progress.start = [channel](std::optional<std::uint64_t> length) {
    (void)channel.send(
        dump({{"event", "start"}, {"contentLength", length ? nlohmann::json(*length) : nlohmann::json()}}));
  };
  progress.chunk = [channel](std::size_t length) {
    (void)channel.send(dump({{"event", "progress"}, {"chunkLength", length}}));
  };
  progress.finish = [channel] { (void)channel.send(dump({{"event", "finish"}})); };
  return progress;
}

void check(const std::shared_ptr<UpdaterState>& state, const nlohmann::json& args, const AppHandle& app,
           Responder& responder) {
  // A missing or null "timeout" keeps the default. A given one must be a positive integer: 30000
  // becomes 30 seconds, while 0, -5, 1.5 and "100" are all refused before any thread starts.
  std::chrono::milliseconds timeout = kDefaultCheckTimeout;
  if (args.is_object() && args.contains("timeout") && !args["timeout"].is_null()) {
    auto ms = integer_arg(args, "timeout");
    if (!ms || *ms <= 0) {
      responder.reject_text("the check's time limit must be a positive whole number of milliseconds");
      return;
    }
    timeout = std::chrono::milliseconds(*ms);
  }
  // The app's version and the asking page are read on the calling thread before the work is
  // detached. The offer is later bound to that page.
  run_detached(std::move(responder), [state, app, timeout, current = app.context().version,
                                      page = app.current_page()](Responder& reply) {
    auto offered = state->backend.check(state->config, current, timeout);
    // The backend's result has three outcomes: an error is sent back as a rejection, an empty
    // result (no update) resolves to null, and an offer becomes a held resource.
    if (!offered) return (void)reply.reject_text(offered.error());
    if (!*offered) return (void)reply.resolve_null();
    auto held = std::make_shared<UpdateOffer>(std::move(**offered));
    // A rid of 0 means the resource could not be tied to the page, which by then has been
    // replaced. So the offer is not handed out.
    const std::int64_t rid = app.hold_resource(held, page);
    if (rid == 0) return (void)reply.reject_text("the page that asked for the check has been replaced");
    reply.resolve_json(dump(offer_json(rid, *held)));
  });
}

void download_and_install(const std::shared_ptr<UpdaterState>& state, const nlohmann::json& args,
                          const AppHandle& app, Responder& responder) {
  // A missing, non-integer or unknown rid all end as a null offer and get the same "invalid update
  // handle" answer.
  auto rid = integer_arg(args, "rid");
  std::shared_ptr<UpdateOffer> offer = rid ? app.resource<UpdateOffer>(*rid) : nullptr;
  if (!offer) return (void)responder.reject_text("invalid update handle");
  auto callback = integer_arg(args, "onEvent");
  if (!callback || *callback <= 0) return (void)responder.reject_text("invalid progress callback");
  // This test-and-set claims the one install slot on the calling thread. A second call made while
  // an install runs sees true and is refused. The slot is created at once, so it is freed even if
  // the thread never starts.
  if (state->installing.exchange(true)) return (void)responder.reject_text("an update is already being installed");
  auto slot = std::make_shared<InstallSlot>(state);
  run_detached(std::move(responder), [state, slot, offer, channel = app.channel(*callback)](Responder& reply) {
    auto installed = state->backend.download_and_install(state->config, *offer, progress_to(channel));
    // The slot is freed before the answer goes out, so a page that reacts to the answer by
    // installing again is not refused.
    slot->release();
    if (!installed) return (void)reply.reject_text(installed.error());
    reply.resolve_null();
  });
}

}  // namespace

ShellResult<UpdaterConfig> parse_updater_config(const nlohmann::json& section) {
  if (!section.is_object()) return fail(ShellError{"the updater settings are missing"});
  UpdaterConfig config;
  auto endpoints = section.find("endpoints");
  if (endpoints == section.end() || !endpoints->is_array() || endpoints->empty()) {
    return fail(ShellError{"the updater needs at least one endpoint"});
  }
  for (const auto& endpoint : *endpoints) {
    if (!endpoint.is_string() || !endpoint.get<std::string>().starts_with("https://")) {
      return fail(ShellError{"an updater endpoint is not an https address"});
    }
    config.endpoints.push_back(endpoint.get<std::string>());
  }
  auto pubkey = section.find("pubkey");
  if (pubkey == section.end() || !pubkey->is_string() || pubkey->get<std::string>().empty()) {
    return fail(ShellError{"the updater's public key is missing"});
  }
  if (auto windows = section.find("windows"); windows != section.end()) {
    if (!windows->is_object()) return fail(ShellError{"the updater's windows settings are not an object"});
    if (auto mode = windows->find("installMode"); mode != windows->end()) {
      if (!mode->is_string() || (*mode != "passive" && *mode != "basicUi" && *mode != "quiet")) {
        return fail(ShellError{"unknown updater install mode"});
      }
      config.install_mode = mode->get<std::string>();
    }
  }
  // The key text is decoded only after every structural check has passed.
  auto key = parse_updater_public_key(pubkey->get<std::string>());
  if (!key) return fail(ShellError{key.error()});
  config.public_key = *key;
  return config;
}

Plugin updater_plugin(UpdaterBackend backend) {
  // The state is shared by init, handle and every detached worker, so the config and the install
  // flag stay alive as long as any of them does.
  auto state = std::make_shared<UpdaterState>();
  state->backend = std::move(backend);
  Plugin plugin;
  plugin.name = "updater";
  plugin.init = [state](const AppHandle&, const nlohmann::json& section) -> ShellResult<void> {
    state->config = TRY(parse_updater_config(section));
    return {};
  };
  plugin.handle = [state](std::string_view command, const nlohmann::json& args, const AppHandle& app,
                          Responder& responder) {
    if (command == "check") {
      // A backend member that tests false means this build lacks the feature. The command is still
      // answered and reported as handled.
      if (!state->backend.check) return responder.reject_text("this build of the updater cannot check"), true;
      check(state, args, app, responder);
      return true;
    }
    if (command == "download_and_install") {
      if (!state->backend.download_and_install) {
        return responder.reject_text("this build of the updater cannot install"), true;
      }
      download_and_install(state, args, app, responder);
      return true;
    }
    // Both separate steps are refused with a message that points to the combined command.
    if (command == "download" || command == "install") {
      responder.reject_text("the updater's separate " + std::string(command) +
                            " is not offered: use download_and_install");
      return true;
    }
    // False is returned only for a command this plugin does not know.
    return false;
  };
  return plugin;
}

// Uses a default-built backend. handle tests each member before use, so with empty members every
// check and install request is refused.
Plugin updater_plugin() { return updater_plugin(UpdaterBackend{}); }

}  // namespace castwell::desktop
