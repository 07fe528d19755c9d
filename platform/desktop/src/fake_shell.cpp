// A shell without a window for unit tests.
#include "castwell/desktop/fake_shell.hpp"

namespace castwell::desktop {

// Every lookup finds nothing and every HTML key gets the same policy, so serve_embedded returns
// nullopt for any path, even after falling back to /index.html. The permission check accepts every
// shell call, and the one window is 1440 by 900, centred, and titled with the product name.
Context fake_context() {
  Context context;
  context.product_name = "VornAI管理器";
  context.version = "0.1.6";
  context.identifier = "com.vorn.castwell";
  WindowConfig window;
  window.title = context.product_name;
  window.width = 1440;
  window.height = 900;
  window.min_width = 1040;
  window.min_height = 680;
  window.center = true;
  context.windows.push_back(window);
  context.front_end.lookup = [](std::string_view) { return std::optional<std::string>(); };
  context.front_end.policy_for = [](std::string_view) { return std::string("default-src 'self'"); };
  context.permission_check = [](const ShellCommandRef&) { return true; };
  return context;
}

// Attaching makes this object the core's transport, so emits, deliveries, exit and restart reach
// it. The destructor detaches, after which enqueue fails with "the application has ended" instead
// of calling a destroyed shell.
FakeShell::FakeShell(Builder builder, Context context)
    : core_(std::make_shared<detail::ShellCore>(std::move(builder), std::move(context))) {
  core_->attach(this);
}

FakeShell::~FakeShell() { core_->detach(); }

std::optional<Reply> FakeShell::call(std::string command, nlohmann::json args, std::chrono::milliseconds timeout) {
  return make_call(std::move(command), CallArgs::json(std::move(args)), timeout);
}

std::optional<Reply> FakeShell::call_raw(std::string command, std::vector<std::uint8_t> bytes,
                                         std::chrono::milliseconds timeout) {
  return make_call(std::move(command), CallArgs::raw(std::move(bytes)), timeout);
}

// The sink may run on any thread, and it may run before handle_call returns. It writes the answer
// into the reply_ that pending shares, so wait sees it. It also logs the answer with the delivered
// count of that moment, so a test can tell which event deliveries came before the answer.
FakeShell::PendingCall FakeShell::begin_call(std::string command, CallArgs args) {
  PendingCall pending;
  pending.shell_ = this;
  Responder responder(command, [signal = signal_, command, reply = pending.reply_](Reply answer) {
    std::lock_guard lock(signal->mutex);
    signal->answers.push_back(Answered{command, answer, signal->delivered});
    *reply = std::move(answer);
    signal->changed.notify_all();
  });
  core_->handle_call(std::move(command), std::move(args), std::move(responder));
  return pending;
}

FakeShell::PendingCall FakeShell::start_call(std::string command, nlohmann::json args) {
  return begin_call(std::move(command), CallArgs::json(std::move(args)));
}

// Waits until the reply is set or the deadline passes. A wake() only sets woken and notifies. The
// loop then drains events itself only when the core holds an answer in event order, because that
// answer cannot reach reply_ until the drain hands it over.
std::optional<Reply> FakeShell::PendingCall::wait(std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  Signal& signal = *shell_->signal_;
  std::unique_lock lock(signal.mutex);
  while (!reply_->has_value()) {
    if (signal.woken) {
      signal.woken = false;
      // Only an answer held in its place needs the loop; otherwise the events wait for the test's own turn of it.
      if (shell_->core_->holds_answers()) {
        // The drain's deliveries and the answer's sink both take signal.mutex, so it must be let
        // go first.
        lock.unlock();
        shell_->core_->drain_events();
        lock.lock();
      }
      continue;
    }
    // On timeout the reply may still be empty, and nullopt is returned.
    if (signal.changed.wait_until(lock, deadline) == std::cv_status::timeout) break;
  }
  return *reply_;
}

std::optional<Reply> FakeShell::make_call(std::string command, CallArgs args, std::chrono::milliseconds timeout) {
  return begin_call(std::move(command), std::move(args)).wait(timeout);
}

std::vector<FakeShell::Answered> FakeShell::answers() const {
  std::lock_guard lock(signal_->mutex);
  return signal_->answers;
}

void FakeShell::wake() {
  std::lock_guard lock(signal_->mutex);
  signal_->woken = true;
  signal_->changed.notify_all();
}

std::vector<QueuedEvent> FakeShell::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

// Counts every event that observe_emit saw, including those that no listener later received.
bool FakeShell::wait_for_events(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return events_.size() >= count; });
}

std::vector<FakeShell::Delivery> FakeShell::deliveries() const {
  std::lock_guard lock(mutex_);
  return deliveries_;
}

std::optional<int> FakeShell::exit_code() const {
  std::lock_guard lock(mutex_);
  return exit_code_;
}

bool FakeShell::restart_requested() const {
  std::lock_guard lock(mutex_);
  return restart_;
}

void FakeShell::observe_emit(const QueuedEvent& event) {
  std::lock_guard lock(mutex_);
  events_.push_back(event);
  changed_.notify_all();
}

// Each single delivery gets its own call number from calls_++, and it adds one to the delivered
// count that answers are stamped with.
void FakeShell::deliver_event(std::int64_t callback, std::string_view event, std::int64_t listener,
                              std::string_view payload_json) {
  {
    std::lock_guard lock(mutex_);
    deliveries_.push_back(Delivery{callback, std::string(event), listener, std::string(payload_json), calls_++});
  }
  std::lock_guard lock(signal_->mutex);
  ++signal_->delivered;
}

// All entries of one batch share a single call number. Returning hold_batches_ as true tells the
// core the batch is still in flight, so its drain stops until events_delivered is called.
bool FakeShell::deliver_events(std::span<const EventDelivery> batch) {
  {
    std::lock_guard lock(signal_->mutex);
    signal_->delivered += batch.size();
  }
  std::lock_guard lock(mutex_);
  for (const auto& d : batch) {
    deliveries_.push_back(Delivery{d.callback, std::string(d.event), d.listener, std::string(d.payload_json), calls_});
  }
  ++calls_;
  return hold_batches_;
}

// Only records the code; nothing ends.
void FakeShell::exit(int code) {
  std::lock_guard lock(mutex_);
  exit_code_ = code;
}

void FakeShell::restart() {
  std::lock_guard lock(mutex_);
  restart_ = true;
}

}  // namespace castwell::desktop
