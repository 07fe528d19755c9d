/*
 * Drives dispatch_command through a fake shell the way the page would call it. A parameterised
 * table sends each command name with JSON arguments or with the raw bytes "{}", then checks
 * whether the call completed with an exact JSON text or was rejected with a text that matches
 * exactly or begins with the shell's own wording. The table pins down exact name matching, how
 * each command reads its typed arguments, and that the body's errors pass through unchanged.
 * Separate tests check four things: an unknown name is left for the shell to answer, a detected
 * value is serialised as JSON, a path that cannot be written as UTF-8 rejects the call, and
 * bootstrap answers with its payload keys in order.
 */
#include "castwell/app/dispatch.hpp"

#include <gtest/gtest.h>

#include "castwell/app/catalog_commands.hpp"
#include "castwell/core/catalog_json.hpp"
#include "castwell/core/result_bodies.hpp"
#include "castwell/desktop/fake_shell.hpp"
#include "castwell/testing/scoped_env.hpp"
#include "castwell/testing/temp_dir.hpp"

namespace castwell::app {
namespace {

using nlohmann::json;

// A plug-in item as the page holds it: every key of the catalog writer, in its order.
nlohmann::ordered_json item_object() {
  // Fields left unset keep the CatalogItem defaults, so the writer emits every key, including the
  // default delivery that external_item_array later rewrites.
  core::CatalogItem item;
  item.id = "demo-tool";
  item.name = "Demo";
  item.version = "1.0.0";
  item.download_url = "https://example.com/demo.zip";
  item.sha256 = std::string(64, 'a');
  item.size_bytes = 10;
  item.install_name = "demo";
  std::string text;
  // The writer appends to the text, so it must start empty for the parse below to see exactly one
  // object.
  core::serialize_catalog_item(item, text);
  // Parsed as ordered_json so the keys keep the writer's order; external_item_array depends on
  // that order to build the positional array form.
  return nlohmann::ordered_json::parse(text);
}

json item_with(std::string_view key, json value) {
  // Round-tripping through dump turns the ordered object into a plain json; the object form is
  // read by key, so losing the order does not matter here.
  json object = json::parse(item_object().dump());
  // Overwrites an existing key or adds a new one; for example, item_with("size_bytes", "10") gives
  // a string where the reader expects a number.
  object[std::string(key)] = std::move(value);
  return object;
}

json external_item_with(std::string_view key, json value) {
  json object = item_with(key, std::move(value));
  // Setting delivery to external makes the body refuse the item at its first check, so a well-read
  // item ends in that known rejection rather than a real install.
  object["delivery"] = "external";
  return object;
}

// The values by declaration position, delivered by link.
json external_item_array() {
  json values = json::array();
  // Walks the values in the writer's key order, since the array form identifies each field by
  // position alone.
  for (const auto& value : item_object()) {
    // Any string equal to "direct" becomes "external"; every other value is copied unchanged
    // through dump and parse, which also converts it from ordered_json to json.
    values.push_back(value.is_string() && value == "direct" ? json("external") : json::parse(value.dump()));
  }
  return values;
}

// What a call must be answered with: completed with exactly `json`, or rejected with a text that equals `text`
// or, for the shell's own wording, begins with `text`.
struct Expect {
  // Completes compares the whole reply JSON, RejectedExactly compares the decoded rejection
  // string, and RejectedBeginning only requires this prefix.
  enum Kind { Completes, RejectedExactly, RejectedBeginning } kind;
  std::string text;
};
Expect completes(std::string json_text) { return {Expect::Completes, std::move(json_text)}; }
Expect rejected(std::string text) { return {Expect::RejectedExactly, std::move(text)}; }
Expect bad_arg(std::string_view command, std::string_view key) {
  // The key is paired with an empty complaint so the text ends where the reader's complaint would
  // begin; the test then requires the real reply to be longer than this prefix.
  return {Expect::RejectedBeginning, desktop::invalid_args_text(command, {std::string(key), ""})};
}
// The shell's not-found wording is fixed, so it is compared exactly.
Expect not_found(std::string_view command) { return rejected(desktop::not_found_text(command)); }

// The built-in catalog as load_catalog answers it when the download host cannot be reached (no release resolved).
std::string builtin_catalog_json() { return *core::catalog_body(*builtin_demo_catalog()); }

// One table row; name becomes the gtest parameter suffix, so each row's name must be unique and a
// valid identifier.
struct DispatchCase {
  const char* name;
  std::string command;
  std::optional<json> args;  // nothing: the arguments arrive as raw bytes
  Expect expect;
};

using Case = DispatchCase;

class Dispatch : public ::testing::TestWithParam<DispatchCase> {
 protected:
  // Workspace calls in the table run against a data folder of their own.
  test_support::TempDir data;
  // Members are initialised in declaration order, so data already exists when its path is put into
  // XDG_DATA_HOME.
  test_support::ScopedEnv xdg{"XDG_DATA_HOME", data.path().string()};
};

TEST_P(Dispatch, MatchesReadsAndAnswers) {
  const DispatchCase& c = GetParam();
  // A fresh shell per row, so no state carries between rows.
  desktop::FakeShell shell(desktop::Builder().invoke_handler(dispatch_command));
  // The raw bytes form a well-formed JSON object, yet the table shows every command that reads an
  // argument rejects them; only health, which reads none, completes.
  auto reply = c.args ? shell.call(c.command, *c.args) : shell.call_raw(c.command, {'{', '}'});
  // An empty reply means neither the handler nor the shell answered the call.
  ASSERT_TRUE(reply) << "the call was not answered";
  if (c.expect.kind == Expect::Completes) {
    ASSERT_TRUE(reply->ok) << reply->json;
    EXPECT_EQ(reply->json, c.expect.text);
    return;
  }
  ASSERT_FALSE(reply->ok) << reply->json;
  // Every rejection arrives as a JSON string, so it is decoded before comparing.
  json value = json::parse(reply->json);
  ASSERT_TRUE(value.is_string()) << reply->json;
  const auto text = value.get<std::string>();
  if (c.expect.kind == Expect::RejectedExactly) {
    EXPECT_EQ(text, c.expect.text);
  } else {
    EXPECT_TRUE(text.starts_with(c.expect.text)) << text;
    // Without this, a bare prefix with no complaint after it would pass.
    EXPECT_GT(text.size(), c.expect.text.size()) << "the reader's complaint is missing";
  }
}

// An empty object, so optional arguments count as absent and required ones as missing.
const json kEmpty = json::object();

// The name generator uses each row's name field as the test name.
INSTANTIATE_TEST_SUITE_P(
    Table, Dispatch,
    ::testing::Values(
        // Names: exact and whole.
        Case{"health", "health", kEmpty, completes("\"ok\"")},
        Case{"health_ignores_arguments", "health", json{{"x", 1}}, completes("\"ok\"")},
        Case{"health_raw_bytes", "health", std::nullopt, completes("\"ok\"")},
        Case{"capital_first_letter", "Health", kEmpty, not_found("Health")},
        Case{"trailing_blank", "health ", kEmpty, not_found("health ")},
        Case{"leading_blank", " workspace_state", kEmpty, not_found(" workspace_state")},
        Case{"upper_case", "WORKSPACE_STATE", kEmpty, not_found("WORKSPACE_STATE")},
        Case{"prefix_of_a_name", "detect", kEmpty, not_found("detect")},
        Case{"unknown", "format_disk", kEmpty, not_found("format_disk")},
        // bootstrap: forceRefresh is a required boolean.
        Case{"bootstrap_absent", "bootstrap", kEmpty, bad_arg("bootstrap", "forceRefresh")},
        Case{"bootstrap_null", "bootstrap", json{{"forceRefresh", nullptr}}, bad_arg("bootstrap", "forceRefresh")},
        Case{"bootstrap_text_true", "bootstrap", json{{"forceRefresh", "true"}}, bad_arg("bootstrap", "forceRefresh")},
        Case{"bootstrap_number", "bootstrap", json{{"forceRefresh", 1}}, bad_arg("bootstrap", "forceRefresh")},
        Case{"bootstrap_raw_bytes", "bootstrap", std::nullopt, bad_arg("bootstrap", "forceRefresh")},
        // load_catalog: source is an optional string.
        Case{"load_catalog_absent", "load_catalog", kEmpty, completes(builtin_catalog_json())},
        Case{"load_catalog_null", "load_catalog", json{{"source", nullptr}}, completes(builtin_catalog_json())},
        Case{"load_catalog_text", "load_catalog", json{{"source", "/no/such/catalog.json"}},
                     rejected("No such file or directory (os error 2)")},
        Case{"load_catalog_number", "load_catalog", json{{"source", 3}}, bad_arg("load_catalog", "source")},
        Case{"load_catalog_raw_bytes", "load_catalog", std::nullopt, bad_arg("load_catalog", "source")},
        // detect: searchRoots is an optional array of strings.
        Case{"detect_number_among_texts", "detect_photoshop", json{{"searchRoots", json{"/a", 2}}},
                     bad_arg("detect_photoshop", "searchRoots")},
        Case{"detect_text", "detect_sketchup", json{{"searchRoots", "/a"}}, bad_arg("detect_sketchup", "searchRoots")},
        Case{"detect_raw_bytes", "detect_3dsmax", std::nullopt, bad_arg("detect_3dsmax", "searchRoots")},
        Case{"detect_missing_root", "detect_3dsmax", json{{"searchRoots", json{"/no/such/root"}}}, completes("[]")},
        // start_install: item is required, as an object or an array of the field values.
        Case{"start_install_absent", "start_install", kEmpty, bad_arg("start_install", "item")},
        Case{"start_install_null", "start_install", json{{"item", nullptr}}, bad_arg("start_install", "item")},
        Case{"start_install_text", "start_install", json{{"item", "demo-tool"}}, bad_arg("start_install", "item")},
        Case{"start_install_raw_bytes", "start_install", std::nullopt, bad_arg("start_install", "item")},
        Case{"start_install_bad_field", "start_install", json{{"item", item_with("size_bytes", "10")}},
                     bad_arg("start_install", "item")},
        // Read items reach the body, whose first check refuses an item delivered by link.
        Case{"start_install_object", "start_install", json{{"item", external_item_with("extra", 1)}},
             rejected("该资源使用外部网盘链接，请点击“打开网盘”")},
        Case{"start_install_array", "start_install", json{{"item", external_item_array()}},
             rejected("该资源使用外部网盘链接，请点击“打开网盘”")},
        // An engine error of the body reaches the page as its display text.
        Case{"start_install_rule", "start_install", json{{"item", item_with("version", " ")}},
             rejected("invalid catalog: item 'demo-tool' has an empty version")},
        // uninstall_item: itemId is a required string.
        Case{"uninstall_absent", "uninstall_item", kEmpty, bad_arg("uninstall_item", "itemId")},
        Case{"uninstall_null", "uninstall_item", json{{"itemId", nullptr}}, bad_arg("uninstall_item", "itemId")},
        Case{"uninstall_number", "uninstall_item", json{{"itemId", 7}}, bad_arg("uninstall_item", "itemId")},
        Case{"uninstall_raw_bytes", "uninstall_item", std::nullopt, bad_arg("uninstall_item", "itemId")},
        Case{"uninstall_text_passes_through", "uninstall_item", json{{"itemId", " Demo "}},
             rejected("not found: installed item:  Demo ")},
        Case{"uninstall_text_with_quotes_and_breaks", "uninstall_item", json{{"itemId", "a\"b\\c\nd"}},
             rejected("not found: installed item: a\"b\\c\nd")},
        // open_external_url: url is a required string; the body's Chinese text reaches the page unchanged.
        Case{"url_absent", "open_external_url", kEmpty, bad_arg("open_external_url", "url")},
        Case{"url_null", "open_external_url", json{{"url", nullptr}}, bad_arg("open_external_url", "url")},
        Case{"url_array", "open_external_url", json{{"url", json{"https://x"}}}, bad_arg("open_external_url", "url")},
        Case{"url_raw_bytes", "open_external_url", std::nullopt, bad_arg("open_external_url", "url")},
        Case{"url_refused", "open_external_url", json{{"url", "http://example.com"}},
                     rejected("只允许打开 HTTPS 外部链接")},
        // An extra key app is nothing but an unknown key; the handle comes from the calling window.
        Case{"app_key_ignored", "detect_photoshop", json{{"app", "other"}, {"searchRoots", json{"/no/such"}}},
                     completes("[]")}),
    [](const ::testing::TestParamInfo<DispatchCase>& info) { return std::string(info.param.name); });

// For an unknown name the handler returns false and leaves the responder unanswered so the shell
// can give its own not-found reply; a known name returns true and sends exactly one reply through
// the sink.
TEST(DispatchResult, TheHandlerLeavesAnUnknownNameUnansweredForTheShell) {
  std::vector<desktop::Reply> replies;
  auto sink = [&](desktop::Reply reply) { replies.push_back(std::move(reply)); };
  desktop::Call unknown{"Health", desktop::CallArgs{}, desktop::AppHandle(), desktop::Responder("Health", sink)};
  EXPECT_FALSE(dispatch_command(unknown));
  EXPECT_FALSE(unknown.responder.answered());
  desktop::Call known{"health", desktop::CallArgs{}, desktop::AppHandle(), desktop::Responder("health", sink)};
  EXPECT_TRUE(dispatch_command(known));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0], (desktop::Reply{true, "\"ok\""}));
  unknown.responder.reject_text("settled");  // the test answers it, as the shell would
}

// The first search finds Photoshop 2025 directly under roots. The folder named with a 0xff byte
// also sits there but does not match, so it is ignored because the search goes only one level
// deep.
TEST(DispatchResult, AValueIsAnsweredAsItsJsonTextAndAnUnwritablePathRejectsTheCall) {
  test_support::TempDir roots;
  const auto found = roots / "Photoshop 2025";
  test_support::write_file(found / "Photoshop.exe", "");
  // The byte 0xff cannot appear in UTF-8, so any path under this folder cannot be written as JSON
  // text.
  test_support::write_file(roots.path() / std::string("odd\xff") / "Photoshop 2024" / "Photoshop.exe", "");
  desktop::FakeShell shell(desktop::Builder().invoke_handler(dispatch_command));

  auto reply = shell.call("detect_photoshop", {{"searchRoots", {roots.path().string()}}});
  ASSERT_TRUE(reply && reply->ok) << (reply ? reply->json : "unanswered");
  // Each installation is answered as an object with year, path, executable and plugins_path.
  EXPECT_EQ(json::parse(reply->json), (json{{{"year", 2025},
                                              {"path", found.string()},
                                              {"executable", (found / "Photoshop.exe").string()},
                                              {"plugins_path", (found / "Plug-ins").string()}}}));

  // Rooting the search at the odd folder finds Photoshop 2024, whose path cannot be written as
  // JSON text, so the whole call is rejected.
  reply = shell.call("detect_photoshop", {{"searchRoots", {(roots.path() / std::string("odd\xff")).string()}}});
  ASSERT_TRUE(reply);
  EXPECT_FALSE(reply->ok);
  EXPECT_EQ(json::parse(reply->json), desktop::json_error_text("path contains invalid UTF-8 characters"));
}

// A fresh data folder plus a host that cannot be reached leave bootstrap with the built-in
// catalog, as the source text reports.
TEST(DispatchResult, BootstrapAnswersThePayloadWithTheSourceText) {
  test_support::TempDir data;
  test_support::ScopedEnv xdg{"XDG_DATA_HOME", data.path().string()};
  desktop::FakeShell shell(desktop::Builder().invoke_handler(dispatch_command));
  auto reply = shell.call("bootstrap", json{{"forceRefresh", false}});
  ASSERT_TRUE(reply);
  ASSERT_TRUE(reply->ok) << reply->json;
  const auto payload = nlohmann::ordered_json::parse(reply->json);
  std::vector<std::string> keys;
  for (const auto& [key, value] : payload.items()) keys.push_back(key);
  // Compared as an ordered list, so the payload must keep this exact key order.
  EXPECT_EQ(keys, (std::vector<std::string>{"catalog", "installations", "sketchup_installations",
                                            "three_ds_max_installations", "platform", "source"}));
  // The built-in demo catalog holds four items.
  EXPECT_EQ(payload.at("catalog").at("items").size(), 4u);
  EXPECT_EQ(payload.at("platform"), "windows");
  EXPECT_EQ(payload.at("source"), "内置演示目录 · VornAI版本源暂不可用 · 素材目录暂不可用");
}

TEST(DispatchResult, AnOpenedLinkCompletesWithNull) {
  test_support::TempDir dir;
  // A stub xdg-open that exits 0 is placed first on PATH, so opening the link succeeds without
  // starting a real browser.
  test_support::write_script(dir / "xdg-open", "exit 0\n");
  test_support::ScopedEnv path("PATH", dir.path().string() + ":/usr/bin:/bin");
  desktop::FakeShell shell(desktop::Builder().invoke_handler(dispatch_command));
  auto reply = shell.call("open_external_url", {{"url", "https://"}});
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, (desktop::Reply{true, "null"}));
}

TEST(DispatchResult, ABodysMessageBecomesAJsonStringCharacterForCharacter) {
  // Backslash, quotes and newline must survive as escapes, so the decoded string equals the
  // message byte for byte.
  const std::string message = "没有权限写入安装目标目录：C:\\x \"y\"\n";
  EXPECT_EQ(command_error_to_ipc(message), json(message));
  EXPECT_EQ(command_error_to_ipc(message).get<std::string>(), message);
}

}  // namespace
}  // namespace castwell::app
