/*
 * Checks the catalog validators through Google Test. Most tests take valid_item() or
 * valid_release(), change one or two fields in a lambda, and compare the outcome with Succeeded()
 * or one exact error message. Each validator reports only its first failure, so cases that break
 * two rules at once fix the order of the checks. For an item that order is identifiers, name,
 * version, format, years, manifest and preview locations, the attached release, and then the
 * delivery and package fields. Later tests cover whole catalogs, where schema version and preview
 * keys come before items. They also cover apply_latest_release, which must either copy the release
 * fields onto the item or leave it untouched.
 */
#include "castwell/core/catalog_rules.hpp"

#include <functional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "castwell/testing/result_matchers.hpp"
#include "valid_item.hpp"

namespace castwell::core {
namespace {

// Builds a release that validate_latest_release accepts: https locations, a 64-character
// hexadecimal digest and a nonzero size. Each case changes one field from here, and the apply
// tests expect these exact values to land on the item.
LatestRelease valid_release() {
  LatestRelease release;
  release.manifest_url = "https://dl.vorn.test/installer.json";
  release.version = "2.0.0";
  release.download_url = "https://dl.vorn.test/tool-2.zip";
  release.preview_url = "https://dl.vorn.test/tool-2.png";
  // Sixty-four copies of one hexadecimal letter meet both the length rule and the digit rule for a
  // digest.
  release.sha256 = std::string(64, 'b');
  release.size_bytes = 2048;
  return release;
}

using test_support::FailedWithMessage;
using test_support::Succeeded;

// --- identifiers -------------------------------------------------------------------------------------------------

TEST(ValidateIdentifier, RefusesWithTheWholeTextAsMessage) {
  // The list covers empty and dot-only names, a trailing dot or space, any white space, the
  // characters Windows refuses in file names, control and invisible characters, an emoji and an
  // invalid UTF-8 byte. It also covers reserved device names in any letter case, alone or followed
  // by one or more extensions.
  const std::string refused[] = {
      "",         ".",       "..",         "name.",      "name ",      "two words", "tab\tname", "emoji\xF0\x9F\x98\x80",
      "back\\sl", "col:on",  "what?",      "sl/ash",     "st*r",       "q\"uote",   "<less",    "more>",
      "pi|pe",    "CON",     "con",        "Con.txt",    "Aux.zip",    "com1.plugin", "LPT9",    "lpt9.x.y",
      "nul",      "PRN.a.b", "ctrl\x01",   "zwsp\xE2\x80\x8B", "bad\xFF",
  };
  for (const auto& text : refused) {
    auto result = validate_identifier(text);
    ASSERT_FALSE(result) << '"' << text << '"';
    // The error carries the refused text unchanged, even when it is empty, so the comparison also
    // fixes what the message shows.
    EXPECT_EQ(result.error(), CoreError::invalid_identifier(text)) << '"' << text << '"';
    // is_safe_name must agree with validate_identifier on every refused text; the accepted list
    // below checks the other direction.
    EXPECT_FALSE(is_safe_name(text));
  }
}

TEST(ValidateIdentifier, AcceptsLettersOfAnyScriptNumbersAndTheThreeMarks) {
  // Reserved device names are refused only as the whole part before the first dot. COM0, COM10,
  // CONSOLE, a leading dot, a hyphenated suffix, LPT0 and a superscript digit after COM therefore
  // all pass. Leading dots and doubled inner dots pass, and so do letters and numbers outside
  // ASCII.
  const std::string accepted[] = {
      ".hidden", "a..b",    "-",       "_",        "1.2.3",      "COM0",    "COM10",
      "CONSOLE", "console", ".con",    "nul-kit",  "LPT0",       "\xE6\x8F\x92\xE4\xBB\xB6",  // 插件
      "x\xC2\xB2",                                                                              // x² (No)
      "\xE2\x85\xA0",                                                                           // Ⅰ (Nl)
      "caf\xC3\xA9",                                                                            // café
      "COM\xC2\xB9",                                                                            // COM¹
  };
  for (const auto& text : accepted) {
    EXPECT_TRUE(validate_identifier(text)) << '"' << text << '"';
    EXPECT_TRUE(is_safe_name(text));
  }
}

// --- blank texts -------------------------------------------------------------------------------------------------

TEST(IsBlank, FollowsTheWhiteSpaceList) {
  // Empty text counts as blank, so an empty name fails the same check as a name made only of
  // spaces, as the order test shows.
  EXPECT_TRUE(is_blank(""));
  EXPECT_TRUE(is_blank(" \t\n\v\f\r"));
  EXPECT_TRUE(is_blank("\xE3\x80\x80\xE3\x80\x80"));          // U+3000 twice
  EXPECT_TRUE(is_blank("\xC2\x85\xC2\xA0\xE1\x9A\x80"));      // U+0085 U+00A0 U+1680
  EXPECT_TRUE(is_blank("\xE2\x80\x80\xE2\x80\x8A\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9F"));
  // Zero-width and byte-order characters are not white space here, so they alone do not make a
  // name blank; validate_identifier refuses the zero-width one separately.
  EXPECT_FALSE(is_blank("\xE2\x80\x8B"));                     // U+200B
  EXPECT_FALSE(is_blank("\xEF\xBB\xBF"));                     // U+FEFF
  EXPECT_FALSE(is_blank("  x  "));
  // Invalid UTF-8 makes the text non-blank rather than an error.
  EXPECT_FALSE(is_blank("\xFF"));
}

TEST(ValidateCatalogItem, BlankNameIsRefusedAndPaddedNameKept) {
  auto item = valid_item();
  // Two full-width spaces count as blank, so this name is refused; the message names the item by
  // its id, not by its name.
  item.name = "\xE3\x80\x80\xE3\x80\x80";
  EXPECT_THAT(validate_catalog_item(item), FailedWithMessage("invalid catalog: item 'vorn-tool' has an empty name"));
  item.name = "  Tool  ";
  EXPECT_TRUE(validate_catalog_item(item));
  // Validation never trims the name in place, so padded names stay as written.
  EXPECT_EQ(item.name, "  Tool  ");
  // The version uses the same blank rule, so a lone tab counts as an empty version.
  item.version = "\t";
  EXPECT_THAT(validate_catalog_item(item), FailedWithMessage("invalid catalog: item 'vorn-tool' has an empty version"));
}

// --- identifiers of an item ----------------------------------------------------------------------------------------

TEST(ValidateCatalogItem, LegacyInstallNameMustDifferExactly) {
  auto item = valid_item();
  // Equal letter for letter to the install name of valid_item, which the rule forbids.
  item.legacy_install_name = "VornTool";
  EXPECT_THAT(validate_catalog_item(item),
              FailedWithMessage("invalid catalog: item 'vorn-tool' has the same current and legacy install name"));
  // A difference in letter case alone is enough to pass, so the comparison is exact.
  item.legacy_install_name = "vorntool";
  EXPECT_TRUE(validate_catalog_item(item));
  item.legacy_install_name = "old tool";
  // The legacy name also goes through validate_identifier, whose message has no catalog prefix.
  EXPECT_THAT(validate_catalog_item(item), FailedWithMessage("invalid identifier: old tool"));
}

// --- kind, host and format ---------------------------------------------------------------------------------------

TEST(ValidateCatalogItem, KindHostFormatMatrix) {
  // Two kinds, three hosts and four formats give 24 combinations. The test works out the expected
  // outcome itself, so every combination is held to one table.
  const PackageFormat formats[] = {PackageFormat::ZipDirectory, PackageFormat::ZipAsset, PackageFormat::RbzPlugin,
                                   PackageFormat::CepDirectory};
  const PluginHost hosts[] = {PluginHost::Photoshop, PluginHost::SketchUp, PluginHost::Max3ds};
  for (auto kind : {PackageKind::Plugin, PackageKind::Asset}) {
    for (auto host : hosts) {
      for (auto format : formats) {
        auto item = valid_item();
        item.kind = kind;
        item.host = host;
        item.format = format;
        bool ok = false;
        std::string message;
        // An asset must be ZipAsset on any host, and the host is not part of that message.
        if (kind == PackageKind::Asset) {
          ok = format == PackageFormat::ZipAsset;
          message = "invalid catalog: asset 'vorn-tool' must use zip_asset";
        } else {
          // Each plugin host has its own formats: PluginHost::Photoshop takes ZipDirectory or
          // CepDirectory, PluginHost::SketchUp only RbzPlugin, and PluginHost::Max3ds only
          // ZipDirectory. For example, a SketchUp plugin in ZipDirectory fails with the message
          // below.
          ok = (host == PluginHost::Photoshop &&
                (format == PackageFormat::ZipDirectory || format == PackageFormat::CepDirectory)) ||
               (host == PluginHost::SketchUp && format == PackageFormat::RbzPlugin) ||
               (host == PluginHost::Max3ds && format == PackageFormat::ZipDirectory);
          // to_text(host) gives the lower-case host word that starts the message, as the order
          // test below shows.
          message = "invalid catalog: " + std::string(to_text(host)) +
                    " plugin 'vorn-tool' uses an incompatible package format";
        }
        // The three streamed names label any failure with the combination that caused it.
        EXPECT_THAT(validate_catalog_item(item), ok ? Succeeded() : FailedWithMessage(message))
            << to_text(kind) << ' ' << to_text(host) << ' ' << to_text(format);
      }
    }
  }
}

// --- year limits -------------------------------------------------------------------------------------------------

// One change to the valid item and the outcome of validating it.
struct ItemCase {
  const char* label;
  std::function<void(CatalogItem&)> change;
  // Empty means the change must leave the item valid; otherwise this is the exact first error
  // expected.
  std::string expected;
};

void expect_item_outcomes(std::span<const ItemCase> cases) {
  for (const auto& c : cases) {
    // A fresh valid item for each case keeps one case's change from leaking into the next.
    auto item = valid_item();
    c.change(item);
    EXPECT_THAT(validate_catalog_item(item), c.expected.empty() ? Succeeded() : FailedWithMessage(c.expected))
        << c.label;
  }
}

TEST(ValidateCatalogItem, YearPairsAndFloors) {
  // The messages show a floor year for each host: 2025, 2021 and 2024. A max year below its floor
  // is refused, a max equal to it passes, and a min year alone is never compared with it.
  const ItemCase cases[] = {
      {"ps max below floor", [](CatalogItem& i) { i.max_photoshop_year = 2024; },
       "invalid catalog: item 'vorn-tool' is only compatible with Photoshop before 2025"},
      {"ps floor on a SketchUp item",
       [](CatalogItem& i) {
         // The floor for max_photoshop_year is checked whatever host the item targets, so this
         // SketchUp-format item still fails.
         i.host = PluginHost::SketchUp;
         i.format = PackageFormat::RbzPlugin;
         i.max_photoshop_year = 2024;
       },
       "invalid catalog: item 'vorn-tool' is only compatible with Photoshop before 2025"},
      {"ps min alone is never held to the floor", [](CatalogItem& i) { i.min_photoshop_year = 2020; }, ""},
      {"ps pair before floor",
       [](CatalogItem& i) {
         // A max of 2025 meets the floor but is below the min, so only the pair rule fails.
         i.min_photoshop_year = 2026;
         i.max_photoshop_year = 2025;
       },
       "invalid catalog: item 'vorn-tool' has max Photoshop year below min year"},
      {"ps pair below min and floor",
       [](CatalogItem& i) {
         // Both rules break here and the pair message wins, so for each host the min/max
         // comparison runs before the floor.
         i.min_photoshop_year = 2024;
         i.max_photoshop_year = 2020;
       },
       "invalid catalog: item 'vorn-tool' has max Photoshop year below min year"},
      {"ps equal pair",
       [](CatalogItem& i) {
         i.min_photoshop_year = 2025;
         i.max_photoshop_year = 2025;
       },
       ""},
      {"su max below floor", [](CatalogItem& i) { i.max_sketchup_year = 2020; },
       "invalid catalog: item 'vorn-tool' is only compatible with SketchUp before 2021"},
      {"su max at floor", [](CatalogItem& i) { i.max_sketchup_year = 2021; }, ""},
      {"su pair",
       [](CatalogItem& i) {
         i.min_sketchup_year = 2023;
         i.max_sketchup_year = 2022;
       },
       "invalid catalog: item 'vorn-tool' has max SketchUp year below min year"},
      {"max max below floor", [](CatalogItem& i) { i.max_3dsmax_year = 2023; },
       "invalid catalog: item 'vorn-tool' is only compatible with 3ds Max before 2024"},
      {"max pair",
       [](CatalogItem& i) {
         i.min_3dsmax_year = 2026;
         i.max_3dsmax_year = 2025;
       },
       "invalid catalog: item 'vorn-tool' has max 3ds Max year below min year"},
      {"max min alone", [](CatalogItem& i) { i.min_3dsmax_year = 1999; }, ""},
      {"Photoshop before SketchUp",
       [](CatalogItem& i) {
         // With several hosts out of range, max_photoshop_year is reported first, then
         // max_sketchup_year, then max_3dsmax_year, as the next case shows.
         i.max_sketchup_year = 2000;
         i.max_photoshop_year = 2000;
       },
       "invalid catalog: item 'vorn-tool' is only compatible with Photoshop before 2025"},
      {"SketchUp before 3ds Max",
       [](CatalogItem& i) {
         i.max_3dsmax_year = 2000;
         i.max_sketchup_year = 2000;
       },
       "invalid catalog: item 'vorn-tool' is only compatible with SketchUp before 2021"},
  };
  expect_item_outcomes(cases);
}

// --- locations, digests, delivery ---------------------------------------------------------------------------------

TEST(ValidateCatalogItem, LocationsAreTestedByTheirExactPrefix) {
  const ItemCase cases[] = {
      {"https alone", [](CatalogItem& i) { i.download_url = "https://"; }, ""},
      {"file alone", [](CatalogItem& i) { i.download_url = "file://"; }, ""},
      {"capital scheme", [](CatalogItem& i) { i.download_url = "HTTPS://dl.vorn.test/x.zip"; },
       "unsupported URL: HTTPS://dl.vorn.test/x.zip"},
      {"plain http", [](CatalogItem& i) { i.download_url = "http://dl.vorn.test/x.zip"; },
       "unsupported URL: http://dl.vorn.test/x.zip"},
      {"empty download", [](CatalogItem& i) { i.download_url = ""; }, "unsupported URL: "},
      {"manifest over file", [](CatalogItem& i) { i.latest_manifest_url = "file:///m.json"; },
       "unsupported URL: file:///m.json"},
      {"preview over http", [](CatalogItem& i) { i.preview_url = "http://p"; }, "unsupported URL: http://p"},
      {"manifest before preview",
       [](CatalogItem& i) {
         // Both are wrong and the manifest is reported, so it is checked before the preview.
         i.preview_url = "http://p";
         i.latest_manifest_url = "http://m";
       },
       "unsupported URL: http://m"},
      {"release is checked", [](CatalogItem& i) { i.latest_release = valid_release(), i.latest_release->manifest_url = "http://m"; },
       "unsupported URL: http://m"},
  };
  expect_item_outcomes(cases);
}

TEST(ValidateCatalogItem, Sha256TextForm) {
  struct Case {
    std::string digest;
    bool ok;
  };
  // A valid digest has exactly 64 characters, each an ASCII hexadecimal digit in either case.
  // Length counts bytes: 62 letters plus one two-byte letter reach 64, and then the non-ASCII
  // bytes fail the digit test.
  const Case cases[] = {
      {std::string(64, 'F'), true},
      {"0123456789abcdefABCDEF" + std::string(42, '0'), true},
      {std::string(63, 'a'), false},
      {std::string(65, 'a'), false},
      {std::string(63, 'a') + "g", false},
      {std::string(62, 'a') + "\xC3\xA9", false},  // 64 bytes, one non-ASCII letter
      {"", false},
  };
  for (const auto& c : cases) {
    auto item = valid_item();
    item.sha256 = c.digest;
    EXPECT_THAT(validate_catalog_item(item),
                c.ok ? Succeeded() : FailedWithMessage("invalid catalog: item 'vorn-tool' has an invalid SHA-256"))
        << c.digest;
  }
  // The helper finds nothing wrong in empty text, so an empty digest is caught only by the length
  // rule.
  EXPECT_FALSE(contains_non_hex_digit(""));
  // A space is not a hexadecimal digit.
  EXPECT_TRUE(contains_non_hex_digit("12 3"));
}

TEST(ValidateCatalogItem, DeliveryBranches) {
  // Builds an item that passes as external: an asset in ZipAsset format with an https external
  // URL. The shared valid item is a direct plugin.
  auto external_asset = [] {
    auto item = valid_item();
    item.kind = PackageKind::Asset;
    item.format = PackageFormat::ZipAsset;
    item.delivery = DeliveryMode::External;
    item.external_url = "https://shop.vorn.test/pack";
    return item;
  };
  // An external URL made only of spaces counts as missing. A leading space makes the text
  // non-blank, so it reaches the URL check, where the exact prefix test refuses it.
  const ItemCase cases[] = {
      {"external plugin",
       [](CatalogItem& i) {
         // External delivery is refused for a plugin before its URL is looked at.
         i.delivery = DeliveryMode::External;
         i.external_url = "https://shop.vorn.test";
       },
       "invalid catalog: external item 'vorn-tool' must be an asset"},
      {"external asset without link", [&](CatalogItem& i) { i = external_asset(), i.external_url.reset(); },
       "invalid catalog: external item 'vorn-tool' has no external URL"},
      {"external asset with spaces", [&](CatalogItem& i) { i = external_asset(), i.external_url = "   "; },
       "invalid catalog: external item 'vorn-tool' has no external URL"},
      {"external link after a space", [&](CatalogItem& i) { i = external_asset(), i.external_url = " https://x"; },
       "unsupported URL:  https://x"},
      {"external asset needs no package",
       [&](CatalogItem& i) {
         // The captured lambda replaces the whole item first. External items then skip the package
         // fields, so zero size, an empty digest and an empty download location all pass.
         i = external_asset();
         i.size_bytes = 0;
         i.sha256.clear();
         i.download_url.clear();
       },
       ""},
      {"direct with empty link", [](CatalogItem& i) { i.external_url = ""; },
       "invalid catalog: direct item 'vorn-tool' must not define an external URL"},
      {"direct with empty size", [](CatalogItem& i) { i.size_bytes = 0; },
       "invalid catalog: item 'vorn-tool' has an empty package size"},
      {"size before digest",
       [](CatalogItem& i) {
         // Both are wrong and the size is reported first.
         i.size_bytes = 0;
         i.sha256 = "x";
       },
       "invalid catalog: item 'vorn-tool' has an empty package size"},
      {"digest before location",
       [](CatalogItem& i) {
         // Unlike the manifest and the preview, download_url is checked in the delivery step,
         // after size and digest.
         i.sha256 = "x";
         i.download_url = "ftp://x";
       },
       "invalid catalog: item 'vorn-tool' has an invalid SHA-256"},
      {"upcoming item with placeholders",
       [](CatalogItem& i) {
         // coming_soon relaxes nothing. These placeholder values pass only because they are well
         // formed: all zeros are valid hex and a size of one is nonzero.
         i.coming_soon = true;
         i.sha256 = std::string(64, '0');
         i.size_bytes = 1;
         i.download_url = "https://example.invalid/soon.zip";
       },
       ""},
      {"upcoming item is still checked",
       [](CatalogItem& i) {
         i.coming_soon = true;
         i.size_bytes = 0;
       },
       "invalid catalog: item 'vorn-tool' has an empty package size"},
  };
  expect_item_outcomes(cases);
}

// An item that breaks two rules reports the one that comes first.
TEST(ValidateCatalogItem, OrderOfChecks) {
  const ItemCase cases[] = {
      {"id before install name",
       [](CatalogItem& i) {
         i.install_name = "a/b";
         i.id = "CON";
       },
       "invalid identifier: CON"},
      {"install name before legacy name",
       [](CatalogItem& i) {
         i.legacy_install_name = "x:";
         i.install_name = "y.";
       },
       "invalid identifier: y."},
      {"identifiers before name",
       [](CatalogItem& i) {
         // An empty install name fails as an identifier before the empty name is looked at, and
         // the message ends with the empty text.
         i.name = "";
         i.install_name = "";
       },
       "invalid identifier: "},
      {"name before version",
       [](CatalogItem& i) {
         i.version = "";
         i.name = "";
       },
       "invalid catalog: item 'vorn-tool' has an empty name"},
      {"version before format",
       [](CatalogItem& i) {
         i.format = PackageFormat::RbzPlugin;
         i.version = " ";
       },
       "invalid catalog: item 'vorn-tool' has an empty version"},
      {"format before years",
       [](CatalogItem& i) {
         i.max_photoshop_year = 1;
         // ZipAsset on a plugin fails the format rule before the max year of 1 reaches the year
         // rules.
         i.format = PackageFormat::ZipAsset;
       },
       "invalid catalog: photoshop plugin 'vorn-tool' uses an incompatible package format"},
      {"years before locations",
       [](CatalogItem& i) {
         i.latest_manifest_url = "http://m";
         i.max_3dsmax_year = 1;
       },
       "invalid catalog: item 'vorn-tool' is only compatible with 3ds Max before 2024"},
      {"preview before release",
       [](CatalogItem& i) {
         // The release's empty version would fail only when the release is checked, and that comes
         // after the preview URL.
         auto release = valid_release();
         release.version = "";
         i.latest_release = release;
         i.preview_url = "x";
       },
       "unsupported URL: x"},
      {"release before delivery",
       [](CatalogItem& i) {
         auto release = valid_release();
         release.version = "";
         i.latest_release = release;
         // Errors in the release come before the item's own package size.
         i.size_bytes = 0;
       },
       "invalid catalog: latest release has an empty version"},
  };
  expect_item_outcomes(cases);
}

// --- releases ----------------------------------------------------------------------------------------------------

TEST(ValidateLatestRelease, RulesInOrder) {
  struct Case {
    const char* label;
    std::function<void(LatestRelease&)> change;
    std::string expected;
  };
  // The preview, digest and size of a release are optional and are checked only when present. A
  // local file is allowed for the package, but not for the manifest or the preview.
  const Case cases[] = {
      {"valid", [](LatestRelease&) {}, ""},
      {"bare release", [](LatestRelease& r) { r.preview_url.reset(), r.sha256.reset(), r.size_bytes.reset(); }, ""},
      {"file package", [](LatestRelease& r) { r.download_url = "file:///tmp/p.zip"; }, ""},
      {"blank version before manifest",
       [](LatestRelease& r) {
         // A full-width space is blank, so the version fails before the bad manifest is reached.
         r.version = "\xE3\x80\x80";
         r.manifest_url = "x";
       },
       "invalid catalog: latest release has an empty version"},
      {"manifest before download",
       [](LatestRelease& r) {
         r.manifest_url = "file:///m";
         r.download_url = "x";
       },
       "unsupported URL: file:///m"},
      {"download before preview",
       [](LatestRelease& r) {
         r.download_url = "http://d";
         r.preview_url = "x";
       },
       "unsupported URL: http://d"},
      {"preview before digest",
       [](LatestRelease& r) {
         r.preview_url = "file:///p.png";
         r.sha256 = "x";
       },
       "unsupported URL: file:///p.png"},
      {"digest before size",
       [](LatestRelease& r) {
         // The digest has the right length but wrong characters, and that failure comes before the
         // zero size.
         r.sha256 = std::string(64, 'z');
         r.size_bytes = 0;
       },
       "invalid catalog: latest release has an invalid SHA-256"},
      {"zero size", [](LatestRelease& r) { r.size_bytes = 0; }, "invalid catalog: latest release has an empty package size"},
  };
  for (const auto& c : cases) {
    auto release = valid_release();
    c.change(release);
    EXPECT_THAT(validate_latest_release(release), c.expected.empty() ? Succeeded() : FailedWithMessage(c.expected))
        << c.label;
  }
}

// --- catalogs ----------------------------------------------------------------------------------------------------

TEST(ValidateCatalog, SchemaPreviewsThenItemsWithRepeatedIds) {
  Catalog catalog;
  catalog.schema_version = 1;
  catalog.items = {valid_item()};
  EXPECT_TRUE(validate_catalog(catalog));

  auto broken = catalog;
  // All three faults are present at once. The schema version is checked first, then preview keys,
  // then preview values, then items.
  broken.schema_version = 2;
  // Preview keys are checked as identifiers, so the space refuses this one.
  broken.preview_urls["bad key"] = "http://x";
  broken.items[0].name = "";
  EXPECT_THAT(validate_catalog(broken), FailedWithMessage("invalid catalog: unsupported schema version 2"));

  broken.schema_version = 1;
  EXPECT_THAT(validate_catalog(broken), FailedWithMessage("invalid identifier: bad key"));
  broken.preview_urls = {{"hero", "http://x"}};
  EXPECT_THAT(validate_catalog(broken), FailedWithMessage("unsupported URL: http://x"));
  broken.preview_urls = {{"hero", "https://x"}};
  EXPECT_THAT(validate_catalog(broken), FailedWithMessage("invalid catalog: item 'vorn-tool' has an empty name"));

  auto repeated = catalog;
  repeated.items.push_back(valid_item());
  // A second copy of the same item repeats the id.
  EXPECT_THAT(validate_catalog(repeated), FailedWithMessage("invalid catalog: duplicate item id 'vorn-tool'"));
  // Ids compare exactly, so a variant differing only in case is not a duplicate.
  repeated.items[1].id = "Vorn-Tool";
  EXPECT_TRUE(validate_catalog(repeated));

  // A later item's own rules come before the test for its repeated id.
  repeated.items[1].id = "vorn-tool";
  repeated.items[1].size_bytes = 0;
  EXPECT_THAT(validate_catalog(repeated),
              FailedWithMessage("invalid catalog: item 'vorn-tool' has an empty package size"));
}

// --- applying a release ------------------------------------------------------------------------------------------

TEST(ApplyLatestRelease, EachFailureLeavesTheItemUnchanged) {
  struct Case {
    const char* label;
    std::function<void(CatalogItem&)> change;
    std::string expected;
  };
  const Case cases[] = {
      {"external item",
       [](CatalogItem& i) {
         i.delivery = DeliveryMode::External;
         // An external item is refused before its release is examined.
         i.latest_release = valid_release();
       },
       "invalid catalog: external item 'vorn-tool' cannot resolve a direct download release"},
      {"no release", [](CatalogItem& i) { i.latest_release.reset(); },
       "invalid catalog: item 'vorn-tool' has no resolved latest release"},
      {"broken release", [](CatalogItem& i) { i.latest_release->download_url = "ftp://x"; },
       "unsupported URL: ftp://x"},
      {"no digest and no size",
       [](CatalogItem& i) {
         // With both missing, the digest is reported first. Validation lets a release omit them,
         // but applying it needs both.
         i.latest_release->sha256.reset();
         i.latest_release->size_bytes.reset();
       },
       "verification failed: latest release for 'vorn-tool' does not provide SHA-256"},
      {"no size", [](CatalogItem& i) { i.latest_release->size_bytes.reset(); },
       "verification failed: latest release for 'vorn-tool' does not provide package size"},
  };
  for (const auto& c : cases) {
    auto item = valid_item();
    item.latest_release = valid_release();
    c.change(item);
    // The snapshot is taken after the change, so only the effect of apply_latest_release is
    // compared.
    const auto before = item;
    EXPECT_THAT(apply_latest_release(item), c.expected.empty() ? Succeeded() : FailedWithMessage(c.expected))
        << c.label;
    // Every failing case must leave the item equal to the snapshot, so no field may be copied
    // before all checks pass.
    EXPECT_EQ(item, before) << c.label;
  }
}

TEST(ApplyLatestRelease, CopiesTheReleaseFieldsOnly) {
  auto item = valid_item();
  item.preview_url = "https://dl.vorn.test/own.png";
  item.latest_manifest_url = "https://dl.vorn.test/installer.json";
  item.latest_release = valid_release();

  // The expected item is the original with only version, download URL, preview, digest and size
  // replaced. Any other field changed by the call, latest_release included, would break the
  // equality below.
  auto expected = item;
  expected.version = "2.0.0";
  expected.download_url = "https://dl.vorn.test/tool-2.zip";
  expected.preview_url = "https://dl.vorn.test/tool-2.png";
  expected.sha256 = std::string(64, 'b');
  expected.size_bytes = 2048;
  ASSERT_TRUE(apply_latest_release(item));
  EXPECT_EQ(item, expected);

  // Without a preview of its own the release leaves the item's preview in place.
  auto keeps = valid_item();
  keeps.preview_url = "https://dl.vorn.test/own.png";
  keeps.latest_release = valid_release();
  // A release without a preview leaves the item's preview in place, while its other fields are
  // still copied.
  keeps.latest_release->preview_url.reset();
  ASSERT_TRUE(apply_latest_release(keeps));
  EXPECT_EQ(keeps.preview_url, "https://dl.vorn.test/own.png");
  EXPECT_EQ(keeps.version, "2.0.0");
}

}  // namespace
}  // namespace castwell::core
