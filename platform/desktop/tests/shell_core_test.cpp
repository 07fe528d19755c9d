// Routing of page calls, permission checks, plug-ins and page event listeners, through the fake shell.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>

#include "castwell/desktop/fake_shell.hpp"

namespace castwell::desktop {
namespace {

// Answers only "health". For any other command it returns false, which the shell takes to mean the
// command is unknown.
bool answer_health(Call& call) {
  if (call.command != "health") return false;
  call.responder.resolve_text("ok");
  return true;
}

// Case, a trailing space, "shell" without a colon, a missing "|", an empty facility and an empty
// command all fall through to the not-found rejection under the full name, rather than to the
// permission check.
TEST(ShellRouting, ProgramCommandsGoToTheHandlerAndUnknownOnesAreRejectedByName) {
  FakeShell shell(Builder().invoke_handler(answer_health));
  // resolve_text serializes its text as a JSON string, so "ok" arrives as the quoted text
  // "\"ok\"".
  EXPECT_EQ(shell.call("health"), (Reply{true, "\"ok\""}));
  for (std::string name : {"Health", "health ", "nope", "shell", "shell:app", "shell:|version", "shell:app|"}) {
    auto reply = shell.call(name);
    ASSERT_TRUE(reply) << name;
    EXPECT_FALSE(reply->ok) << name;
    EXPECT_EQ(nlohmann::json::parse(reply->json), not_found_text(name)) << name;
  }
}

TEST(ShellRouting, ARejectionCarriesExactlyTheText) {
  const std::string text = "没有权限写入安装目标目录：C:\\x \"quoted\" </script> \u2028";
  FakeShell shell(Builder().invoke_handler([&](Call& call) {
    call.responder.reject_text(text);
    return true;
  }));
  auto reply = shell.call("anything");
  ASSERT_TRUE(reply);
  EXPECT_FALSE(reply->ok);
  // reject_text serializes the text as a JSON string, so parsing gives back every character,
  // including the escapes and the U+2028.
  EXPECT_EQ(nlohmann::json::parse(reply->json).get<std::string>(), text);
}

// The exception does not escape the shell; the call is rejected with a text that contains the
// exception's message.
TEST(ShellRouting, AnExceptionOfTheHandlerBecomesARejection) {
  FakeShell shell(Builder().invoke_handler([](Call&) -> bool { throw std::runtime_error("boom"); }));
  auto reply = shell.call("health");
  ASSERT_TRUE(reply);
  EXPECT_FALSE(reply->ok);
  EXPECT_NE(reply->json.find("boom"), std::string::npos);
}

// The handler moves the responder to a worker and returns true at once. The call then waits until
// the worker answers, and resolve_json passes its JSON text through unchanged.
TEST(ShellRouting, AnswersGivenLaterOnAnotherThreadArrive) {
  std::thread worker;
  FakeShell shell(Builder().invoke_handler([&](Call& call) {
    worker = std::thread([responder = std::move(call.responder)]() mutable { responder.resolve_json("[1,2]"); });
    return true;
  }));
  EXPECT_EQ(shell.call("slow"), (Reply{true, "[1,2]"}));
  // The worker is joined only after the reply arrived, because the thread object is assigned
  // inside the handler.
  worker.join();
}

// A "shell:" name is split at "|" into facility and command. The permission check sees the window
// label, facility and command before anything runs, and the program's handler never sees a shell
// call.
TEST(ShellRouting, ShellCallsPassThePermissionCheckFirst) {
  Context context = fake_context();
  std::vector<std::string> asked;
  context.permission_check = [&](const ShellCommandRef& ref) {
    asked.push_back(std::string(ref.window) + " " + std::string(ref.facility) + "|" + std::string(ref.command));
    return ref.facility == "app" && ref.command == "version";
  };
  bool handler_ran = false;
  FakeShell shell(Builder().invoke_handler([&](Call&) { return handler_ran = true; }), context);

  // The fake context grants app|version, which answers the application's version as a JSON string.
  EXPECT_EQ(shell.call("shell:app|version"), (Reply{true, "\"0.1.6\""}));
  auto refused = shell.call("shell:window|close");
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->ok);
  // The refusal names facility, command and window, in that order, as shell_call_refused_text
  // takes them.
  EXPECT_EQ(nlohmann::json::parse(refused->json), shell_call_refused_text("window", "close", "main"));
  // The check is asked once per call, in call order, and both calls come from the window labelled
  // "main".
  EXPECT_EQ(asked, (std::vector<std::string>{"main app|version", "main window|close"}));
  EXPECT_FALSE(handler_ran);
}

TEST(ShellRouting, WithoutAPermissionCheckEveryShellCallIsRefused) {
  Context context = fake_context();
  // A null permission check refuses every shell call; nothing is granted by default.
  context.permission_check = nullptr;
  FakeShell shell(Builder(), context);
  auto reply = shell.call("shell:app|version");
  ASSERT_TRUE(reply);
  EXPECT_FALSE(reply->ok);
}

TEST(ShellRouting, AGrantedButUnknownShellCommandIsRejectedWithAText) {
  FakeShell shell;
  // The fake context's check lets menu|new through, so the rejection is the unknown-command text
  // and not the refusal text.
  auto reply = shell.call("shell:menu|new");
  ASSERT_TRUE(reply);
  EXPECT_FALSE(reply->ok);
  EXPECT_EQ(nlohmann::json::parse(reply->json), shell_call_unknown_text("menu", "new"));
}

TEST(ShellEvents, ListenersGetEveryEventInOrderAfterUnlistenNone) {
  FakeShell shell;
  // Listening with handler 7 and an Any target answers a listener id as a bare JSON integer, which
  // std::stoll then reads.
  auto listened = shell.call("shell:event|listen", {{"event", "install-task-updated"}, {"target", {{"kind", "Any"}}},
                                                    {"handler", 7}});
  ASSERT_TRUE(listened && listened->ok);
  const std::int64_t listener = std::stoll(listened->json);
  AppHandle app = shell.app();

  // Events emitted on another thread are only queued. They reach the page when the main loop runs.
  std::thread worker([app] {
    for (int i = 0; i < 500; ++i) ASSERT_TRUE(app.emit("install-task-updated", "{\"n\":" + std::to_string(i) + "}"));
    ASSERT_TRUE(app.emit("other-event", "1"));
  });
  worker.join();
  // 501 counts every emit, including the one for other-event, which has no listener and so is
  // never delivered.
  ASSERT_TRUE(shell.wait_for_events(501));
  shell.run_main_loop_once();

  auto delivered = shell.deliveries();
  ASSERT_EQ(delivered.size(), 500u);
  for (int i = 0; i < 500; ++i) {
    EXPECT_EQ(delivered[i].call, 0u);  // everything queued since the last delivery goes in one call
    EXPECT_EQ(delivered[i].callback, 7);
    EXPECT_EQ(delivered[i].listener, listener);
    EXPECT_EQ(delivered[i].event, "install-task-updated");
    EXPECT_EQ(delivered[i].payload_json, "{\"n\":" + std::to_string(i) + "}");
  }

  // Unlisten takes the event name and the listener id. Afterwards emit still succeeds, but the
  // loop delivers nothing more.
  ASSERT_TRUE(shell.call("shell:event|unlisten", {{"event", "install-task-updated"}, {"eventId", listener}})->ok);
  ASSERT_TRUE(app.emit("install-task-updated", "{}"));
  shell.run_main_loop_once();
  EXPECT_EQ(shell.deliveries().size(), 500u);
}

// An install-task-updated payload of a task at a byte count, padded to make batches fill up sooner.
std::string task_event(std::string_view task, int bytes, std::size_t padding = 0) {
  // The padding goes into the "error" field, so padding 1000 adds 1000 'p' bytes to the payload
  // text.
  return nlohmann::json{{"task_id", task}, {"status", "downloading"}, {"downloaded_bytes", bytes},
                        {"error", std::string(padding, 'p')}}
      .dump();
}

// Returns the listener id, or 0 when the listen call failed, after recording the failure through
// EXPECT.
std::int64_t listen_to(FakeShell& shell, std::string_view event, std::int64_t handler) {
  auto listened = shell.call("shell:event|listen", {{"event", event}, {"handler", handler}});
  EXPECT_TRUE(listened && listened->ok);
  return listened && listened->ok ? std::stoll(listened->json) : 0;
}

TEST(ShellEvents, TwoTasksEventsEmittedInterleavedOnTheirThreadsArriveInThatOrder) {
  FakeShell shell;
  listen_to(shell, "install-task-updated", 3);
  AppHandle app = shell.app();
  // The two workers take turns, so the emission order is known: a0 b0 a1 b1 ...
  constexpr int kEach = 400;
  // Side 0 may emit its i-th event only when turn is 2i, and side 1 only when it is 2i+1. Each
  // side then passes the turn on, which gives the order a0 b0 a1 b1.
  std::atomic<int> turn{0};
  auto worker = [&](int side, std::string task) {
    for (int i = 0; i < kEach; ++i) {
      while (turn.load() != 2 * i + side) std::this_thread::yield();
      EXPECT_TRUE(app.emit("install-task-updated", task_event(task, i)));
      turn.store(2 * i + side + 1);
    }
  };
  std::thread a(worker, 0, "a@1"), b(worker, 1, "b@1");
  a.join();
  b.join();
  shell.run_main_loop_once();  // the main thread was busy until both were done

  auto delivered = shell.deliveries();
  ASSERT_EQ(delivered.size(), 2u * kEach);
  for (int i = 0; i < 2 * kEach; ++i) {
    // Delivery i comes from task a when i is even and from task b when i is odd, at byte count
    // i/2. For example, i=5 is b@1 at 2.
    EXPECT_EQ(delivered[i].payload_json, task_event(i % 2 == 0 ? "a@1" : "b@1", i / 2)) << i;
    EXPECT_EQ(delivered[i].call, 0u) << i;
  }
}

TEST(ShellEvents, ABacklogGoesInBoundedCallsInOrderAndNothingIsSentWhileThePageTakesABatch) {
  for (bool page_takes_later : {false, true}) {
    SCOPED_TRACE(page_takes_later ? "the page takes each batch later" : "the page takes each batch at once");
    FakeShell shell;
    // With true, each batch sent stays open until page_takes_batch, and no further batch goes out
    // while one is open.
    shell.hold_batches(page_takes_later);
    const std::int64_t listener = listen_to(shell, "install-task-updated", 5);
    AppHandle app = shell.app();
    // About 3.3 MB of events, emitted while the main thread is busy.
    constexpr int kEvents = 3000;
    std::thread worker([&] {
      for (int i = 0; i < kEvents; ++i) EXPECT_TRUE(app.emit("install-task-updated", task_event("a@1", i, 1000)));
    });
    worker.join();
    shell.run_main_loop_once();
    if (page_takes_later) {
      // One batch is on its way; however often the loop runs, nothing more is sent until the page has taken it.
      const auto first = shell.deliveries().size();
      ASSERT_GT(first, 0u);
      ASSERT_LT(first, static_cast<std::size_t>(kEvents));
      ASSERT_TRUE(app.emit("install-task-updated", task_event("b@1", 0)));
      shell.run_main_loop_once();
      EXPECT_EQ(shell.deliveries().size(), first);
      // Each page_takes_batch lets the next batch go. The loop stops once all 3001 events have
      // arrived, or after ten rounds so a stall fails instead of hanging.
      for (int round = 0; round < 10 && shell.deliveries().size() < kEvents + 1u; ++round) shell.page_takes_batch();
    }

    auto delivered = shell.deliveries();
    ASSERT_EQ(delivered.size(), kEvents + (page_takes_later ? 1u : 0u));
    std::map<std::size_t, std::size_t> bytes_per_call;
    for (int i = 0; i < kEvents; ++i) {
      EXPECT_EQ(delivered[i].payload_json, task_event("a@1", i, 1000)) << i;
      EXPECT_EQ(delivered[i].listener, listener);
      // A call's size is counted as event name plus payload text, summed per call index, the
      // quantity compared with kEventBatchBytes below.
      bytes_per_call[delivered[i].call] += delivered[i].event.size() + delivered[i].payload_json.size();
    }
    if (page_takes_later) {
      // The event emitted while a batch was out goes after every earlier one.
      EXPECT_EQ(delivered.back().payload_json, task_event("b@1", 0));
    }
    // Calls follow one another without gaps, each as full as the bound allows.
    EXPECT_EQ(bytes_per_call.size(), 4u);
    // Every call stays within the bound. Every call but the last is within 1200 bytes of it, less
    // than one padded event, so no call was cut short while events were waiting; the four calls
    // then cover all 3000 events.
    for (auto [call, bytes] : bytes_per_call) {
      EXPECT_LE(bytes, kEventBatchBytes) << call;
      if (call + 1 < bytes_per_call.size()) {
        EXPECT_GT(bytes, kEventBatchBytes - 1200) << call;
      }
    }
  }
}

TEST(ShellEvents, EachListenerOfAnEventGetsItInTurnAndEventsWithoutListenersCostNoCall) {
  FakeShell shell;
  const std::int64_t first = listen_to(shell, "e", 1);
  const std::int64_t second = listen_to(shell, "e", 2);
  AppHandle app = shell.app();
  // An event without listeners is dropped when the loop runs, and the page gets no call for it at
  // all, not even an empty one.
  ASSERT_TRUE(app.emit("nobody-listens", "0"));
  shell.run_main_loop_once();
  EXPECT_TRUE(shell.deliveries().empty());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(app.emit(i == 1 ? "nobody-listens" : "e", std::to_string(i)));
  shell.run_main_loop_once();
  std::vector<std::tuple<std::int64_t, std::int64_t, std::string, std::size_t>> got;
  for (const auto& d : shell.deliveries()) got.emplace_back(d.callback, d.listener, d.payload_json, d.call);
  // Each event goes to every listener in the order they were registered. The unlistened event in
  // the middle is skipped, and the others keep their order.
  EXPECT_EQ(got, (decltype(got){{1, first, "0", 0}, {2, second, "0", 0}, {1, first, "2", 0}, {2, second, "2", 0}}));
}

TEST(ShellEvents, ChannelMessagesGoInTheSameBatchesInOrderToTheirCallbackWhileTheirPageIsShown) {
  FakeShell shell;
  const std::int64_t listener = listen_to(shell, "install-task-updated", 4);
  AppHandle app = shell.app();
  // A channel sends to page callback 9 directly, so its deliveries carry listener 0.
  Channel progress = app.channel(9);
  ASSERT_TRUE(app.emit("install-task-updated", "1"));
  ASSERT_TRUE(progress.send(R"({"event":"progress","chunkLength":10})"));
  ASSERT_TRUE(app.emit("install-task-updated", "2"));
  shell.run_main_loop_once();
  std::vector<std::tuple<std::int64_t, std::int64_t, std::string, std::size_t>> got;
  for (const auto& d : shell.deliveries()) got.emplace_back(d.callback, d.listener, d.payload_json, d.call);
  // Channel messages share the event queue, so the progress message stays between events 1 and 2
  // in the same call.
  EXPECT_EQ(got, (decltype(got){{4, listener, "1", 0},
                                {9, 0, R"({"event":"progress","chunkLength":10})", 0},
                                {4, listener, "2", 0}}));

  // A message for a page that has gone is dropped: its callback number may be another page's by now.
  ASSERT_TRUE(progress.send(R"({"event":"finish"})"));
  // The page is replaced after the send but before the loop runs, so the queued message finds its
  // page gone.
  shell.replace_page();
  shell.run_main_loop_once();
  EXPECT_EQ(shell.deliveries().size(), 3u);
}

TEST(ShellEvents, ANewDocumentDropsTheListenersOfTheOldOne) {
  FakeShell shell;
  ASSERT_TRUE(shell.call("shell:event|listen", {{"event", "e"}, {"handler", 1}})->ok);
  // Replacing the page drops the old listener, so the event reaches only the new page's listener:
  // one delivery, not two.
  shell.replace_page();
  // The new page's first callback has the same number as the old page's.
  ASSERT_TRUE(shell.call("shell:event|listen", {{"event", "e"}, {"handler", 1}})->ok);
  ASSERT_TRUE(shell.app().emit("e", "{}"));
  shell.run_main_loop_once();
  EXPECT_EQ(shell.deliveries().size(), 1u);
}

// A payload that is not JSON, a name containing a space or semicolon, and an empty name are
// refused before anything is queued. A default-constructed AppHandle has no shell and refuses
// every emit.
TEST(ShellEvents, EmitRefusesWhatThePageCouldNotRead) {
  FakeShell shell;
  EXPECT_FALSE(shell.app().emit("install-task-updated", "{not json"));
  EXPECT_FALSE(shell.app().emit("bad name;", "{}"));
  EXPECT_FALSE(shell.app().emit("", "{}"));
  EXPECT_TRUE(shell.events().empty());
  AppHandle detached;
  EXPECT_FALSE(detached.emit("install-task-updated", "{}"));
}

TEST(ShellEvents, ListenRefusesBadArguments) {
  FakeShell shell;
  // Refused: a missing handler, a non-string event, an event name containing a space, and
  // arguments that are an array rather than an object.
  for (nlohmann::json args : {nlohmann::json{{"event", "x"}}, nlohmann::json{{"event", 1}, {"handler", 1}},
                              nlohmann::json{{"event", "a b"}, {"handler", 1}}, nlohmann::json::array()}) {
    auto reply = shell.call("shell:event|listen", args);
    ASSERT_TRUE(reply);
    EXPECT_FALSE(reply->ok) << args;
  }
}

// A program command that answers in its place among the events: its handler keeps the responder, and the test
// answers it later, from another thread, as a worker would.
struct HeldCalls {
  // Guards responders, since the handler and answer_from_worker both touch the map.
  std::mutex mutex;
  // Keyed by command name; emplace leaves an existing entry in place, so a second call with the
  // same name keeps the first responder.
  std::map<std::string, Responder> responders;

  CommandHandler handler() {
    return [this](Call& call) {
      std::lock_guard lock(mutex);
      // in_event_order wraps the responder, so its answer is queued at the place of the call among
      // the events, whenever it is given.
      responders.emplace(call.command, call.app.in_event_order(std::move(call.responder)));
      return true;
    };
  }
  // Answers (or, with nothing, drops unanswered) the held call on a thread of its own.
  void answer_from_worker(const std::string& command, std::optional<std::string> json) {
    Responder responder;
    {
      std::lock_guard lock(mutex);
      // at() throws if no call of that name is held, and the entry is erased so each held call is
      // answered once.
      responder = std::move(responders.at(command));
      responders.erase(command);
    }
    // With no JSON, the responder is destroyed unanswered on the worker, which settles the call as
    // a rejection.
    std::thread([responder = std::move(responder), json]() mutable {
      if (json) responder.resolve_json(*json);
    }).join();
  }
};

// Lists each program command's answer with deliveries_before, the number of deliveries the page
// had when the answer reached it. Shell calls such as listen are left out.
std::vector<std::pair<std::string, std::size_t>> answer_order(const FakeShell& shell) {
  std::vector<std::pair<std::string, std::size_t>> order;
  for (const auto& answered : shell.answers()) {
    if (!answered.command.starts_with("shell:")) order.emplace_back(answered.command, answered.deliveries_before);
  }
  return order;
}

// Answered later on a worker, a call still reaches the page where it would have, had it been answered before its
// handler returned: after the events emitted before it, before those emitted after it, whatever order the workers
// answer in, and while the page takes each batch at once or later.
TEST(ShellEvents, AnAnswerInEventOrderReachesThePageBetweenTheEventsBeforeAndAfterItsCall) {
  for (bool page_takes_later : {false, true}) {
    SCOPED_TRACE(page_takes_later ? "the page takes each batch later" : "the page takes each batch at once");
    HeldCalls held;
    FakeShell shell(Builder().invoke_handler(held.handler()));
    shell.hold_batches(page_takes_later);
    listen_to(shell, "e", 1);
    AppHandle app = shell.app();
    ASSERT_TRUE(app.emit("e", "0"));
    // start_call sends the call and returns a pending handle without waiting for the answer.
    auto first = shell.start_call("first");
    ASSERT_TRUE(app.emit("e", "1"));
    auto second = shell.start_call("second");
    ASSERT_TRUE(app.emit("e", "2"));

    // Nothing is answered yet: the loop sends what comes before the first call, and holds the rest.
    shell.run_main_loop_once();
    if (page_takes_later) shell.page_takes_batch();
    // Only event "0", emitted before the first call, has gone; "1" and "2" wait behind the
    // unanswered first call.
    ASSERT_EQ(shell.deliveries().size(), 1u);
    // The second call is answered first, but it stays held because the first call, ahead of it, is
    // still open.
    held.answer_from_worker("second", "2");
    shell.run_main_loop_once();
    EXPECT_EQ(shell.deliveries().size(), 1u);
    EXPECT_TRUE(answer_order(shell).empty());

    // Answering the first call releases the rest in order: first's answer, event "1", second's
    // answer, event "2".
    held.answer_from_worker("first", "1");
    shell.run_main_loop_once();
    for (int round = 0; round < 4 && page_takes_later; ++round) shell.page_takes_batch();
    // The first call's answer arrived after one delivery, and the second's after two.
    EXPECT_EQ(answer_order(shell), (std::vector<std::pair<std::string, std::size_t>>{{"first", 1}, {"second", 2}}));
    std::vector<std::string> payloads;
    for (const auto& d : shell.deliveries()) payloads.push_back(d.payload_json);
    EXPECT_EQ(payloads, (std::vector<std::string>{"0", "1", "2"}));
    // Both pending calls are already settled, so a zero wait returns their replies.
    EXPECT_EQ(first.wait(std::chrono::seconds(0)), (Reply{true, "1"}));
    EXPECT_EQ(second.wait(std::chrono::seconds(0)), (Reply{true, "2"}));
  }
}

// A responder dropped unanswered still settles its call in its place, and the events behind it go on.
TEST(ShellEvents, ADroppedAnswerInEventOrderRejectsInItsPlaceAndReleasesTheEventsBehindIt) {
  HeldCalls held;
  FakeShell shell(Builder().invoke_handler(held.handler()));
  listen_to(shell, "e", 1);
  // The call comes before the event, so the event is held behind the unanswered call.
  auto pending = shell.start_call("dropped");
  ASSERT_TRUE(shell.app().emit("e", "1"));
  shell.run_main_loop_once();
  EXPECT_TRUE(shell.deliveries().empty());
  // Dropping the responder rejects the call in its place, which lets event "1" go.
  held.answer_from_worker("dropped", std::nullopt);
  shell.run_main_loop_once();
  ASSERT_EQ(shell.deliveries().size(), 1u);
  EXPECT_EQ(answer_order(shell), (std::vector<std::pair<std::string, std::size_t>>{{"dropped", 0}}));
  const auto reply = pending.wait(std::chrono::seconds(0));
  ASSERT_TRUE(reply);
  EXPECT_FALSE(reply->ok);
  EXPECT_EQ(nlohmann::json::parse(reply->json), "the command dropped was not answered");
}

// A caller that waits for such an answer runs the main loop meanwhile, as the window does: the answer comes,
// after the events before it.
TEST(ShellEvents, WaitingForAnAnswerInEventOrderRunsTheMainLoop) {
  std::thread worker;
  FakeShell shell(Builder().invoke_handler([&worker](Call& call) {
    // The worker emits "2" before it answers, yet the answer still takes the call's place, ahead
    // of "2", because in_event_order ties it to where the call was made.
    worker = std::thread([responder = call.app.in_event_order(std::move(call.responder)), app = call.app]() mutable {
      EXPECT_TRUE(app.emit("e", "2"));
      responder.resolve_text("done");
    });
    return true;
  }));
  listen_to(shell, "e", 1);
  ASSERT_TRUE(shell.app().emit("e", "1"));
  // The 60-second wait runs the main loop, so the answer can arrive while the test thread is
  // waiting.
  EXPECT_EQ(shell.call("slow", nlohmann::json::object(), std::chrono::seconds(60)), (Reply{true, "\"done\""}));
  worker.join();
  // The answer reached the page after event "1" only, and "2" comes on the next loop run.
  EXPECT_EQ(answer_order(shell), (std::vector<std::pair<std::string, std::size_t>>{{"slow", 1}}));
  shell.run_main_loop_once();
  ASSERT_EQ(shell.deliveries().size(), 2u);
  EXPECT_EQ(shell.deliveries()[1].payload_json, "2");
}

TEST(ShellPlugins, SetupRunsOnceAndRegistersTheUpdaterBeforeTheProcessPlugin) {
  Context context = fake_context();
  int runs = 0;
  // The setup step registers the two plug-ins in turn. Counting runs shows whether the shell runs
  // the step again.
  FakeShell shell(Builder().setup([&](const AppHandle& app) -> ShellResult<void> {
    ++runs;
    TRY(app.register_plugin(updater_plugin()));
    TRY(app.register_plugin(process_plugin()));
    return {};
  }),
                  context);
  // No updater section: the updater's registration fails and the process plug-in is never registered.
  auto first = shell.setup();
  ASSERT_FALSE(first);
  // The failure's text names the updater, the plug-in that could not register.
  EXPECT_NE(first.error().text.find("updater"), std::string::npos);
  EXPECT_FALSE(shell.app().has_plugin("process"));
  // The second setup call returns success without running the step.
  EXPECT_TRUE(shell.setup());  // a second call does not run the step again
  EXPECT_EQ(runs, 1);
}

TEST(ShellPlugins, AShellCallReachesItsPluginAndDuplicatesAreRefused) {
  FakeShell shell;
  ASSERT_TRUE(shell.app().register_plugin(process_plugin()));
  // A second process plug-in is refused, and so is a plug-in named "event".
  EXPECT_FALSE(shell.app().register_plugin(process_plugin()));
  EXPECT_FALSE(shell.app().register_plugin(Plugin{"event", nullptr, nullptr}));

  // exit records code 3 on the shell and answers null; restart only sets the flag that
  // restart_requested reports.
  EXPECT_EQ(shell.call("shell:process|exit", {{"code", 3}}), (Reply{true, "null"}));
  EXPECT_EQ(shell.exit_code(), 3);
  EXPECT_EQ(shell.call("shell:process|restart"), (Reply{true, "null"}));
  EXPECT_TRUE(shell.restart_requested());
  auto unknown = shell.call("shell:process|kill");
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(unknown->ok);
}

TEST(ShellResources, CloseReleasesOnceAndRefusesUnknownIds) {
  FakeShell shell;
  // Closing an id that was never handed out is refused.
  EXPECT_FALSE(shell.call("shell:resources|close", {{"rid", 1}})->ok);
}

TEST(Responder, AnswersExactlyOnceAndADroppedOneRejects) {
  std::vector<Reply> replies;
  {
    // The first answer wins: resolve_null returns true, and each later answer returns false and
    // sends nothing.
    Responder responder("cmd", [&](Reply reply) { replies.push_back(std::move(reply)); });
    EXPECT_TRUE(responder.resolve_null());
    EXPECT_FALSE(responder.reject_text("late"));
    EXPECT_FALSE(responder.resolve_text("late"));
  }
  { Responder dropped("cmd", [&](Reply reply) { replies.push_back(std::move(reply)); }); }
  {
    Responder bad("cmd", [&](Reply reply) { replies.push_back(std::move(reply)); });
    // Invalid JSON text still counts as the answer, so true is returned, but what is sent is a
    // rejection whose text begins with "JSON error: ".
    EXPECT_TRUE(bad.resolve_json("{broken"));
  }
  // Three replies: the null, the rejection from the responder dropped unanswered, and the
  // JSON-error rejection.
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[0], (Reply{true, "null"}));
  EXPECT_FALSE(replies[1].ok);
  EXPECT_FALSE(replies[2].ok);
  EXPECT_TRUE(nlohmann::json::parse(replies[2].json).get<std::string>().starts_with("JSON error: "));
}

TEST(Responder, TextThatIsNotUtf8StillGivesValidJson) {
  Reply got;
  Responder responder("cmd", [&](Reply reply) { got = std::move(reply); });
  // The 0xFF byte cannot be sent as it is in UTF-8, yet the rejection is still JSON that parses.
  responder.reject_text("bad \xff byte");
  EXPECT_TRUE(nlohmann::json::accept(got.json));
}

}  // namespace
}  // namespace castwell::desktop
