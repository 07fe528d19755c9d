// The shell's generic argument readers and the application data folder.
#include <gtest/gtest.h>

#include <map>

#include "castwell/desktop/base64.hpp"
#include "castwell/desktop/shell.hpp"

namespace castwell::desktop {
namespace {

TEST(ArgReaders, BooleanAndTextReadersAcceptOnlyTheirType) {
  using J = nlohmann::json;
  // Each row gives one argument value and the expected result from each of the three readers.
  struct Case {
    J args;
    std::optional<bool> flag;     // read_bool_arg("k"), nothing when refused
    std::optional<std::string> text;  // read_string_arg("k")
    // This reader succeeds both for a string and for a missing or null key, as the rows show.
    bool optional_ok;             // read_optional_string_arg("k") succeeds
  };
  // Types are never converted: the string "true" is not a boolean, 1 is not a string, and the text
  // " a B " comes back untrimmed. A top-level array fails every reader that needs the key present.
  const std::vector<Case> cases = {
      {J{{"k", true}}, true, std::nullopt, false},
      {J{{"k", false}}, false, std::nullopt, false},
      {J{{"k", "true"}}, std::nullopt, "true", true},
      {J{{"k", 1}}, std::nullopt, std::nullopt, false},
      {J{{"k", nullptr}}, std::nullopt, std::nullopt, true},
      {J::object(), std::nullopt, std::nullopt, true},
      {J{{"k", " a B "}}, std::nullopt, " a B ", true},
      {J::array({true}), std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    CallArgs args = CallArgs::json(c.args);
    auto flag = read_bool_arg(args, "k");
    EXPECT_EQ(flag.has_value(), c.flag.has_value()) << c.args;
    // The value is compared only when both sides have one; the has_value check above already
    // covers a mismatch.
    if (flag && c.flag) {
      EXPECT_EQ(*flag, *c.flag);
    }
    auto text = read_string_arg(args, "k");
    EXPECT_EQ(text.has_value(), c.text.has_value()) << c.args;
    if (text && c.text) {
      EXPECT_EQ(*text, *c.text);
    }
    EXPECT_EQ(read_optional_string_arg(args, "k").has_value(), c.optional_ok) << c.args;
  }
}

TEST(ArgReaders, ComplaintsNameTheKeyAndRawBytesAreRefused) {
  auto missing = read_bool_arg(CallArgs::json(nlohmann::json::object()), "forceRefresh");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().key, "forceRefresh");
  EXPECT_NE(missing.error().complaint.find("missing"), std::string::npos);
  // Raw-byte arguments are refused even by the optional reader, with a complaint that says so.
  auto raw = read_optional_string_arg(CallArgs::raw({1, 2, 3}), "source");
  ASSERT_FALSE(raw);
  EXPECT_NE(raw.error().complaint.find("raw bytes"), std::string::npos);
  // The combined message must name both the command and the key.
  std::string text = invalid_args_text("bootstrap", missing.error());
  EXPECT_NE(text.find("bootstrap"), std::string::npos);
  EXPECT_NE(text.find("forceRefresh"), std::string::npos);
}

TEST(AppDataDir, FollowsXdgThenHomeElseUnknownPath) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    Env env;
    std::optional<std::string> want;
  };
  // XDG_DATA_HOME is used only when it is absolute. A relative or empty value falls back to
  // HOME/.local/share, and an empty or missing HOME yields the "unknown path" error.
  const std::vector<Case> cases = {
      {{{"XDG_DATA_HOME", "/xdg"}, {"HOME", "/home/u"}}, "/xdg/com.vorn.castwell"},
      {{{"XDG_DATA_HOME", "relative"}, {"HOME", "/home/u"}}, "/home/u/.local/share/com.vorn.castwell"},
      {{{"XDG_DATA_HOME", ""}, {"HOME", "/home/u"}}, "/home/u/.local/share/com.vorn.castwell"},
      {{{"HOME", "/root"}}, "/root/.local/share/com.vorn.castwell"},
      {{}, std::nullopt},
      {{{"HOME", ""}}, std::nullopt},
  };
  for (const auto& c : cases) {
    // Each case supplies its own environment map, so the test never reads the real environment.
    EnvLookup env = [&](std::string_view name) -> std::optional<std::string> {
      auto found = c.env.find(std::string(name));
      return found == c.env.end() ? std::nullopt : std::optional(found->second);
    };
    auto dir = app_data_dir("com.vorn.castwell", env);
    if (c.want) {
      ASSERT_TRUE(dir);
      EXPECT_EQ(dir->string(), *c.want);
    } else {
      ASSERT_FALSE(dir);
      EXPECT_EQ(dir.error().text, "unknown path");
    }
  }
}

TEST(Base64, RoundTripsAndRefusesForeignCharacters) {
  // Lengths 0 to 6 cover every padding case: no padding, two '=' and one '='.
  for (std::string plain : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
    std::vector<std::uint8_t> bytes(plain.begin(), plain.end());
    auto encoded = base64_encode(bytes);
    EXPECT_EQ(base64_decode(encoded), bytes) << plain;
  }
  EXPECT_EQ(base64_encode({'f', 'o', 'o', 'b'}), "Zm9vYg==");
  EXPECT_FALSE(base64_decode("Zm9v!"));
  // A single character cannot encode a whole byte.
  EXPECT_FALSE(base64_decode("Z"));
  EXPECT_FALSE(base64_decode("Zh=="));  // non-zero leftover bits
}

}  // namespace
}  // namespace castwell::desktop
