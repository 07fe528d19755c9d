#pragma once
// The part of the shell that does not depend on the window toolkit: the routing of page calls (program commands,
// shell facilities, plug-ins, the permission check), the event queue and the page's event listeners. The real
// shell and the fake both drive one ShellCore through a Transport of their own.

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

#include "castwell/desktop/shell.hpp"

namespace castwell::desktop {

// One event on its way to the page. A channel message (Channel::send) has no name: it goes to the one callback
// `channel` of page `page` instead of the listeners of a name.
struct QueuedEvent {
  std::string name;
  std::string payload_json;
  std::int64_t channel = 0;
  std::uint64_t page = 0;
  friend bool operator==(const QueuedEvent&, const QueuedEvent&) = default;
};

// Events emitted on any thread, taken on the main thread in emission order. `wake` is called (on the emitting
// thread) when an event arrives and no wake-up is pending; a wake-up stays pending until a take leaves nothing that
// can be taken, so the main loop is asked once per batch, and never while a batch it has yet to take is waiting.
//
// The queue also keeps places for answers: a call answered in its place among the events (ShellCore::in_event_order)
// holds one from the moment the call was handled. The events after it are taken only once its answer has been put
// there and taken itself, so they reach the page after the answer, as they would had the call been answered before
// its handler returned.
class EventQueue {
 public:
  struct AnswerPlace;

  explicit EventQueue(std::function<void()> wake) : wake_(std::move(wake)) {}
  void push(QueuedEvent event);
  // The oldest events, in order, up to the first answer place, whose names and payloads add up to at most
  // `max_bytes` (always at least one event when any comes before that place, however large).
  std::vector<QueuedEvent> take_batch(std::size_t max_bytes);
  std::vector<QueuedEvent> take_all() { return take_batch(SIZE_MAX); }

  // Keeps the place of an answer at the queue's end, for the call that `responder` answers. Any thread.
  std::shared_ptr<AnswerPlace> reserve_answer(Responder responder);
  // Puts the answer in its place and wakes the main loop. Any thread; an answer put twice keeps the first.
  void put_answer(const std::shared_ptr<AnswerPlace>& place, Reply reply);
  // When the queue starts with an answer place whose answer is there: the call's own responder and that answer,
  // taken from the queue.
  std::optional<std::pair<Responder, Reply>> take_answer();
  // Whether an answer place is in the queue. Any thread.
  bool holds_answers();

 private:
  // Main thread, with the lock held: after a take, whether anything more can be taken now; a wake-up is pending
  // only while something can.
  void settle_wake_locked();

  struct Entry {
    QueuedEvent event;
    std::shared_ptr<AnswerPlace> answer;  // set for an answer's place
  };
  std::mutex mutex_;
  std::deque<Entry> entries_;
  std::size_t answer_places_ = 0;
  bool wake_pending_ = false;
  std::function<void()> wake_;
};

// One event for one page listener: the page's callback id, the listener id, the event's name and its payload
// (JSON text). Borrowed from the queue's events for the duration of one delivery call.
struct EventDelivery {
  std::int64_t callback = 0;
  std::int64_t listener = 0;
  std::string_view event;
  std::string_view payload_json;
};

// The most event bytes (names and payloads) that one delivery call carries; a longer backlog goes in several
// calls, one after another.
inline constexpr std::size_t kEventBatchBytes = 1 << 20;

namespace detail {

// What a shell implementation provides to the core.
class Transport {
 public:
  virtual ~Transport() = default;
  // Any thread: arrange for ShellCore::drain_events to run on the main thread soon.
  virtual void wake() = 0;
  // Main thread: hand one event to the page's callback `callback` (registered by the page's listen call). A channel
  // message comes with listener 0 and no event name; the page hands its payload itself to the callback.
  virtual void deliver_event(std::int64_t callback, std::string_view event, std::int64_t listener,
                             std::string_view payload_json) = 0;
  // Main thread: hand a batch of events to the page in one call; the page hands each to its callback, in order.
  // Returns true when the page takes the batch later: the transport then calls ShellCore::events_delivered once
  // the page has taken it (or can no longer take it), and the core sends no further batch until then. Returns
  // false when the batch is handed over already (or dropped). By default, one deliver_event per event.
  virtual bool deliver_events(std::span<const EventDelivery> batch) {
    for (const auto& d : batch) deliver_event(d.callback, d.event, d.listener, d.payload_json);
    return false;
  }
  // Main thread: end the event loop with an exit code, or end it and start the program again.
  virtual void exit(int code) = 0;
  virtual void restart() = 0;
  // Any thread: sees every event as it is emitted (the fake records them here).
  virtual void observe_emit(const QueuedEvent&) {}
};

class ShellCore : public std::enable_shared_from_this<ShellCore> {
 public:
  ShellCore(Builder builder, Context context);

  // The transport that events and exits go to; detach before it goes away. Main thread only.
  void attach(Transport* transport);
  void detach();

  const Context& context() const noexcept { return context_; }
  const WindowConfig& window() const noexcept { return window_; }
  AppHandle handle() { return AppHandle(shared_from_this()); }

  // Main thread: runs the builder's set-up step; only the first call runs it.
  ShellResult<void> run_setup();
  // Main thread: routes one page call and answers it (now, or later through the responder).
  void handle_call(std::string command, CallArgs args, Responder responder);

  // Main thread, while a call is handled: a responder that answers the call in its place among the events, as if
  // it had been answered before its handler returned. Events emitted from now on reach the page after the answer,
  // and wait for it; the window goes on meanwhile. Used for a call whose body runs on another thread but whose
  // answer the page must see in order with the events (a reading of the state that later events change).
  Responder in_event_order(Responder responder);

  // Whether an answer given in its place among the events is still to be handed to the page. Any thread.
  bool holds_answers() { return queue_.holds_answers(); }

  // Any thread.
  ShellResult<void> emit(std::string_view event, std::string payload_json);
  ShellResult<void> send_to_channel(std::int64_t callback, std::uint64_t page, std::string message_json);
  // Main thread: delivers every queued event to the listeners of its name, in order, in batches of at most
  // kEventBatchBytes; while the page is still taking a batch, events wait and go with the next one.
  void drain_events();
  // Main thread: the page has taken the batch or the answer in flight (see Transport::deliver_events and
  // in_event_order); sends what waits.
  void events_delivered();
  // Main thread: a new document replaced the page; its listeners and the resources it held go with it (their
  // callback ids would otherwise reach the new page's callbacks of the same number).
  void page_replaced();
  // Main thread: a page has finished loading. The first time, the work waiting for the first page runs.
  void page_loaded();
  // Main thread: `work` runs once the first page has loaded, or now when it has.
  void after_first_page(std::function<void()> work);

  ShellResult<void> register_plugin(Plugin plugin);
  bool has_plugin(std::string_view name) const;
  void exit(int code);
  void restart();

  // The page shown now: a counter that page_replaced moves on. Any thread.
  std::uint64_t page() const noexcept { return page_.load(); }

  // Resources held for the page (an update handle, say), released by "shell:resources|close" or with the page.
  // Any thread. add_resource returns 0 and holds nothing when `page` is no longer the page shown; resource gives
  // null for an id that is not held or holds another type.
  std::int64_t add_resource(const std::type_info& type, std::shared_ptr<void> resource, std::uint64_t page);
  std::shared_ptr<void> resource(std::int64_t id, const std::type_info& type) const;

 private:
  struct Listener {
    std::string event;
    std::int64_t callback = 0;
  };
  struct Resource {
    const std::type_info* type = nullptr;
    std::shared_ptr<void> value;
  };
  ShellResult<void> enqueue(QueuedEvent event);
  // Main thread: hands the answer first in the queue to its call, when it is there; false when none is.
  bool deliver_next_answer();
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
  bool batch_in_flight_ = false;
  std::vector<Plugin> plugins_;
  std::map<std::int64_t, Listener> listeners_;
  std::int64_t next_listener_ = 1;
  std::atomic<std::uint64_t> page_{1};
  bool first_page_loaded_ = false;
  std::vector<std::function<void()>> after_first_page_;

  mutable std::mutex resources_mutex_;
  std::map<std::int64_t, Resource> resources_;
  std::int64_t next_resource_ = 1;
};

}  // namespace detail

// The rejection texts of shell calls.
std::string shell_call_refused_text(std::string_view facility, std::string_view command, std::string_view window);
std::string shell_call_unknown_text(std::string_view facility, std::string_view command);

}  // namespace castwell::desktop
