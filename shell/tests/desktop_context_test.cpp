/*
 * Tests the desktop context built from the generated app context. A fake shell passes the
 * program's own health command through, refuses shell calls the grant does not allow without
 * running them, and runs the granted process exit once its plug-in is registered. The window,
 * identifier, icon and updater plug-in settings must carry over from the app settings. The served
 * page must come with a policy holding a script hash.
 */
#include "castwell/shell/desktop_context.hpp"

#include <gtest/gtest.h>

#include <tuple>

#include "castwell/desktop/fake_shell.hpp"

namespace castwell::shell {
namespace {

// Builds the same context the program uses, from the embedded front end.
desktop::Context program_context() {
  auto app = generated_context(embedded_front_end());
  EXPECT_TRUE(app);
  return desktop_context(*app);
}

// Answers `health` only, as the program's dispatcher does for its own commands.
desktop::Builder health_only() {
  // Handles "health" and returns false for any other command, leaving it unhandled by this
  // handler. That is how the shell:-prefixed calls below reach the shell's own checks.
  return desktop::Builder().invoke_handler([](desktop::Call& call) {
    if (call.command != "health") return false;
    call.responder.resolve_text("ok");
    return true;
  });
}

// A reply's result is JSON, so a text result arrives as a JSON string and is decoded here.
std::string text_of(const desktop::Reply& reply) { return nlohmann::json::parse(reply.json).get<std::string>(); }

TEST(DesktopContext, ProgramCommandsPassAndShellCallsAreChecked) {
  desktop::FakeShell shell(health_only(), program_context());
  ASSERT_TRUE(shell.setup());

  const auto health = shell.call("health");
  ASSERT_TRUE(health);
  EXPECT_TRUE(health->ok);
  EXPECT_EQ(text_of(*health), "ok");

  const auto version = shell.call("shell:app|version");
  ASSERT_TRUE(version);
  EXPECT_TRUE(version->ok) << version->json;
  EXPECT_EQ(text_of(*version), "0.1.6");

  // Refused by the grant: rejected with a text, and nothing of it runs.
  for (const char* refused : {"shell:window|close", "shell:window|set_title", "shell:app|hide",
                              "shell:webview|create_webview"}) {
    const auto reply = shell.call(refused);
    ASSERT_TRUE(reply) << refused;
    EXPECT_FALSE(reply->ok) << refused;
    EXPECT_FALSE(text_of(*reply).empty()) << refused;
  }
  // No exit code has been set, which shows none of the refused calls ran anything.
  EXPECT_FALSE(shell.exit_code());

  // The process plug-in's exit is granted: once registered it runs.
  ASSERT_TRUE(shell.app().register_plugin(desktop::process_plugin()));
  // Arguments go as a JSON object. Because the grant allows process exit, code 3 is recorded as
  // the exit code.
  const auto exit = shell.call("shell:process|exit", {{"code", 3}});
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->ok) << exit->json;
  EXPECT_EQ(shell.exit_code(), 3);
}

TEST(DesktopContext, WindowIconAndPlugins) {
  const AppContext app = generated_context(embedded_front_end()).value();
  const desktop::Context context = desktop_context(app);
  ASSERT_EQ(context.windows.size(), 1u);
  const desktop::WindowConfig& window = context.windows[0];
  const WindowSettings& settings = app.config.windows[0];
  EXPECT_EQ(std::tie(window.label, window.title, window.url, window.center, window.resizable),
            std::tie(settings.label, settings.title, settings.url, settings.center, settings.resizable));
  EXPECT_EQ(std::tie(window.width, window.height, window.min_width, window.min_height),
            std::tie(settings.width, settings.height, settings.min_width, settings.min_height));
  EXPECT_EQ(context.identifier, "com.vorn.castwell");
  EXPECT_EQ(context.icon.width, 32);
  // 4096 bytes is 32 × 32 pixels × 4 bytes of RGBA.
  EXPECT_EQ(context.icon.rgba.size(), 4096u);
  EXPECT_TRUE(context.plugins.at("updater").at("pubkey").is_string());
}

TEST(DesktopContext, ServesThePageWithItsPolicy) {
  const desktop::Context context = program_context();
  const auto page = context.front_end.lookup("/index.html");
  ASSERT_TRUE(page);
  EXPECT_NE(page->find("<div id=\"app\"></div>"), std::string::npos);
  // Paths are matched case-sensitively.
  EXPECT_FALSE(context.front_end.lookup("/Index.html"));
  const std::string policy = context.front_end.policy_for("/index.html");
  // The configured policy comes first, and the script hash is appended as a script-src directive.
  EXPECT_TRUE(policy.starts_with("default-src 'self'; style-src 'self' 'unsafe-inline'; "));
  EXPECT_NE(policy.find("; script-src 'self' 'sha256-"), std::string::npos) << policy;
}

}  // namespace
}  // namespace castwell::shell
