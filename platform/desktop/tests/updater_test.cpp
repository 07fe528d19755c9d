// The updater plug-in's registration from the configuration's updater section.
#include <gtest/gtest.h>

#include "castwell/desktop/base64.hpp"
#include "castwell/desktop/fake_shell.hpp"

namespace castwell::desktop {
namespace {

std::string b64(std::string_view text) { return base64_encode(std::vector<std::uint8_t>(text.begin(), text.end())); }

// A key setting as the build writes it: the minisign public key file in base64, here with the given algorithm
// marker, key length and the key id its comment names.
std::string pubkey(std::string_view marker = "Ed", std::size_t key_bytes = 32,
                   std::string_view comment_id = "312A231C150E0700") {
  std::vector<std::uint8_t> key(marker.begin(), marker.end());
  for (std::size_t i = 0; i < 8 + key_bytes; ++i) key.push_back(static_cast<std::uint8_t>(i * 7));
  return b64("untrusted comment: minisign public key: " + std::string(comment_id) + "\n" + base64_encode(key) + "\n");
}

nlohmann::json section(std::string key, nlohmann::json endpoints = {"https://downloads.vorn.example/u.json"}) {
  return {{"endpoints", endpoints}, {"pubkey", key}, {"windows", {{"installMode", "passive"}}}};
}

TEST(UpdaterPlugin, RegistersOnlyWithAWellFormedSection) {
  struct Case {
    nlohmann::json settings;
    bool ok;
  };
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
    if (!c.settings.is_null()) context.plugins["updater"] = c.settings;
    FakeShell shell(Builder(), context);
    auto registered = shell.app().register_plugin(updater_plugin());
    EXPECT_EQ(registered.has_value(), c.ok) << c.settings;
    EXPECT_EQ(shell.app().has_plugin("updater"), c.ok);
  }
}

TEST(UpdaterPlugin, ItsCommandsAnswerWithATextUntilTheFlowExists) {
  Context context = fake_context();
  context.plugins["updater"] = section(pubkey());
  FakeShell shell(Builder(), context);
  ASSERT_TRUE(shell.app().register_plugin(updater_plugin()));
  auto reply = shell.call("shell:updater|check", {{"timeout", 8000}});
  ASSERT_TRUE(reply);
  EXPECT_FALSE(reply->ok);
  EXPECT_TRUE(nlohmann::json::parse(reply->json).is_string());
}

}  // namespace
}  // namespace castwell::desktop
