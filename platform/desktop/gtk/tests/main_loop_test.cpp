// Events emitted on worker threads while the GLib main loop is blocked all reach the page listeners, in order,
// once the loop runs again; the hand-over never runs work off the main thread.
#include <gtest/gtest.h>
#include <glib.h>

#include <chrono>
#include <functional>
#include <span>
#include <thread>

#include "castwell/desktop/main_loop.hpp"
#include "castwell/desktop/shell_core.hpp"

namespace castwell::desktop {
namespace {

// A transport whose wake-up goes through the real main loop, as the window's does, and whose page, like the
// window's, reports a batch as taken through the main loop some time after the call.
class LoopTransport : public detail::Transport {
 public:
  explicit LoopTransport(std::weak_ptr<detail::ShellCore> core) : core_(std::move(core)) {}
  void wake() override {
    auto core = core_;
    post_to_main_loop([core] {
      if (auto alive = core.lock()) alive->drain_events();
    });
  }
  void deliver_event(std::int64_t, std::string_view, std::int64_t, std::string_view) override {
    ADD_FAILURE() << "events go in batches";
  }
  bool deliver_events(std::span<const EventDelivery> batch) override {
    EXPECT_EQ(std::this_thread::get_id(), main_thread);
    for (const auto& d : batch) payloads.emplace_back(d.payload_json);
    ++calls;
    if (while_the_page_runs_a_batch) std::exchange(while_the_page_runs_a_batch, nullptr)();
    auto core = core_;
    post_to_main_loop([core] {
      if (auto alive = core.lock()) alive->events_delivered();
    });
    return true;
  }
  void exit(int) override {}
  void restart() override {}

  std::thread::id main_thread = std::this_thread::get_id();
  std::vector<std::string> payloads;
  int calls = 0;
  std::function<void()> while_the_page_runs_a_batch;

 private:
  std::weak_ptr<detail::ShellCore> core_;
};

TEST(MainLoopEvents, EventsFromWorkersWhileTheLoopIsBlockedArriveInOrder) {
  Context context;
  context.permission_check = [](const ShellCommandRef&) { return true; };
  auto core = std::make_shared<detail::ShellCore>(Builder(), context);
  LoopTransport transport(core);
  core->attach(&transport);
  Responder listen_reply("listen", [](Reply r) { ASSERT_TRUE(r.ok); });
  core->handle_call("shell:event|listen", CallArgs::json({{"event", "install-task-updated"}, {"handler", 1}}),
                    std::move(listen_reply));

  constexpr int kFirst = 2500;
  constexpr int kEvents = 3000;
  AppHandle app = core->handle();
  auto emit_range = [app](int from, int to) {
    for (int i = from; i < to; ++i) ASSERT_TRUE(app.emit("install-task-updated", std::to_string(i)));
  };
  // The main thread is busy (a long command) while the worker emits.
  std::thread(emit_range, 0, kFirst).join();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(transport.payloads.empty());
  // More events come while the page runs the first batch: they wait for it and then go together.
  transport.while_the_page_runs_a_batch = [&] { std::thread(emit_range, kFirst, kEvents).join(); };

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (transport.payloads.size() < kEvents && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, TRUE);
  }
  ASSERT_EQ(transport.payloads.size(), static_cast<std::size_t>(kEvents));
  for (int i = 0; i < kEvents; ++i) EXPECT_EQ(transport.payloads[i], std::to_string(i));
  EXPECT_EQ(transport.calls, 2);
  core->detach();
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

}  // namespace
}  // namespace castwell::desktop
