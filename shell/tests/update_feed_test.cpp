// Semantic-version order, reading the update feed, and what it offers to a running version.
#include "castwell/shell/update_feed.hpp"

#include <gtest/gtest.h>

namespace castwell::shell {
namespace {

// Every row is checked in both directions, so an ordering that is right for only one argument
// order fails. Numeric identifiers compare as numbers (9 < 10, 2 < 11), even one past the largest
// 64-bit value. Other identifiers compare by ASCII bytes, so "A" comes before "a", and "a.b" is
// the identifiers "a", "b", where "a" sorts before "a-b".
TEST(VersionOrder, FollowsSemanticVersionPrecedence) {
  // Each row: a < b.
  const std::vector<std::pair<std::string, std::string>> ascending = {
      {"0.1.6", "0.1.7"},
      {"0.1.9", "0.1.10"},  // numbers, not text
      {"0.9.9", "0.10.0"},
      {"0.99.99", "1.0.0"},
      {"1.0.0-alpha", "1.0.0"},  // a pre-release comes before its release
      {"1.0.0-alpha", "1.0.0-alpha.1"},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta"},  // numbers below words
      {"1.0.0-alpha.beta", "1.0.0-beta"},
      {"1.0.0-beta.2", "1.0.0-beta.11"},
      {"1.0.0-beta.11", "1.0.0-rc.1"},
      {"1.0.0-rc.1", "1.0.0"},
      {"1.0.0-1", "1.0.0-a"},
      {"1.0.0-9", "1.0.0-10"},
      {"1.0.0-18446744073709551615", "1.0.0-18446744073709551616"},  // beyond 64 bits
      {"1.0.0-A", "1.0.0-a"},  // ASCII order
      {"1.0.0-a.b", "1.0.0-a-b"},  // identifier "a" before "a-b"
      {"1.0.0+zzz", "1.0.1+aaa"},
  };
  // value() throws if a row fails to parse, so a bad row fails the test instead of comparing empty
  // results.
  for (const auto& [low, high] : ascending) {
    const SemanticVersion a = parse_semantic_version(low).value();
    const SemanticVersion b = parse_semantic_version(high).value();
    EXPECT_EQ(compare_precedence(a, b), std::strong_ordering::less) << low << " < " << high;
    EXPECT_EQ(compare_precedence(b, a), std::strong_ordering::greater) << high << " > " << low;
  }
  // Build metadata after '+' has no effect on precedence: +a equals +b, and rc.1+x equals rc.1.
  // The last ascending row orders only by patch, 0 < 1.
  for (const auto& [x, y] : std::vector<std::pair<std::string, std::string>>{
           {"1.2.3", "1.2.3"}, {"1.2.3+a", "1.2.3+b"}, {"1.2.3-rc.1+x", "1.2.3-rc.1"}}) {
    EXPECT_EQ(compare_precedence(*parse_semantic_version(x), *parse_semantic_version(y)),
              std::strong_ordering::equal)
        << x << " == " << y;
  }
}

// The unknown "future" member must be tolerated, and the non-ASCII notes must come back byte for
// byte.
const char* kFeed = R"({
  "version": "0.1.7",
  "notes": "修复若干问题",
  "pub_date": "2025-06-01T08:00:00Z",
  "platforms": {
    "linux-x86_64": {"url": "https://downloads.vorn.example/castwell-0.1.7-linux-x86_64.tar.gz", "signature": "U0lH"},
    "windows-x86_64": {"url": "https://downloads.vorn.example/castwell-0.1.7-setup.exe", "signature": "V0lO"}
  },
  "future": {"ignored": true}
})";

TEST(UpdateFeed, ReadsTheDocument) {
  const auto feed = parse_update_feed(kFeed);
  // ASSERT stops the test before a failed result is dereferenced below.
  ASSERT_TRUE(feed) << feed.error();
  EXPECT_EQ(feed->version_text, "0.1.7");
  EXPECT_EQ(feed->notes, "修复若干问题");
  EXPECT_EQ(feed->pub_date, "2025-06-01T08:00:00Z");
  ASSERT_EQ(feed->platforms.size(), 2u);
  EXPECT_EQ(feed->platforms.at("linux-x86_64").signature, "U0lH");

  // A null notes and a missing pub_date both read as empty, whereas notes given as an array is
  // refused.
  const auto bare = parse_update_feed(R"({"version": "1.0.0-rc.1", "notes": null, "platforms": {}})");
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_FALSE(bare->notes);
  EXPECT_FALSE(bare->pub_date);
  // pub_date accepts fractional seconds, numeric offsets, a lower-case t and z, second 60, and a
  // space in place of T. The refused cases show that month 13 or a missing offset fail.
  for (const char* date : {"2025-06-01T08:00:00.125+08:00", "2025-12-31t23:59:60z", "2025-06-01 08:00:00-05:30"}) {
    const std::string text = std::string(R"({"version": "1.0.0", "pub_date": ")") + date + R"(", "platforms": {}})";
    EXPECT_TRUE(parse_update_feed(text)) << date;
  }
}

// Duplicate keys are refused at both the top level and inside a platform entry, and trailing text
// after a complete object counts as not JSON.
TEST(UpdateFeed, AnythingUnreadableIsRefusedWhole) {
  struct Case {
    const char* document;
    const char* reason;
  } cases[] = {
      {"", "not JSON"},
      {"<html>404</html>", "not JSON"},
      {R"({"version": "0.1.7", "platforms": {}} trailing)", "not JSON"},
      {R"(["0.1.7"])", "not a JSON object"},
      {R"({"platforms": {}})", "no \"version\""},
      {R"({"version": 7, "platforms": {}})", "\"version\" is not a text"},
      {R"({"version": "v0.1.7", "platforms": {}})", "not a semantic version"},
      {R"({"version": "0.1", "platforms": {}})", "not a semantic version"},
      {R"({"version": "0.1.7", "notes": ["a"], "platforms": {}})", "\"notes\" is not a text"},
      {R"({"version": "0.1.7", "pub_date": "yesterday", "platforms": {}})", "RFC 3339"},
      {R"({"version": "0.1.7", "pub_date": "2025-13-01T00:00:00Z", "platforms": {}})", "RFC 3339"},
      {R"({"version": "0.1.7", "pub_date": "2025-06-01T08:00:00", "platforms": {}})", "RFC 3339"},
      {R"({"version": "0.1.7"})", "no \"platforms\""},
      {R"({"version": "0.1.7", "platforms": []})", "\"platforms\" is not an object"},
      {R"({"version": "0.1.7", "platforms": {"linux-x86_64": "https://x"}})", "is not an object"},
      {R"({"version": "0.1.7", "platforms": {"linux-x86_64": {"signature": "U0lH"}}})", "has no \"url\""},
      {R"({"version": "0.1.7", "platforms": {"linux-x86_64": {"url": "https://x/p.tar.gz"}}})",
       "has no \"signature\""},
      {R"({"version": "0.1.7", "platforms": {"linux-x86_64": {"url": 1, "signature": "U0lH"}}})",
       "\"url\" is not a text"},
      {R"({"version": "0.1.7", "version": "9.9.9", "platforms": {}})", "\"version\" appears twice"},
      {R"({"version": "0.1.7", "platforms": {"linux-x86_64": {"url": "https://a", "url": "https://b",
          "signature": "U0lH"}}})",
       "\"url\" appears twice"},
  };
  for (const auto& c : cases) {
    const auto feed = parse_update_feed(c.document);
    ASSERT_FALSE(feed) << c.document;
    // Every refusal shares this fixed prefix, followed by the specific reason.
    EXPECT_TRUE(feed.error().starts_with("the update feed cannot be read: ")) << feed.error();
    EXPECT_NE(feed.error().find(c.reason), std::string::npos) << c.document << ": " << feed.error();
  }
}

// The two-argument call is expected to pick the linux-x86_64 entry, as the url and signature
// checks show.
TEST(UpdateFeed, OffersOnlyAStrictlyNewerVersionWithAnHttpsPackageForThisPlatform) {
  const UpdateFeed feed = parse_update_feed(kFeed).value();
  const auto offer = offered_update(feed, "0.1.6");
  ASSERT_TRUE(offer) << offer.error();
  ASSERT_TRUE(*offer);
  EXPECT_EQ((*offer)->version, "0.1.7");
  EXPECT_EQ((*offer)->current_version, "0.1.6");
  EXPECT_EQ((*offer)->notes, "修复若干问题");
  EXPECT_EQ((*offer)->pub_date, "2025-06-01T08:00:00Z");
  EXPECT_EQ((*offer)->url, "https://downloads.vorn.example/castwell-0.1.7-linux-x86_64.tar.gz");
  EXPECT_EQ((*offer)->signature, "U0lH");

  // Each of these is equal to 0.1.7, equal apart from build metadata, or newer, so the result is a
  // success that holds no offer.
  for (const char* current : {"0.1.7", "0.1.7+other.build", "0.1.8", "0.2.0-rc.1", "1.0.0"}) {
    const auto none = offered_update(feed, current);
    ASSERT_TRUE(none) << current << ": " << none.error();
    EXPECT_FALSE(*none) << current;
  }
  // By precedence 0.1.7-rc.2 < 0.1.7, so the release is offered.
  EXPECT_TRUE(offered_update(feed, "0.1.7-rc.2").value());  // the release is newer than its pre-release

  // A newer version that this platform cannot take is a failure, never "nothing newer"; an older one is nothing.
  const auto elsewhere = offered_update(feed, "0.1.6", "linux-aarch64");
  ASSERT_FALSE(elsewhere);
  EXPECT_NE(elsewhere.error().find("no package for linux-aarch64"), std::string::npos) << elsewhere.error();
  // When the current version is equal, nothing is offered and no error occurs, even though this
  // platform has no package.
  EXPECT_FALSE(offered_update(feed, "0.1.7", "linux-aarch64").value());

  // Only the scheme of the copy's url changes, so the refusal can come only from plain http, and
  // its error must mention https.
  UpdateFeed plain = feed;
  plain.platforms.at("linux-x86_64").url = "http://downloads.vorn.example/castwell.tar.gz";
  const auto refused = offered_update(plain, "0.1.6");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("https"), std::string::npos);

  // A current version that does not parse gives an error, not an empty offer.
  EXPECT_FALSE(offered_update(feed, "not a version"));
}

}  // namespace
}  // namespace castwell::shell
