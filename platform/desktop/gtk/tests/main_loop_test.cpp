// Events emitted on worker threads while the GLib main loop is blocked all reach the page listeners, in order,
// once the loop runs again; the hand-over never runs work off the main thread.
#include <gtest/gtest.h>
#include <glib.h>

#include <chrono>
#include <thread>

#include "castwell/desktop/main_loop.hpp"
#include "castwell/desktop/shell_core.hpp"

namespace castwell::desktop {
namespace {

// A transport whose wake-up goes through the real main loop, as the window's does.
class LoopTransport : public detail::Transport {
 public:
  explicit LoopTransport(std::weak_ptr<detail::ShellCore> core) : core_(std::move(core)) {}
  void wake() override {
    auto core = core_;
    post_to_main_loop([core] {
      if (auto alive = core.lock()) alive->drain_events();
    });
  }
  void deliver_event(std::int64_t, std::string_view, std::int64_t, std::string_view payload) override {
    EXPECT_EQ(std::this_thread::get_id(), main_thread);
    payloads.emplace_back(payload);
  }
  void exit(int) override {}
  void restart() override {}

  std::thread::id main_thread = std::this_thread::get_id();
  std::vector<std::string> payloads;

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

  constexpr int kEvents = 3000;
  AppHandle app = core->handle();
  std::thread worker([app] {
    for (int i = 0; i < kEvents; ++i) ASSERT_TRUE(app.emit("install-task-updated", std::to_string(i)));
  });
  // The main thread is busy (a long command) while the worker emits.
  worker.join();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(transport.payloads.empty());

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (transport.payloads.size() < kEvents && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, TRUE);
  }
  ASSERT_EQ(transport.payloads.size(), static_cast<std::size_t>(kEvents));
  for (int i = 0; i < kEvents; ++i) EXPECT_EQ(transport.payloads[i], std::to_string(i));
  core->detach();
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

}  // namespace
}  // namespace castwell::desktop
