// The updater plug-in: its registration from the configuration's updater section, and the page's side of the
// check, the handle and the download's progress, over a backend whose answers the tests set.
#include "castwell/desktop/updater.hpp"

#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "castwell/desktop/base64.hpp"
#include "castwell/desktop/fake_shell.hpp"

namespace castwell::desktop {
namespace {

// Base64 of the text's bytes, used to build settings in the form the updater reads.
std::string b64(std::string_view text) { return base64_encode(std::vector<std::uint8_t>(text.begin(), text.end())); }

// A key setting as the build writes it: the minisign public key file in base64, here with the given algorithm
// marker, key length and the key id its comment names.
std::string pubkey(std::string_view marker = "Ed", std::size_t key_bytes = 32,
                   std::string_view comment_id = "312A231C150E0700") {
  // The marker is followed by 8 + key_bytes generated bytes: 8 id bytes, then the key. Each byte
  // is i*7 truncated to eight bits, so i=37 gives 259, stored as 3.
  std::vector<std::uint8_t> key(marker.begin(), marker.end());
  for (std::size_t i = 0; i < 8 + key_bytes; ++i) key.push_back(static_cast<std::uint8_t>(i * 7));
  // The key file is the comment line and the base64 key line, each ending in a newline, and the
  // whole file is base64 encoded once more.
  return b64("untrusted comment: minisign public key: " + std::string(comment_id) + "\n" + base64_encode(key) + "\n");
}

// Builds an updater section with the given endpoints and key, and passive install mode for
// Windows.
nlohmann::json section(std::string key, nlohmann::json endpoints = {"https://downloads.vorn.example/u.json"}) {
  return {{"endpoints", endpoints}, {"pubkey", key}, {"windows", {{"installMode", "passive"}}}};
}

TEST(UpdaterPlugin, RegistersOnlyWithAWellFormedSection) {
  struct Case {
    nlohmann::json settings;
    bool ok;
  };
  // Only the first case registers. The others lack the section, have an empty key or non-base64
  // text, lack the comment line, use marker "ED" or a 31-byte key, name another key id, have no
  // endpoints or a plain http one, or use an unknown install mode.
  const std::vector<Case> cases = {
      {section(pubkey()), true},
      {nlohmann::json(), false},
      {section(""), false},
      {section("not base64!"), false},
      {section(b64("no comment line")), false},
      {section(pubkey("ED")), false},
      {section(pubkey("Ed", 31)), false},
      {section(pubkey("Ed", 32, "0000000000000000")), false},  // the comment names another key
      {section(pubkey(), nlohmann::json::array()), false},
      {section(pubkey(), {"http://plain.example/u.json"}), false},
      {{{"endpoints", {"https://a/u.json"}}, {"pubkey", pubkey()}, {"windows", {{"installMode", "loud"}}}}, false},
  };
  for (const auto& c : cases) {
    Context context = fake_context();
    // A null setting leaves the updater entry out of the context entirely.
    if (!c.settings.is_null()) context.plugins["updater"] = c.settings;
    FakeShell shell(Builder(), context);
    auto registered = shell.app().register_plugin(updater_plugin());
    // Registration and has_plugin agree, so a failed registration leaves no half-registered
    // plug-in.
    EXPECT_EQ(registered.has_value(), c.ok) << c.settings;
    EXPECT_EQ(shell.app().has_plugin("updater"), c.ok);
  }
}

TEST(UpdaterPlugin, WithoutABackendItsCommandsAnswerWithAText) {
  Context context = fake_context();
  context.plugins["updater"] = section(pubkey());
  FakeShell shell(Builder(), context);
  ASSERT_TRUE(shell.app().register_plugin(updater_plugin()));
  // Registered without a backend, every updater command, the separate download and install
  // included, is rejected with a JSON string.
  for (const char* command : {"check", "download_and_install", "download", "install"}) {
    auto reply = shell.call(std::string("shell:updater|") + command, {{"timeout", 8000}});
    ASSERT_TRUE(reply) << command;
    EXPECT_FALSE(reply->ok) << command;
    EXPECT_TRUE(nlohmann::json::parse(reply->json).is_string()) << command;
  }
}

UpdateOffer sample_offer() {
  UpdateOffer offer;
  offer.version = "0.1.7";
  offer.current_version = "0.1.6";
  offer.notes = "修复了更新检查\n\"引号\"";
  offer.url = "https://downloads.vorn.example/castwell-0.1.7-linux-x86_64.tar.gz";
  offer.signature = "c2lnbmF0dXJl";
  return offer;
}

// A backend whose answers the test sets, recording what it was asked.
struct ScriptedBackend {
  // Guards the recorded fields, since the backend is called from shell calls and, in one test,
  // from a thread started by std::async.
  std::mutex mutex;
  // Set to an empty optional to mean there is no update, or to fail(...) for a failed check.
  Expected<std::optional<UpdateOffer>, std::string> check_answer = std::optional<UpdateOffer>(sample_offer());
  std::string current_version;
  std::chrono::milliseconds timeout{0};
  std::vector<std::string> installed_versions;
  // By default it reports a 10-byte download as chunks of 4 and 6, which sum to 10, and then
  // succeeds.
  std::function<Expected<void, std::string>(const UpdateProgress&)> install = [](const UpdateProgress& progress) {
    progress.start(std::uint64_t{10});
    progress.chunk(4);
    progress.chunk(6);
    progress.finish();
    return Expected<void, std::string>();
  };

  UpdaterBackend backend() {
    UpdaterBackend b;
    b.check = [this](const UpdaterConfig& config, std::string_view current, std::chrono::milliseconds limit)
        -> Expected<std::optional<UpdateOffer>, std::string> {
      std::lock_guard lock(mutex);
      // Every check must get the endpoints from the updater section that SetUp installs.
      EXPECT_EQ(config.endpoints, std::vector<std::string>{"https://downloads.vorn.example/u.json"});
      current_version = std::string(current);
      timeout = limit;
      return check_answer;
    };
    b.download_and_install = [this](const UpdaterConfig&, const UpdateOffer& offer,
                                    const UpdateProgress& progress) -> Expected<void, std::string> {
      {
        std::lock_guard lock(mutex);
        // The version is recorded before the install runs, so a failing install is recorded too.
        installed_versions.push_back(offer.version);
      }
      return install(progress);
    };
    return b;
  }
};

// Registers the updater with the scripted backend. scripted is declared before shell, so it is
// destroyed after the shell that calls it.
class UpdaterFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    Context context = fake_context();
    context.plugins["updater"] = section(pubkey());
    shell = std::make_unique<FakeShell>(Builder(), context);
    ASSERT_TRUE(shell->app().register_plugin(updater_plugin(scripted.backend())));
  }

  // Returns the parsed value of a successful reply, or a JSON null when no reply came.
  nlohmann::json ok(const std::string& command, nlohmann::json args = nlohmann::json::object()) {
    auto reply = shell->call(command, std::move(args));
    EXPECT_TRUE(reply) << command;
    if (!reply) return nullptr;
    EXPECT_TRUE(reply->ok) << command << ": " << reply->json;
    return nlohmann::json::parse(reply->json);
  }
  // Returns the rejection text, or an empty string when no reply came.
  std::string rejected(const std::string& command, nlohmann::json args = nlohmann::json::object()) {
    auto reply = shell->call(command, std::move(args));
    EXPECT_TRUE(reply) << command;
    if (!reply) return {};
    EXPECT_FALSE(reply->ok) << command << ": " << reply->json;
    return nlohmann::json::parse(reply->json).get<std::string>();
  }

  ScriptedBackend scripted;
  std::unique_ptr<FakeShell> shell;
};

TEST_F(UpdaterFlow, ACheckAnswersNullOrAHandleWithTheOffer) {
  const nlohmann::json offer = ok("shell:updater|check", {{"timeout", 8000}});
  ASSERT_TRUE(offer.is_object());
  EXPECT_TRUE(offer["rid"].is_number_integer());
  // The handle carries the offer, with notes under "body" and "date" null, since the sample offer
  // sets none.
  EXPECT_EQ(offer, (nlohmann::json{{"rid", offer["rid"]}, {"version", "0.1.7"}, {"currentVersion", "0.1.6"},
                                   {"body", "修复了更新检查\n\"引号\""}, {"date", nullptr}}));
  // The backend was given the current version 0.1.6 and the time-out in milliseconds.
  EXPECT_EQ(scripted.current_version, "0.1.6");
  EXPECT_EQ(scripted.timeout, std::chrono::milliseconds(8000));

  scripted.check_answer = std::optional<UpdateOffer>();
  // A check that finds no update answers null, with no handle.
  EXPECT_TRUE(ok("shell:updater|check", {{"timeout", 8000}}).is_null());
  // Without a time-out the check gets the default one; a time-out that is not a positive integer is refused.
  ok("shell:updater|check");
  EXPECT_EQ(scripted.timeout, kDefaultCheckTimeout);
  // Zero, a negative number, a string and a fraction are each refused.
  for (const nlohmann::json& bad : {nlohmann::json(0), nlohmann::json(-5), nlohmann::json("8000"), nlohmann::json(1.5)})
    rejected("shell:updater|check", {{"timeout", bad}});

  scripted.check_answer = fail(std::string("update check failed: operation timed out"));
  // A backend failure's text reaches the page unchanged.
  EXPECT_EQ(rejected("shell:updater|check", {{"timeout", 8000}}), "update check failed: operation timed out");
}

TEST_F(UpdaterFlow, TheHandleIsHeldUntilClosedOrThePageIsReplaced) {
  const std::int64_t first = ok("shell:updater|check", {{"timeout", 8000}})["rid"];
  const std::int64_t second = ok("shell:updater|check", {{"timeout", 8000}})["rid"];
  // Each check hands out a new handle.
  EXPECT_NE(first, second);
  EXPECT_TRUE(ok("shell:resources|close", {{"rid", first}}).is_null());
  // A handle closes once; closing it again is refused, and the closed handle no longer works for
  // an install.
  rejected("shell:resources|close", {{"rid", first}});
  EXPECT_EQ(rejected("shell:updater|download_and_install", {{"rid", first}, {"onEvent", 3}}), "invalid update handle");

  // Replacing the page releases the handles still open, so second is invalid without having been
  // closed.
  shell->replace_page();
  EXPECT_EQ(rejected("shell:updater|download_and_install", {{"rid", second}, {"onEvent", 3}}),
            "invalid update handle");
  rejected("shell:resources|close", {{"rid", second}});
  EXPECT_TRUE(scripted.installed_versions.empty());
}

TEST_F(UpdaterFlow, DownloadAndInstallSendsItsProgressToThePageCallbackInOrder) {
  const std::int64_t rid = ok("shell:updater|check", {{"timeout", 8000}})["rid"];
  // Events and progress share the queue: an event emitted before the install stays ahead of its messages.
  ASSERT_TRUE(ok("shell:event|listen", {{"event", "other"}, {"handler", 5}}).is_number_integer());
  ASSERT_TRUE(shell->app().emit("other", "1"));
  EXPECT_TRUE(ok("shell:updater|download_and_install", {{"rid", rid}, {"onEvent", 9}}).is_null());
  // Five deliveries: the "other" event and the install's four progress messages.
  ASSERT_TRUE(shell->wait_for_events(5));
  shell->run_main_loop_once();

  const auto delivered = shell->deliveries();
  ASSERT_EQ(delivered.size(), 5u);
  EXPECT_EQ(delivered[0].callback, 5);
  std::vector<nlohmann::json> messages;
  for (std::size_t i = 1; i < delivered.size(); ++i) {
    EXPECT_EQ(delivered[i].callback, 9);
    EXPECT_EQ(delivered[i].listener, 0);  // the page hands the message itself to the callback
    messages.push_back(nlohmann::json::parse(delivered[i].payload_json));
  }
  // The messages are start with the content length, one progress message per chunk, and finish.
  EXPECT_EQ(messages, (std::vector<nlohmann::json>{{{"event", "start"}, {"contentLength", 10}},
                                                   {{"event", "progress"}, {"chunkLength", 4}},
                                                   {{"event", "progress"}, {"chunkLength", 6}},
                                                   {{"event", "finish"}}}));
  EXPECT_EQ(scripted.installed_versions, std::vector<std::string>{"0.1.7"});

  scripted.install = [](const UpdateProgress& progress) -> Expected<void, std::string> {
    // A start with no known length is written with "contentLength": null, and that message is
    // still delivered although the install then fails.
    progress.start(std::nullopt);
    return fail(std::string("update refused: the package does not match its signature"));
  };
  EXPECT_EQ(rejected("shell:updater|download_and_install", {{"rid", rid}, {"onEvent", 9}}),
            "update refused: the package does not match its signature");
  shell->run_main_loop_once();
  EXPECT_EQ(nlohmann::json::parse(shell->deliveries().back().payload_json),
            (nlohmann::json{{"event", "start"}, {"contentLength", nullptr}}));
}

TEST_F(UpdaterFlow, OneInstallAtATimeAndProgressOfAReplacedPageIsDropped) {
  const std::int64_t rid = ok("shell:updater|check", {{"timeout", 8000}})["rid"];
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> started;
  // The install reports its start and signals started, then blocks until released.
  scripted.install = [&, released](const UpdateProgress& progress) -> Expected<void, std::string> {
    progress.start(std::uint64_t{1});
    started.set_value();
    released.wait();
    progress.chunk(1);
    progress.finish();
    return {};
  };
  // The call runs on another thread with a 20-second limit, so the test thread can act during the
  // install.
  auto pending = std::async(std::launch::async, [&] {
    return shell->call("shell:updater|download_and_install", {{"rid", rid}, {"onEvent", 9}}, std::chrono::seconds(20));
  });
  // Waiting for started ensures the second attempt overlaps the first.
  started.get_future().wait();
  EXPECT_EQ(rejected("shell:updater|download_and_install", {{"rid", rid}, {"onEvent", 9}}),
            "an update is already being installed");
  shell->replace_page();  // the new page's callback 9 is another callback
  release.set_value();
  auto reply = pending.get();
  ASSERT_TRUE(reply);
  EXPECT_TRUE(reply->ok);
  shell->run_main_loop_once();
  // Nothing from that install reaches the new page, not even the start message sent before the
  // replacement.
  EXPECT_TRUE(shell->deliveries().empty());

  // The slot is free again once an install has ended.
  scripted.install = [](const UpdateProgress&) -> Expected<void, std::string> { return {}; };
  // Once the install has ended, a new handle can start another install, which answers null.
  const std::int64_t again = ok("shell:updater|check", {{"timeout", 8000}})["rid"];
  EXPECT_TRUE(ok("shell:updater|download_and_install", {{"rid", again}, {"onEvent", 2}}).is_null());
}

TEST_F(UpdaterFlow, BadArgumentsAndTheSeparateCommandsAreRefused) {
  const std::int64_t rid = ok("shell:updater|check", {{"timeout", 8000}})["rid"];
  // A missing rid or a rid given as a string counts as an invalid handle; a missing onEvent gives
  // its own text.
  EXPECT_EQ(rejected("shell:updater|download_and_install", {{"onEvent", 3}}), "invalid update handle");
  EXPECT_EQ(rejected("shell:updater|download_and_install", {{"rid", rid}}), "invalid progress callback");
  EXPECT_EQ(rejected("shell:updater|download_and_install", {{"rid", std::to_string(rid)}, {"onEvent", 3}}),
            "invalid update handle");
  for (const char* command : {"shell:updater|download", "shell:updater|install"})
    EXPECT_NE(rejected(command, {{"rid", rid}}).find("download_and_install"), std::string::npos);
  // None of the refused calls reached the backend.
  EXPECT_TRUE(scripted.installed_versions.empty());
}

}  // namespace
}  // namespace castwell::desktop
