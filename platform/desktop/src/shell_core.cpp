// Routing of page calls: program commands to the command handler, shell calls through the permission check to
// the shell's facilities and plug-ins; the page's event listeners and the event queue.
#include "castwell/desktop/shell_core.hpp"

#include <algorithm>

#include "castwell/desktop/json_text.hpp"

namespace castwell::desktop::detail {
namespace {

constexpr std::string_view kShellPrefix = "shell:";

// An event name the page may listen to: letters, digits and - / : _.
bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
           c == ':' || c == '_';
  });
}

// With no windows configured, a default WindowConfig supplies the label used in permission checks.
WindowConfig first_window(const Context& context) {
  return context.windows.empty() ? WindowConfig{} : context.windows.front();
}

// Only integer JSON numbers count: 1.0, "1" or a missing key all give nullopt.
std::optional<std::int64_t> integer_arg(const nlohmann::json& args, std::string_view key) {
  if (!args.is_object()) return std::nullopt;
  auto found = args.find(key);
  if (found == args.end() || !found->is_number_integer()) return std::nullopt;
  return found->get<std::int64_t>();
}

}  // namespace

// The queue's wake callback notifies whichever transport is attached, under transport_mutex_.
// After detach it does nothing.
ShellCore::ShellCore(Builder builder, Context context)
    : builder_(std::move(builder)),
      context_(std::move(context)),
      window_(first_window(context_)),
      queue_([this] {
        std::lock_guard lock(transport_mutex_);
        if (transport_ != nullptr) transport_->wake();
      }) {}

void ShellCore::attach(Transport* transport) {
  std::lock_guard lock(transport_mutex_);
  transport_ = transport;
}

void ShellCore::detach() {
  std::lock_guard lock(transport_mutex_);
  transport_ = nullptr;
}

// Runs the hook at most once. A second call succeeds without running it, even if the first failed.
// An exception from the hook becomes a ShellError.
ShellResult<void> ShellCore::run_setup() {
  if (setup_done_) return {};
  setup_done_ = true;
  if (!builder_.setup_hook()) return {};
  AppHandle app = handle();
  try {
    return builder_.setup_hook()(app);
  } catch (const std::exception& e) {
    return fail(ShellError{std::string("the set-up step failed: ") + e.what()});
  } catch (...) {
    return fail(ShellError{"the set-up step failed"});
  }
}

// A command of the form "shell:facility|command" goes to the shell, so "shell:event|listen" gives
// facility "event" and command "listen". Every other command goes to the program's command
// handler.
void ShellCore::handle_call(std::string command, CallArgs args, Responder responder) {
  // No exception leaves here: the real shell calls this from a toolkit callback.
  if (command.starts_with(kShellPrefix)) {
    try {
      std::string_view rest = std::string_view(command).substr(kShellPrefix.size());
      auto bar = rest.find('|');
      // With no bar, an empty facility ("shell:|x") or an empty command ("shell:event|"), the call
      // is answered as not found.
      if (bar == std::string_view::npos || bar == 0 || bar + 1 == rest.size()) {
        responder.reject_text(not_found_text(command));
        return;
      }
      handle_shell_call(rest.substr(0, bar), rest.substr(bar + 1), args, responder);
    } catch (const std::exception& e) {
      responder.reject_text(std::string("the shell command failed: ") + e.what());
    } catch (...) {
      responder.reject_text("the shell command failed");
    }
    return;
  }
  Call call{std::move(command), std::move(args), handle(), std::move(responder)};
  try {
    bool handled = builder_.command_handler() ? builder_.command_handler()(call) : false;
    // A handler that returns true without answering leaves the answer to whoever holds the
    // responder. If it still sits in call, its destructor rejects the call when call goes out of
    // scope.
    if (!handled && !call.responder.answered()) call.responder.reject_text(not_found_text(call.command));
  } catch (const std::exception& e) {
    call.responder.reject_text("the command " + call.command + " failed: " + e.what());
  } catch (...) {
    call.responder.reject_text("the command " + call.command + " failed");
  }
}

void ShellCore::handle_shell_call(std::string_view facility, std::string_view command, const CallArgs& args,
                                  Responder& responder) {
  // With no permission check set, every shell call is refused. Raw arguments reach the shell
  // facilities as an empty object.
  ShellCommandRef ref{window_.label, facility, command, true};
  if (!context_.permission_check || !context_.permission_check(ref)) {
    responder.reject_text(shell_call_refused_text(facility, command, window_.label));
    return;
  }
  static const nlohmann::json kNoArgs = nlohmann::json::object();
  const nlohmann::json& json_args = args.is_raw() ? kNoArgs : std::get<0>(args.value);
  bool known = false;
  if (facility == "app") {
    known = handle_app(command, responder);
  } else if (facility == "event") {
    known = handle_event(command, json_args, responder);
  } else if (facility == "resources") {
    known = handle_resources(command, json_args, responder);
  } else {
    // A plug-in is found by its facility name, and its handle reports whether it knew the command.
    auto plugin = std::find_if(plugins_.begin(), plugins_.end(), [&](const Plugin& p) { return p.name == facility; });
    if (plugin != plugins_.end() && plugin->handle) known = plugin->handle(command, json_args, handle(), responder);
  }
  if (!known && !responder.answered()) responder.reject_text(shell_call_unknown_text(facility, command));
}

bool ShellCore::handle_app(std::string_view command, Responder& responder) {
  if (command == "version") return responder.resolve_text(context_.version), true;
  if (command == "name") return responder.resolve_text(context_.product_name), true;
  if (command == "identifier") return responder.resolve_text(context_.identifier), true;
  return false;
}

// A listener id is taken from next_listener_ and answered as a JSON number, which the page later
// passes back to unlisten. Unlisten of an unknown id still resolves. Emit with no payload sends
// null. A bad event name rejects the call rather than reporting it unknown.
bool ShellCore::handle_event(std::string_view command, const nlohmann::json& args, Responder& responder) {
  if (command == "listen") {
    auto event = args.is_object() && args.contains("event") && args["event"].is_string()
                     ? args["event"].get<std::string>()
                     : std::string();
    auto callback = integer_arg(args, "handler");
    if (!valid_event_name(event)) return responder.reject_text("invalid event name"), true;
    if (!callback) return responder.reject_text("invalid event handler"), true;
    std::int64_t id = next_listener_++;
    listeners_.emplace(id, Listener{event, *callback});
    responder.resolve_json(std::to_string(id));
    return true;
  }
  if (command == "unlisten") {
    auto id = integer_arg(args, "eventId");
    if (!id) return responder.reject_text("invalid event listener id"), true;
    listeners_.erase(*id);
    responder.resolve_null();
    return true;
  }
  if (command == "emit") {
    auto event = args.is_object() && args.contains("event") && args["event"].is_string()
                     ? args["event"].get<std::string>()
                     : std::string();
    nlohmann::json payload = args.is_object() && args.contains("payload") ? args["payload"] : nlohmann::json();
    auto sent = emit(event, payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    if (!sent) return responder.reject_text(sent.error().text), true;
    responder.resolve_null();
    return true;
  }
  return false;
}

bool ShellCore::handle_resources(std::string_view command, const nlohmann::json& args, Responder& responder) {
  if (command != "close") return false;
  // A missing or non-integer rid, or an id that is not held, is answered with "invalid resource
  // id".
  auto id = integer_arg(args, "rid");
  bool released = false;
  if (id) {
    std::shared_ptr<void> value;  // released outside the lock: its destructor may take time
    std::lock_guard lock(resources_mutex_);
    if (auto found = resources_.find(*id); found != resources_.end()) {
      value = std::move(found->second.value);
      resources_.erase(found);
      released = true;
    }
  }
  if (!released) return responder.reject_text("invalid resource id"), true;
  responder.resolve_null();
  return true;
}

// Both the name and the payload are checked before queuing. That is what lets event_batch_json
// treat payloads as JSON text later.
ShellResult<void> ShellCore::emit(std::string_view event, std::string payload_json) {
  if (!valid_event_name(event)) return fail(ShellError{"invalid event name: " + std::string(event)});
  if (!is_json_text(payload_json)) return fail(ShellError{"the event payload is not JSON text"});
  return enqueue(QueuedEvent{std::string(event), std::move(payload_json)});
}

// Callback 0 is refused. The page is kept with the message so that drain_events drops it once that
// page has been replaced.
ShellResult<void> ShellCore::send_to_channel(std::int64_t callback, std::uint64_t page, std::string message_json) {
  if (callback == 0) return fail(ShellError{"no page callback to send to"});
  if (!is_json_text(message_json)) return fail(ShellError{"the message is not JSON text"});
  return enqueue(QueuedEvent{std::string(), std::move(message_json), callback, page});
}

// observe_emit sees the event under the lock, and after detach nothing is queued. The wake
// callback given to queue_ takes transport_mutex_, so the push comes after the lock is let go.
ShellResult<void> ShellCore::enqueue(QueuedEvent queued) {
  {
    std::lock_guard lock(transport_mutex_);
    if (transport_ == nullptr) return fail(ShellError{"the application has ended"});
    transport_->observe_emit(queued);
  }
  queue_.push(std::move(queued));
  return {};
}

// The original responder waits in the queue's reserved place. The one returned only fills that
// place, and it does nothing once the core is gone.
Responder ShellCore::in_event_order(Responder responder) {
  std::string command = responder.command();
  auto place = queue_.reserve_answer(std::move(responder));
  std::weak_ptr<ShellCore> core = weak_from_this();
  // The place holds the call's own responder; this one's answer, given on any thread, goes into that place. An
  // application that has ended has taken the place, and its responder settled the call, with it.
  return Responder(std::move(command), [core, place](Reply reply) {
    if (auto alive = core.lock()) alive->queue_.put_answer(place, std::move(reply));
  });
}

void ShellCore::drain_events() {
  // One batch at a time: while the page is still taking one, new events wait in the queue, and the next batch
  // carries every event queued since. A backlog longer than one batch goes in several, one right after another.
  // An answer given in its place among the events goes when its turn comes; what follows it waits until the page
  // has it.
  while (!batch_in_flight_) {
    auto events = queue_.take_batch(kEventBatchBytes);
    // With no events left, a held answer is delivered if one is waiting. When there is none, the
    // drain ends.
    if (events.empty()) {
      if (!deliver_next_answer()) return;
      continue;
    }
    std::vector<EventDelivery> batch;
    batch.reserve(events.size());
    for (const auto& event : events) {
      if (event.channel != 0) {
        // A channel message goes to its one callback (listener 0), while the page it was meant for is shown.
        if (event.page == page_.load()) batch.push_back({event.channel, 0, event.name, event.payload_json});
        continue;
      }
      // Each listener of the event's name gets its own entry, so an event with two listeners
      // yields two entries. An event with no listener yields none.
      for (const auto& [id, listener] : listeners_) {
        if (listener.event == event.name) batch.push_back({listener.callback, id, event.name, event.payload_json});
      }
    }
    // A batch that finds no receiver is dropped, and the next one is taken.
    if (batch.empty()) continue;
    // The transport changes on the main thread only, so it stays while the batch goes; the lock is not held
    // meanwhile, so workers emitting at this moment are not held up.
    Transport* transport = nullptr;
    {
      std::lock_guard lock(transport_mutex_);
      transport = transport_;
    }
    if (transport == nullptr) return;
    // True means the transport still holds the batch, so the loop stops until events_delivered.
    batch_in_flight_ = transport->deliver_events(batch);
  }
}

// Traced through: if the sink hands the reply over during answer_then, sent_during_call is set,
// the flag drops at once, and the drain goes on. If the sink hands it over later, sent calls
// events_delivered then. If the responder was already answered, nothing is in flight. The value
// returned means an answer was taken, not that it was sent.
bool ShellCore::deliver_next_answer() {
  auto answer = queue_.take_answer();
  if (!answer) return false;
  // The answer is in flight like a batch until the page has it. Its responder may hand it over before answer_then
  // returns (then the drain goes straight on) or later, on the main thread (then events_delivered goes on).
  batch_in_flight_ = true;
  auto during_call = std::make_shared<bool>(true);
  auto sent_during_call = std::make_shared<bool>(false);
  std::weak_ptr<ShellCore> core = weak_from_this();
  auto& [responder, reply] = *answer;
  const bool answered = responder.answer_then(std::move(reply), [core, during_call, sent_during_call] {
    if (*during_call) {
      *sent_during_call = true;
      return;
    }
    if (auto alive = core.lock()) alive->events_delivered();
  });
  *during_call = false;
  if (!answered || *sent_during_call) batch_in_flight_ = false;
  return true;
}

void ShellCore::events_delivered() {
  batch_in_flight_ = false;
  drain_events();
}

// Listeners are cleared. Raising page_ makes channel messages meant for the old page be dropped,
// and makes add_resource for that page return 0. The old resources are swapped out under the lock
// and destroyed when released leaves scope, after the lock is gone.
void ShellCore::page_replaced() {
  listeners_.clear();
  std::map<std::int64_t, Resource> released;
  {
    std::lock_guard lock(resources_mutex_);
    page_.fetch_add(1);
    released.swap(resources_);
  }
}

// Runs once. Queued work runs in the order it was added, and an exception from one piece is
// swallowed.
void ShellCore::page_loaded() {
  if (first_page_loaded_) return;
  first_page_loaded_ = true;
  std::vector<std::function<void()>> waiting;
  waiting.swap(after_first_page_);
  for (auto& work : waiting) {
    try {
      work();
    } catch (...) {
      // One piece of work that fails keeps neither the page nor the others from going on.
    }
  }
}

// Once the first page has loaded, work runs at once on the caller's thread.
void ShellCore::after_first_page(std::function<void()> work) {
  if (!work) return;
  if (!first_page_loaded_) {
    after_first_page_.push_back(std::move(work));
    return;
  }
  try {
    work();
  } catch (...) {
  }
}

// The built-in facility names are reserved, and duplicates are refused. init gets the plug-in's
// entry from context_.plugins, or null JSON when there is none. If init fails, the plug-in is not
// registered.
ShellResult<void> ShellCore::register_plugin(Plugin plugin) {
  if (plugin.name.empty() || plugin.name == "app" || plugin.name == "event" || plugin.name == "resources") {
    return fail(ShellError{"invalid plug-in name: " + plugin.name});
  }
  if (has_plugin(plugin.name)) return fail(ShellError{"plug-in " + plugin.name + " is already registered"});
  if (plugin.init) {
    auto found = context_.plugins.is_object() ? context_.plugins.find(plugin.name) : context_.plugins.end();
    static const nlohmann::json kNone;
    const nlohmann::json& settings =
        context_.plugins.is_object() && found != context_.plugins.end() ? *found : kNone;
    auto ready = plugin.init(handle(), settings);
    if (!ready) return fail(ShellError{"plug-in " + plugin.name + ": " + ready.error().text});
  }
  plugins_.push_back(std::move(plugin));
  return {};
}

bool ShellCore::has_plugin(std::string_view name) const {
  return std::any_of(plugins_.begin(), plugins_.end(), [&](const Plugin& p) { return p.name == name; });
}

void ShellCore::exit(int code) {
  std::lock_guard lock(transport_mutex_);
  if (transport_ != nullptr) transport_->exit(code);
}

void ShellCore::restart() {
  std::lock_guard lock(transport_mutex_);
  if (transport_ != nullptr) transport_->restart();
}

// Returns 0 when page is no longer current, so a resource made for a replaced page is never held.
// The type is stored so that lookups can check it.
std::int64_t ShellCore::add_resource(const std::type_info& type, std::shared_ptr<void> resource,
                                     std::uint64_t page) {
  std::lock_guard lock(resources_mutex_);
  if (page != page_.load()) return 0;
  std::int64_t id = next_resource_++;
  resources_.emplace(id, Resource{&type, std::move(resource)});
  return id;
}

std::shared_ptr<void> ShellCore::resource(std::int64_t id, const std::type_info& type) const {
  std::lock_guard lock(resources_mutex_);
  auto found = resources_.find(id);
  // An id held with another type gives nullptr, just as an unknown id does.
  if (found == resources_.end() || *found->second.type != type) return nullptr;
  return found->second.value;
}

}  // namespace castwell::desktop::detail

namespace castwell::desktop {

// Without a core the responder comes back unchanged, answered straight away rather than in event
// order.
Responder AppHandle::in_event_order(Responder responder) const {
  if (!core_) return responder;
  return core_->in_event_order(std::move(responder));
}

ShellResult<void> AppHandle::emit(std::string_view event, std::string payload_json) const {
  if (!core_) return fail(ShellError{"the application has ended"});
  return core_->emit(event, std::move(payload_json));
}

ShellResult<void> AppHandle::register_plugin(Plugin plugin) const {
  if (!core_) return fail(ShellError{"the application has ended"});
  return core_->register_plugin(std::move(plugin));
}

void AppHandle::after_first_page(std::function<void()> work) const {
  if (core_) core_->after_first_page(std::move(work));
}

bool AppHandle::has_plugin(std::string_view name) const { return core_ && core_->has_plugin(name); }

const Context& AppHandle::context() const {
  static const Context kEmpty;
  return core_ ? core_->context() : kEmpty;
}

std::uint64_t AppHandle::current_page() const { return core_ ? core_->page() : 0; }

// The channel is tied to the page shown when it is made. For example, a channel made on page 3
// still queues messages after the page becomes 4, but drain_events drops them.
Channel AppHandle::channel(std::int64_t callback) const {
  Channel channel;
  channel.core_ = core_;
  channel.callback_ = callback;
  channel.page_ = current_page();
  return channel;
}

std::int64_t AppHandle::hold(const std::type_info& type, std::shared_ptr<void> resource, std::uint64_t page) const {
  return core_ ? core_->add_resource(type, std::move(resource), page) : 0;
}

std::shared_ptr<void> AppHandle::held(std::int64_t id, const std::type_info& type) const {
  return core_ ? core_->resource(id, type) : nullptr;
}

ShellResult<void> Channel::send(std::string message_json) const {
  if (!core_) return fail(ShellError{"the application has ended"});
  return core_->send_to_channel(callback_, page_, std::move(message_json));
}

ShellResult<std::filesystem::path> AppHandle::app_data_dir() const {
  return desktop::app_data_dir(context().identifier);
}

void AppHandle::exit(int code) const {
  if (core_) core_->exit(code);
}

void AppHandle::restart() const {
  if (core_) core_->restart();
}

}  // namespace castwell::desktop
