/*
 * Checks the app context generated at build time. It covers the product settings; one version
 * shared by the generated config, the package info and two source JSON files; the main window's
 * size and flags; the content security policy and development address; the updater plug-in
 * section; a window icon drawn from the logo; and the grant for the main window. It also tests
 * semantic-version and HTTP URL parsing directly.
 */
#include "castwell/shell/app_context.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "castwell/shell/logo.hpp"
#include "castwell/shell/product_settings.hpp"
#include "castwell/desktop/updater_key.hpp"
#include "castwell/testing/result_matchers.hpp"
#include "castwell/testing/temp_dir.hpp"

namespace castwell::shell {
namespace {

// Builds the context from the embedded table and records any failure through the Succeeded
// matcher.
AppContext context() {
  auto built = generated_context(embedded_front_end());
  EXPECT_THAT(built, test_support::Succeeded());
  return std::move(built).value();
}

// Reads source JSON files under CASTWELL_SOURCE_DIR, so their versions can be compared with the
// generated one.
nlohmann::json source_json(const char* path) {
  return nlohmann::json::parse(test_support::read_file(std::string(CASTWELL_SOURCE_DIR) + "/" + path));
}

TEST(GeneratedContext, CarriesTheProductSettings) {
  const AppContext ctx = context();
  EXPECT_EQ(ctx.config.product_name, "VornAI管理器");
  EXPECT_EQ(ctx.config.version, "0.1.6");
  EXPECT_EQ(ctx.config.identifier, "com.vorn.castwell");
  EXPECT_EQ(ctx.package_info.name, "VornAI管理器");
  EXPECT_EQ(ctx.package_info.authors, "VornAI管理器");
  EXPECT_EQ(ctx.package_info.package_name, "castwell-desktop");
  EXPECT_EQ(ctx.package_info.description.size(), 41u);
  EXPECT_EQ(ctx.config.frontend_dist, "../dist");
  EXPECT_EQ(ctx.config.bundle_icons, std::vector<std::string>{"icons/icon.ico"});
  // Equal data pointers show the context refers to the same embedded table storage, not a copy.
  EXPECT_EQ(ctx.assets.files.data(), embedded_front_end().files.data());
}

TEST(GeneratedContext, OneVersionEverywhere) {
  const AppContext ctx = context();
  EXPECT_EQ(ctx.package_info.version, (SemanticVersion{0, 1, 6, "", ""}));
  // Converting the parsed version back to text must give exactly the configured string.
  EXPECT_EQ(to_string(ctx.package_info.version), ctx.config.version);
  EXPECT_EQ(source_json("config/product.json").at("version"), ctx.config.version);
  EXPECT_EQ(source_json("ui/package.json").at("version"), ctx.config.version);
}

TEST(GeneratedContext, TheOneWindow) {
  const AppContext ctx = context();
  ASSERT_EQ(ctx.config.windows.size(), 1u);
  const WindowSettings& w = ctx.config.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "VornAI管理器");
  EXPECT_EQ(w.width, 1440);
  EXPECT_EQ(w.height, 900);
  EXPECT_EQ(w.min_width, 1040);
  EXPECT_EQ(w.min_height, 680);
  // Unset optionals mean no maximum size and no fixed position; center places the window instead.
  EXPECT_FALSE(w.max_width);
  EXPECT_FALSE(w.max_height);
  EXPECT_FALSE(w.x);
  EXPECT_TRUE(w.center);
  EXPECT_TRUE(w.resizable && w.maximizable && w.minimizable && w.closable && w.decorations && w.visible);
  EXPECT_FALSE(w.always_on_top || w.skip_taskbar || w.fullscreen || w.maximized || w.use_https_scheme);
}

TEST(GeneratedContext, PolicyAndDevelopmentAddress) {
  const AppContext ctx = context();
  EXPECT_EQ(ctx.config.content_security_policy,
            "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: https:; "
            "connect-src ipc: http://ipc.localhost http://127.0.0.1:1420");
  EXPECT_EQ(ctx.config.content_security_policy.size(), 142u);
  EXPECT_EQ(ctx.config.dev_url.host, "127.0.0.1");
  EXPECT_EQ(ctx.config.dev_url.port, 1420);
  EXPECT_EQ(ctx.config.dev_url.path, "/");
}

TEST(GeneratedContext, UpdaterSection) {
  const AppContext ctx = context();
  ASSERT_EQ(ctx.config.plugins.size(), 1u);
  const nlohmann::json& updater = ctx.config.plugins.at("updater");
  // Exactly three keys: endpoints, windows and pubkey.
  EXPECT_EQ(updater.size(), 3u);
  EXPECT_EQ(updater.at("endpoints"), nlohmann::json::array({"https://" + std::string(product::kDownloadHost) +
                                                            "/download/castwell/updates/latest.json"}));
  EXPECT_EQ(updater.at("windows"), (nlohmann::json{{"installMode", "passive"}}));
  const std::string pubkey = updater.at("pubkey");
  EXPECT_EQ(pubkey, std::string(product::kUpdaterPublicKey));
  // The key must match the product constant and also parse as an updater public key.
  EXPECT_TRUE(desktop::parse_updater_public_key(pubkey));
}

TEST(GeneratedContext, WindowIconIsTheLogoAt32Pixels) {
  const AppContext ctx = context();
  EXPECT_EQ(ctx.default_window_icon.width, 32);
  EXPECT_EQ(ctx.default_window_icon.height, 32);
  ASSERT_EQ(ctx.default_window_icon.rgba.size(), 4096u);
  const auto drawn = render_logo(32);
  // The icon's RGBA bytes must equal the logo renderer's output at 32 pixels.
  EXPECT_TRUE(std::equal(drawn.begin(), drawn.end(), ctx.default_window_icon.rgba.begin()));
}

TEST(GeneratedContext, GrantsWindowMain) {
  const AppContext ctx = context();
  // From the main window in the Local context, the grant allows app version and refuses window
  // close.
  EXPECT_TRUE(shell_call_allowed(ctx.permissions.grant, {"main", "app", "version", ExecutionContext::Local}));
  EXPECT_FALSE(shell_call_allowed(ctx.permissions.grant, {"main", "window", "close", ExecutionContext::Local}));
}

TEST(SemanticVersion, ParsesAndRefuses) {
  EXPECT_EQ(parse_semantic_version("0.1.6"), (SemanticVersion{0, 1, 6, "", ""}));
  EXPECT_EQ(parse_semantic_version("10.20.30-rc.1+build.7"), (SemanticVersion{10, 20, 30, "rc.1", "build.7"}));
  // Refused inputs: too few or too many parts, leading zeros in a number or a numeric pre-release,
  // an empty pre-release, build or identifier, non-digits, a trailing space, and a number too
  // large to hold.
  for (const char* bad : {"", "0.1", "0.1.6.0", "01.1.6", "0.1.6-", "0.1.6+", "0.1.6-01", "a.b.c", "0.1.6-r..c",
                          "0..6", "1.2.3 ", "99999999999999999999.0.0"})
    EXPECT_FALSE(parse_semantic_version(bad)) << bad;
  // Pre-release and build both survive the round trip.
  EXPECT_EQ(to_string(*parse_semantic_version("1.2.3-alpha+x")), "1.2.3-alpha+x");
}

TEST(HttpUrl, ParsesAndRefuses) {
  // An IPv6 host keeps its brackets, and the path keeps its query.
  const auto url = parse_http_url("https://[::1]:8443/a?b");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->host, "[::1]");
  EXPECT_EQ(url->port, 8443);
  EXPECT_EQ(url->path, "/a?b");
  // A missing path defaults to "/".
  EXPECT_EQ(parse_http_url("http://example.org")->path, "/");
  // Refused inputs: another scheme, an empty host, port 0 or above 65535, user info, a space in
  // the host, a port that is not numeric, and a URL without a scheme.
  for (const char* bad : {"", "ftp://x/", "http://", "http://:80/", "http://x:0/", "http://x:65536/", "http://a@b/",
                          "http://x y/", "http://x:8a/", "//x/"})
    EXPECT_FALSE(parse_http_url(bad)) << bad;
}

}  // namespace
}  // namespace castwell::shell
