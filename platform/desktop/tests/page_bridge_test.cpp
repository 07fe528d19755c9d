// Serving the embedded files on the application origin, the page's call messages and the reply envelopes.
#include <gtest/gtest.h>

#include <map>

#include "castwell/desktop/page_bridge.hpp"

namespace castwell::desktop {
namespace {

// Builds a FrontEnd whose lookup finds a key in the given map by exact match and gives nullopt for
// any other key. Its policy_for returns "policy for " followed by the key, so each case can see
// which file a policy was made for.
FrontEnd front_end(std::map<std::string, std::string> files) {
  FrontEnd fe;
  // The map is moved into the lambda, so the FrontEnd owns its files after the helper returns.
  fe.lookup = [files = std::move(files)](std::string_view key) -> std::optional<std::string> {
    auto found = files.find(std::string(key));
    return found == files.end() ? std::nullopt : std::optional(found->second);
  };
  fe.policy_for = [](std::string_view key) { return "policy for " + std::string(key); };
  return fe;
}

TEST(Serving, RootAndUnknownPathsServeThePageWithItsPolicyOtherFilesWithout) {
  auto fe = front_end({{"/index.html", "<html>"}, {"/assets/index-A.js", "js"}, {"/assets/index-B.css", "css"},
                       {"/brand-logo.png", "png"}});
  struct Case {
    std::string path;
    std::string bytes;
    std::string type;
    std::optional<std::string> policy;
  };
  // The root, the empty path, an upper-case spelling and a missing file all fall back to
  // /index.html, served as text/html with that page's policy. Files that exist are served under
  // their own key, with a type taken from the extension and no policy.
  const std::vector<Case> cases = {
      {"/", "<html>", "text/html", "policy for /index.html"},
      {"", "<html>", "text/html", "policy for /index.html"},
      {"/index.html", "<html>", "text/html", "policy for /index.html"},
      {"/INDEX.HTML", "<html>", "text/html", "policy for /index.html"},  // keys are case-sensitive
      {"/missing.js", "<html>", "text/html", "policy for /index.html"},
      {"/assets/index-A.js", "js", "text/javascript", std::nullopt},
      {"/assets/index-B.css", "css", "text/css", std::nullopt},
      {"/brand-logo.png", "png", "image/png", std::nullopt},
  };
  for (const auto& c : cases) {
    auto served = serve_embedded(fe, c.path);
    // An empty result ends this case at once, because the checks below read through the optional;
    // the path is streamed so a failure names its case.
    ASSERT_TRUE(served) << c.path;
    EXPECT_EQ(served->bytes, c.bytes) << c.path;
    EXPECT_EQ(served->content_type, c.type) << c.path;
    EXPECT_EQ(served->policy, c.policy) << c.path;
  }
  // Without /index.html the fallback has nothing to serve, so an unknown path gives an empty
  // result. A default FrontEnd with no lookup set gives one too.
  EXPECT_FALSE(serve_embedded(front_end({{"/a.js", "x"}}), "/a.css"));  // no page at all
  EXPECT_FALSE(serve_embedded(FrontEnd{}, "/"));
}

// Only the last extension decides: "/x.js.map" gets application/octet-stream, just as a path with
// no extension does, and not text/javascript.
TEST(Serving, ContentTypesFollowTheExtension) {
  EXPECT_EQ(content_type_for("/x.mjs"), "text/javascript");
  EXPECT_EQ(content_type_for("/x.svg"), "image/svg+xml");
  EXPECT_EQ(content_type_for("/x.json"), "application/json");
  EXPECT_EQ(content_type_for("/x.js.map"), "application/octet-stream");
  EXPECT_EQ(content_type_for("/noextension"), "application/octet-stream");
}

// Only the castwell scheme on exactly the host localhost, with no port, counts, whether or not a
// path follows. Look-alike hosts, other hosts, other schemes, an explicit port, about:blank and
// the empty string are all refused.
TEST(Serving, OnlyTheAppOriginCounts) {
  EXPECT_TRUE(is_app_origin_uri("castwell://localhost/index.html"));
  EXPECT_TRUE(is_app_origin_uri("castwell://localhost"));
  for (auto uri : {"castwell://localhost.evil/x", "castwell://other/", "http://localhost/", "file:///index.html",
                   "castwell://localhost:8080/", "about:blank", ""}) {
    EXPECT_FALSE(is_app_origin_uri(uri)) << uri;
  }
}

// A call needs a non-empty string "cmd". "args" is kept as JSON, "raw" is base64 decoded into
// bytes, and with neither the arguments are an empty JSON object.
TEST(BridgeMessages, CallsCarryTheNameAndJsonOrRawArguments) {
  auto json = parse_bridge_message(R"({"cmd":"bootstrap","args":{"forceRefresh":true}})");
  ASSERT_TRUE(json);
  EXPECT_EQ(json->command, "bootstrap");
  // Alternative 0 of the argument variant holds JSON arguments; alternative 1 holds raw bytes,
  // which is what is_raw reports.
  EXPECT_EQ(std::get<0>(json->args.value), (nlohmann::json{{"forceRefresh", true}}));

  auto raw = parse_bridge_message(R"({"cmd":"upload","raw":"AAEC/w=="})");
  ASSERT_TRUE(raw);
  ASSERT_TRUE(raw->args.is_raw());
  EXPECT_EQ(std::get<1>(raw->args.value), (std::vector<std::uint8_t>{0, 1, 2, 255}));

  auto none = parse_bridge_message(R"({"cmd":"health"})");
  ASSERT_TRUE(none);
  EXPECT_EQ(std::get<0>(none->args.value), nlohmann::json::object());

  // Each of these is refused: empty text, a JSON array, an object without cmd, an empty or
  // non-string cmd, raw text that is not base64, and JSON cut off before its closing brace.
  for (auto bad : {"", "[]", "{}", R"({"cmd":""})", R"({"cmd":1})", R"({"cmd":"x","raw":"!!"})", "{\"cmd\":\"x\""}) {
    EXPECT_FALSE(parse_bridge_message(bad)) << bad;
  }
}

// Reply.json is already serialized JSON, and the envelope embeds it under "value" or "error" next
// to "ok". Parsing the envelope therefore gives back the original text, with its non-ASCII,
// quotes, closing script tag and U+2028.
TEST(BridgeMessages, EnvelopesCarryTheValueOrTheRejectionUnchanged) {
  const std::string text = "下载失败：</script>\u2028\"";
  for (bool ok : {true, false}) {
    Reply reply{ok, nlohmann::json(text).dump()};
    auto envelope = nlohmann::json::parse(reply_envelope(reply));
    EXPECT_EQ(envelope["ok"], ok);
    EXPECT_EQ(envelope[ok ? "value" : "error"], text);
  }
  // The envelope is compact, with "ok" before the value, and a JSON null stays null.
  EXPECT_EQ(reply_envelope(Reply{true, "null"}), R"({"ok":true,"value":null})");
}

TEST(EventBatches, EachDeliveryCarriesItsIdsNameAndThePayloadTextUnchanged) {
  // Payload texts as emitted: white space, escapes, script-like text, line separators and non-ASCII survive
  // byte for byte, so the page parses each from the same JSON text as before.
  const std::vector<std::string> payloads = {
      R"({"task_id":"a@1","status":"downloading","downloaded_bytes":65536,"total_bytes":18446744073709551615})",
      " [1, 2.5e3, true, null] ",
      R"({"text":"</script><script>x()</script> \"q\" \\ \u0001 \t"})",
      R"("没有权限写入安装目标目录：C:\\x \u2028)" "\u2028\u2029\"",
      "{\n\t\"a\": 1\r\n}",
      "{}",
  };
  // Callbacks alternate between 1 and 2, and listeners run from 10 to 15. For example, i=3 gives
  // callback 2 and listener 13, and only i=5 uses another event name.
  std::vector<EventDelivery> batch;
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    batch.push_back({static_cast<std::int64_t>(i % 2 + 1), static_cast<std::int64_t>(10 + i),
                     i == 5 ? "other:event" : "install-task-updated", payloads[i]});
  }
  // The same text as a document of the batch written by nlohmann::json, so the page parses the same bytes as ever.
  auto written_by_nlohmann = [](std::span<const EventDelivery> deliveries) {
    // Each delivery becomes a four-element array of callback, listener, event name and payload,
    // with the payload kept as a string rather than parsed.
    nlohmann::json entries = nlohmann::json::array();
    for (const auto& d : deliveries) {
      entries.push_back({d.callback, d.listener, std::string(d.event), std::string(d.payload_json)});
    }
    // The dump is compact, with ensure_ascii false so non-ASCII bytes stay as they are. The
    // replace handler turns invalid UTF-8 into U+FFFD instead of throwing.
    return entries.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  EXPECT_EQ(event_batch_json(batch), written_by_nlohmann(batch));
  // A text that is not UTF-8 after all (no emit lets one through) still gives a batch, its bad bytes as U+FFFD.
  std::vector<EventDelivery> broken = batch;
  // The bytes 0xFF and 0xFE cannot occur in UTF-8, so this payload is not valid UTF-8.
  broken[1].payload_json = "\"\xff\xfe\"";
  EXPECT_EQ(event_batch_json(broken), written_by_nlohmann(broken));
  // EF BF BD is the UTF-8 encoding of U+FFFD, so at least one replacement was written.
  EXPECT_NE(event_batch_json(broken).find("\xEF\xBF\xBD"), std::string::npos);
  auto parsed = nlohmann::json::parse(event_batch_json(batch));
  ASSERT_TRUE(parsed.is_array());
  ASSERT_EQ(parsed.size(), payloads.size());
  // Each entry parses back to its four fields, with the payload as a string equal byte for byte to
  // the text that was emitted.
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    EXPECT_EQ(parsed[i], (nlohmann::json{batch[i].callback, batch[i].listener, std::string(batch[i].event),
                                         payloads[i]}))
        << i;
  }
  // An empty batch is written as an empty JSON array, not as an empty string.
  EXPECT_EQ(event_batch_json({}), "[]");
}

}  // namespace
}  // namespace castwell::desktop
