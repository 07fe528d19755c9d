#pragma once
// The part of the shell that does not depend on the window toolkit: the routing of page calls (program commands,
// shell facilities, plug-ins, the permission check), the event queue and the page's event listeners. The real
// shell and the fake both drive one ShellCore through a Transport of their own.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "castwell/desktop/shell.hpp"

namespace castwell::desktop {

// One event on its way to the page.
struct QueuedEvent {
  std::string name;
  std::string payload_json;
  friend bool operator==(const QueuedEvent&, const QueuedEvent&) = default;
};

// Events emitted on any thread, taken on the main thread in emission order. `wake` is called (on the emitting
// thread) whenever the queue goes from "nothing to take" to "something to take", so the main loop is asked once
// per batch.
class EventQueue {
 public:
  explicit EventQueue(std::function<void()> wake) : wake_(std::move(wake)) {}
  void push(QueuedEvent event);
  std::deque<QueuedEvent> take_all();

 private:
  std::mutex mutex_;
  std::deque<QueuedEvent> events_;
  bool wake_pending_ = false;
  std::function<void()> wake_;
};

namespace detail {

// What a shell implementation provides to the core.
class Transport {
 public:
  virtual ~Transport() = default;
  // Any thread: arrange for ShellCore::drain_events to run on the main thread soon.
  virtual void wake() = 0;
  // Main thread: hand one event to the page's callback `callback` (registered by the page's listen call).
  virtual void deliver_event(std::int64_t callback, std::string_view event, std::int64_t listener,
                             std::string_view payload_json) = 0;
  // Main thread: end the event loop with an exit code, or end it and start the program again.
  virtual void exit(int code) = 0;
  virtual void restart() = 0;
  // Any thread: sees every event as it is emitted (the fake records them here).
  virtual void observe_emit(const QueuedEvent&) {}
};

class ShellCore : public std::enable_shared_from_this<ShellCore> {
 public:
  ShellCore(Builder builder, Context context);

  // The transport that events and exits go to; detach before it goes away.
  void attach(Transport* transport);
  void detach();

  const Context& context() const noexcept { return context_; }
  const WindowConfig& window() const noexcept { return window_; }
  AppHandle handle() { return AppHandle(shared_from_this()); }

  // Main thread: runs the builder's set-up step; only the first call runs it.
  ShellResult<void> run_setup();
  // Main thread: routes one page call and answers it (now, or later through the responder).
  void handle_call(std::string command, CallArgs args, Responder responder);

  // Any thread.
  ShellResult<void> emit(std::string_view event, std::string payload_json);
  // Main thread: delivers every queued event to the listeners of its name, in order.
  void drain_events();
  // Main thread: a new document replaced the page; its listeners and the resources it held go with it (their
  // callback ids would otherwise reach the new page's callbacks of the same number).
  void page_replaced();

  ShellResult<void> register_plugin(Plugin plugin);
  bool has_plugin(std::string_view name) const;
  void exit(int code);
  void restart();

  // Resources held for the page (an update handle, say), released by "shell:resources|close".
  std::int64_t add_resource(std::shared_ptr<void> resource);
  std::shared_ptr<void> resource(std::int64_t id) const;

 private:
  struct Listener {
    std::string event;
    std::int64_t callback = 0;
  };
  void handle_shell_call(std::string_view facility, std::string_view command, const CallArgs& args,
                         Responder& responder);
  bool handle_app(std::string_view command, Responder& responder);
  bool handle_event(std::string_view command, const nlohmann::json& args, Responder& responder);
  bool handle_resources(std::string_view command, const nlohmann::json& args, Responder& responder);

  Builder builder_;
  Context context_;
  WindowConfig window_;
  bool setup_done_ = false;

  mutable std::mutex transport_mutex_;
  Transport* transport_ = nullptr;
  EventQueue queue_;

  // Main thread only.
  std::vector<Plugin> plugins_;
  std::map<std::int64_t, Listener> listeners_;
  std::int64_t next_listener_ = 1;
  std::map<std::int64_t, std::shared_ptr<void>> resources_;
  std::int64_t next_resource_ = 1;
};

}  // namespace detail

// The rejection texts of shell calls.
std::string shell_call_refused_text(std::string_view facility, std::string_view command, std::string_view window);
std::string shell_call_unknown_text(std::string_view facility, std::string_view command);

}  // namespace castwell::desktop
