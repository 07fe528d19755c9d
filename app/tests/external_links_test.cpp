#include "castwell/app/external_links.hpp"

#include <gtest/gtest.h>

#include "castwell/testing/scoped_env.hpp"
#include "castwell/testing/temp_dir.hpp"

namespace castwell::app {
namespace {

namespace fs = std::filesystem;
using test_support::ScopedEnv;
using test_support::TempDir;

// The name becomes the gtest case name, so it must be a valid identifier. The url is a std::string
// so it can hold an embedded NUL.
struct LinkCase {
  const char* name;
  std::string url;
  bool accepted;
};

class ExternalLinkAcceptance : public ::testing::TestWithParam<LinkCase> {};

TEST_P(ExternalLinkAcceptance, DecidesByPrefixAndCodePoint) {
  const LinkCase& c = GetParam();
  EXPECT_EQ(is_openable_external_url(c.url), c.accepted) << c.url;

  // The decision holds for the command too: a refused link starts nothing, an accepted one is handed on.
  std::vector<std::vector<std::string>> started;
  // The starter always reports success, so any refusal seen here comes from the link check alone.
  auto opened = open_external_url(c.url, [&](std::string_view program, const std::vector<std::string>& args) {
    EXPECT_EQ(program, "xdg-open");
    started.push_back(args);
    return os::IoResult<void>();
  });
  if (c.accepted) {
    EXPECT_TRUE(opened);
    ASSERT_EQ(started.size(), 1u);
    // The link is the only argument and is passed unchanged, so shell characters reach the opener
    // verbatim.
    EXPECT_EQ(started[0], std::vector<std::string>{c.url});
  } else {
    ASSERT_FALSE(opened);
    // The refusal text is the same whichever rule rejected the link.
    EXPECT_EQ(opened.error(), "只允许打开 HTTPS 外部链接");
    EXPECT_TRUE(started.empty());
  }
}

// "https:/" is 7 bytes, shorter than the 8-byte prefix. The zero-width space U+200B is accepted
// while the hair space U+200A is refused. The nul case uses the length constructor with 11 to keep
// the trailing "\0" that a plain literal would drop.
INSTANTIATE_TEST_SUITE_P(
    Links, ExternalLinkAcceptance,
    ::testing::Values(
        LinkCase{"bare_prefix", "https://", true},
        LinkCase{"plain", "https://example.com/a?b=c#d", true},
        LinkCase{"quotes_and_shell_characters", "https://x/\"a\";$(id)`id`|&<>'", true},
        LinkCase{"non_ascii_letters", "https://例子.测试/路径", true},
        LinkCase{"zero_width_space", "https://x/\u200b", true},
        LinkCase{"upper_case_prefix", "HTTPS://example.com", false},
        LinkCase{"mixed_case_prefix", "Https://example.com", false},
        LinkCase{"plain_http", "http://example.com", false},
        LinkCase{"short", "https:/", false},
        LinkCase{"empty", "", false},
        LinkCase{"leading_blank", " https://example.com", false},
        LinkCase{"space", "https://x/a b", false},
        LinkCase{"tab", "https://x/a\tb", false},
        LinkCase{"line_feed", "https://x/\n", false},
        LinkCase{"nul", std::string("https://x/\0", 11), false},
        LinkCase{"delete", "https://x/\x7f", false},
        LinkCase{"c1_control", "https://x/\u0085", false},
        LinkCase{"c1_control_last", "https://x/\u009f", false},
        LinkCase{"no_break_space", "https://x/\u00a0", false},
        LinkCase{"ogham_space", "https://x/\u1680", false},
        LinkCase{"en_quad", "https://x/\u2000", false},
        LinkCase{"hair_space", "https://x/\u200a", false},
        LinkCase{"line_separator", "https://x/\u2028", false},
        LinkCase{"paragraph_separator", "https://x/\u2029", false},
        LinkCase{"narrow_no_break_space", "https://x/\u202f", false},
        LinkCase{"medium_math_space", "https://x/\u205f", false},
        LinkCase{"ideographic_space", "https://x/\u3000", false},
        LinkCase{"invalid_utf8", "https://x/\xc3", false},
        LinkCase{"overlong_slash", "https://x/\xc0\xaf", false}),
    [](const ::testing::TestParamInfo<LinkCase>& info) { return std::string(info.param.name); });

TEST(OpenExternalUrl, AStartFailureGivesTheChineseTextWithTheSystemsDescription) {
  auto opened = open_external_url("https://example.com", [](std::string_view, const std::vector<std::string>&) {
    // The expected text is the fixed prefix followed by this same error's text.
    return os::IoResult<void>(fail(os::IoError::from_code(EACCES)));
  });
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "无法打开外部链接：" + os::IoError::from_code(EACCES).text);
}

TEST(OpenExternalUrl, AMissingOpenerGivesTheChineseText) {
  TempDir empty;
  // With PATH set to an empty folder, no xdg-open can be found, so the default starter reports
  // "program not found".
  ScopedEnv path("PATH", empty.path().string());
  auto opened = open_external_url("https://example.com");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "无法打开外部链接：program not found");
}

TEST(OpenExternalUrl, AHostileLinkReachesTheRealOpenerAsOneArgumentAndTheCallDoesNotWait) {
  // A stand-in opener first on PATH; the system's tools behind it.
  TempDir dir;
  // The temp folder comes first so its script shadows any system xdg-open. /usr/bin and /bin keep
  // sh, sleep and mv reachable for the script.
  ScopedEnv path("PATH", dir.path().string() + ":/usr/bin:/bin");
  // The opener records its arguments, one per line with their count first, then waits for the gate.
  test_support::write_script(dir / "xdg-open",
                             "out=\"$OPENER_OUT\"\n"
                             "{ echo $#; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > \"$out.tmp\"\n"
                             "mv \"$out.tmp\" \"$out\"\n"
                             "while [ ! -e \"$out.gate\" ]; do sleep 0.02; done\n"
                             "echo ended > \"$out.ended\"\n");
  // The script writes to "args.tmp" and then renames it, so the wait below never reads a
  // half-written file.
  ScopedEnv out("OPENER_OUT", (dir / "args").string());
  // If a shell ever parsed this link, the substitutions would create pwned files in the working
  // directory.
  const std::string link = "https://x/?q=\"a\";$(id>pwned);`id>pwned2`&b='c'";

  ASSERT_TRUE(open_external_url(link));
  ASSERT_TRUE(test_support::wait_until([&] { return fs::exists(dir / "args"); }));
  EXPECT_FALSE(fs::exists(dir / "args.ended"));  // the call came back while the opener still runs
  // The leading count of 1 shows that the whole link arrived as a single argument.
  EXPECT_EQ(test_support::read_file(dir / "args"), "1\n" + link + "\n");
  EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));
  EXPECT_FALSE(fs::exists(fs::current_path() / "pwned2"));

  // Opening the gate lets the script end before the temporary folder is removed.
  test_support::write_file(dir / "args.gate", "");
  EXPECT_TRUE(test_support::wait_until([&] { return fs::exists(dir / "args.ended"); }));
}

}  // namespace
}  // namespace castwell::app
