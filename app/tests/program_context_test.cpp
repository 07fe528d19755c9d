// The shell's context made from the generated application context: what the window, the page's serving, the
// permission check and the set-up step get from it.
#include <gtest/gtest.h>

#include "castwell/app/dispatch.hpp"
#include "castwell/app/program_context.hpp"
#include "castwell/app/startup.hpp"
#include "castwell/desktop/fake_shell.hpp"
#include "castwell/desktop/page_bridge.hpp"
#include "castwell/testing/result_matchers.hpp"
#include "catalog_test_support.hpp"

namespace castwell::app {
namespace {

// Builds the context with the builder's default settings; EXPECT_THAT only records a failed build,
// so the calling test carries on with whatever value() yields.
desktop::Context program_context() {
  auto built = program_context_builder()();
  EXPECT_THAT(built, test_support::Succeeded());
  return std::move(built).value();
}

TEST(ProgramContext, CarriesTheWindowVersionAndIcon) {
  auto context = program_context();
  EXPECT_EQ(context.product_name, "VornAI管理器");
  EXPECT_EQ(context.version, "0.1.6");
  EXPECT_EQ(context.identifier, "com.vorn.castwell");
  ASSERT_EQ(context.windows.size(), 1u);
  const auto& window = context.windows.front();
  EXPECT_EQ(window.label, "main");
  EXPECT_EQ(window.title, "VornAI管理器");
  EXPECT_EQ((std::pair{window.width, window.height}), (std::pair{1440, 900}));
  EXPECT_EQ(window.min_width, 1040);
  EXPECT_EQ(window.min_height, 680);
  EXPECT_TRUE(window.center);
  EXPECT_EQ(context.icon.width, 32);
  // A 32 by 32 icon with four bytes per pixel (red, green, blue, alpha) gives 32 × 32 × 4 = 4096
  // bytes.
  EXPECT_EQ(context.icon.rgba.size(), 32u * 32u * 4u);
}

// The commands reach the network with the settings the context was built with (as the test program's flags give
// them): the built-in catalog's locations are on the context's download host, and the release manifest there is
// fetched through the context's trust, which the loopback server's certificate needs. A context without settings
// of its own gives the compiled-in host.
TEST(ProgramContext, TheCommandsUseTheDownloadHostAndTrustItCarries) {
  test::LoopbackHost host;
  host.server.serve("/download/fenlow/installer.json", test_support::HttpsResponse::bytes(test::manifest_text()));
  // The builder takes the loopback host's network settings, so the context points its download
  // host and trust at this server.
  auto built = program_context_builder(host.network())();
  ASSERT_THAT(built, test_support::Succeeded());
  desktop::FakeShell program(desktop::Builder().invoke_handler(dispatch_command), std::move(built).value());

  // A null source asks for the built-in catalog, whose locations are built from the context's
  // download host.
  const auto reply = program.call("load_catalog", {{"source", nullptr}});
  ASSERT_TRUE(reply && reply->ok) << (reply ? reply->json : "unanswered");
  // The reply's JSON holds the items in order; the first is expected to be the fenlow item.
  nlohmann::json fenlow = nlohmann::json::parse(reply->json)["items"][0];
  EXPECT_EQ(fenlow["download_url"], host.url("/download/fenlow/VornAI-Windows-1.9.49.zip"));
  EXPECT_EQ(fenlow["latest_release"]["version"], "2.0.0");
  // Only the manifest is requested: loading the catalog never fetches the package that
  // download_url names.
  EXPECT_EQ(host.requested_paths(), std::vector<std::string>{"/download/fenlow/installer.json"});

  // A shell built without a context of its own has no network settings, so network_settings falls
  // back to the compiled-in host and sets no trust.
  desktop::FakeShell without_settings;
  EXPECT_EQ(network_settings(without_settings.app()).download_host, shell::product::kDownloadHost);
  EXPECT_FALSE(network_settings(without_settings.app()).http.trust);
}

TEST(ProgramContext, ServesThePageWithItsPolicyAndTheScriptWithout) {
  auto context = program_context();
  // Serving "/" yields the page itself, which must carry its content policy.
  auto page = desktop::serve_embedded(context.front_end, "/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->content_type, "text/html");
  ASSERT_TRUE(page->policy);
  EXPECT_NE(page->policy->find("script-src 'self' 'sha256-"), std::string::npos);
  // The script's key is cut from the page text, from "/assets/" up to the first quote that ends
  // the attribute.
  auto script = page->bytes.find("/assets/");
  ASSERT_NE(script, std::string::npos);
  auto end = page->bytes.find_first_of("\"'", script);
  std::string key = page->bytes.substr(script, end - script);
  auto asset = desktop::serve_embedded(context.front_end, key);
  ASSERT_TRUE(asset) << key;
  // Only the page carries the policy; assets are served without one and not as HTML.
  EXPECT_FALSE(asset->policy) << key;
  EXPECT_NE(asset->content_type, "text/html") << key;
}

TEST(ProgramContext, GrantsThePagesShellCallsAndRefusesOthers) {
  auto context = program_context();
  auto allowed = [&](std::string_view facility, std::string_view command) {
    return context.permission_check(desktop::ShellCommandRef{"main", facility, command, true});
  };
  // Each facility and command pair the page uses must pass the check for the main window.
  for (auto [f, c] : std::vector<std::pair<std::string_view, std::string_view>>{
           {"app", "version"}, {"event", "listen"}, {"event", "unlisten"}, {"resources", "close"},
           {"updater", "check"}, {"updater", "download_and_install"}, {"process", "restart"}, {"process", "exit"}}) {
    EXPECT_TRUE(allowed(f, c)) << f << "|" << c;
  }
  for (auto [f, c] : std::vector<std::pair<std::string_view, std::string_view>>{
           {"window", "close"}, {"window", "set_title"}, {"webview", "create_webview"}, {"app", "app_hide"}}) {
    EXPECT_FALSE(allowed(f, c)) << f << "|" << c;
  }
  // The same command from a window with any other label is refused, because the grant is bound to
  // "main".
  EXPECT_FALSE(context.permission_check(desktop::ShellCommandRef{"other", "app", "version", true}));
}

TEST(ProgramContext, TheSetupStepRegistersBothPluginsFromTheConfiguration) {
  desktop::FakeShell shell(desktop::Builder().setup(setup_app), program_context());
  // setup() runs setup_app, which registers the updater and process plugins named in the
  // configuration.
  ASSERT_TRUE(shell.setup());
  EXPECT_TRUE(shell.app().has_plugin("updater"));
  EXPECT_TRUE(shell.app().has_plugin("process"));
  // A call in the page's "shell:<facility>|<command>" form answers with the context's version,
  // encoded as a JSON string.
  EXPECT_EQ(shell.call("shell:app|version"), (desktop::Reply{true, "\"0.1.6\""}));
}

}  // namespace
}  // namespace castwell::app
