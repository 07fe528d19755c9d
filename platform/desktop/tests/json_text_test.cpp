// The shell's check that a text is JSON, against nlohmann::json::accept as the oracle: a table of the cases that
// matter, and many texts made by breaking real payloads at random, which both must judge alike.
#include "castwell/desktop/json_text.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <random>
#include <string>
#include <vector>

namespace castwell::desktop {
namespace {

struct Case {
  std::string text;
  bool json;
};

TEST(JsonText, AcceptsJsonAndRefusesTheRestAsTheOracleDoes) {
  const std::string nul("\0", 1);
  const std::vector<Case> cases = {
      {R"({"task_id":"a@1","downloaded_bytes":65536,"error":null,"target_path":"/x/中文"})", true},
      {" \t\r\n[1, -0, 0.5, -1.25e+10, 3E-2, true, false, null, \"\", {}, []]\n", true},
      {"0", true},
      {"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\\uD83D\\uDE00\"", true},
      {"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]", true},
      {"\"\xF0\x9F\x98\x80 \xE4\xB8\xAD \xC3\xA9 \xEF\xBF\xBD\xF4\x8F\xBF\xBF\"", true},
      {"", false},
      {"   ", false},
      {"{} {}", false},
      {"{\"a\":1,}", false},
      {"[1,]", false},
      {"{\"a\" 1}", false},
      {"{1:2}", false},
      {"[01]", false},
      {"[1.]", false},
      {"[.5]", false},
      {"[1e]", false},
      {"[+1]", false},
      {"[-]", false},
      {"[NaN]", false},
      {"tru", false},
      {"nulll", false},
      {"'a'", false},
      {"\"a\tb\"", false},              // a raw control character
      {"\"a" + nul + "b\"", false},     // a raw NUL
      {"\"\\x\"", false},
      {"\"\\u12G4\"", false},
      {"\"\\uD83D\"", false},           // a high surrogate alone
      {"\"\\uDE00\"", false},           // a low surrogate alone
      {"\"\\uD83D\\u0041\"", false},    // a high surrogate without its low half
      {"\"\xC0\x80\"", false},          // an overlong NUL
      {"\"\xE0\x80\xAF\"", false},      // an overlong slash
      {"\"\xC1\xBF\"", false},          // an overlong two-byte form
      {"\"\xF0\x8F\xBF\xBF\"", false},  // an overlong four-byte form
      {"\"\xED\x9F\xBF\"", true},       // U+D7FF, the last character before the surrogates
      {"\"\xED\xA0\x80\"", false},      // a surrogate in UTF-8
      {"\"\xF4\x90\x80\x80\"", false},  // past U+10FFFF
      {"\"\xF8\x88\x80\x80\x80\"", false},
      {"\"\x80\"", false},              // a lone continuation byte
      {"\"\xE4\xB8\"", false},          // a character cut short
      {"\"\xF0\x9F\x98", false},        // a character cut short by the end of the text
      {"[\"abc", false},
      {"[", false},
      {"{\"a\":", false},
      {"/* */ {}", false},
      {"[1e308, -1.7976931348623157e308, 1e-400, 0.0000e999999, 123456789012345678901234567890]", true},
      {"[1e309]", false},  // more than a double holds
      {"[-1.8e308]", false},
      {"[10e308]", false},
      {"[1e99999999999999999999]", false},
      {"[" + std::string(400, '9') + "]", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_json_text(c.text), c.json);
    EXPECT_EQ(nlohmann::json::accept(c.text), c.json);
  }
  // Where the two part, texts the page's JSON.parse refuses: a byte-order mark, and a NUL after the value (where
  // nlohmann stops reading).
  for (const std::string& text : {std::string("\xEF\xBB\xBF{}"), "{}" + nul, "{}" + nul + "garbage"}) {
    EXPECT_TRUE(nlohmann::json::accept(text));
    EXPECT_FALSE(is_json_text(text));
  }
  // Nesting deeper than any stack would take.
  EXPECT_TRUE(is_json_text(std::string(200000, '[') + std::string(200000, ']')));
  EXPECT_FALSE(is_json_text(std::string(200000, '[') + std::string(199999, ']')));
}

TEST(JsonText, BrokenPayloadsAreJudgedAsTheOracleJudgesThem) {
  const std::vector<std::string> seeds = {
      R"({"task_id":"item@1.0.0","item_id":"item","version":"1.0.0","status":"downloading","downloaded_bytes":123456789,"total_bytes":987654321,"error":null,"target_path":null})",
      R"({"status":"failed","error":"install failed: 安装任务意外中止：\"x\"\n\u00e9\uD83D\uDE00","target_path":"C:\\Users\\a b"})",
      R"([{"a":[1,2.5e-3,-0,true,false,null,{}]},[],"\/"])",
  };
  const std::string alphabet = std::string("{}[]:,\"\\/ \t\r\n0123456789.-+eEtrufalsn\x1f\x7f\x80\xbf\xc2\xe0\xed\xf0\xf4\xff") + '\0';
  std::mt19937 random(20240601);
  int judged_json = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text = seeds[round % seeds.size()];
    const int edits = 1 + static_cast<int>(random() % 3);
    for (int e = 0; e < edits && !text.empty(); ++e) {
      const size_t at = random() % text.size();
      switch (random() % 4) {
        case 0: text[at] = alphabet[random() % alphabet.size()]; break;
        case 1: text.erase(at, 1 + random() % 3); break;
        case 2: text.insert(at, 1, alphabet[random() % alphabet.size()]); break;
        default: text.resize(at); break;
      }
    }
    // A NUL is never JSON here; nlohmann takes one after a whole value as the end of the text.
    const bool oracle = nlohmann::json::accept(text) && text.find('\0') == std::string::npos;
    judged_json += oracle ? 1 : 0;
    ASSERT_EQ(is_json_text(text), oracle) << text;
  }
  EXPECT_GT(judged_json, 500);  // the breaks leave enough texts that are still JSON to compare both ways
}

}  // namespace
}  // namespace castwell::desktop
