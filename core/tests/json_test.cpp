/*
 * Exercises the core JSON reader and writer. It covers string decoding with escapes and UTF-8
 * checks, syntax failures with their line and column, and skipping unknown values without
 * recursion. It also covers the nesting limit, unsigned integer widths, variant forms, and the
 * writers' escaping with compact and pretty layout. Reading goes through read_json_document with a
 * callback that pulls one value from a JsonReader, and records go through read_json_record with a
 * shape, a key-to-index lookup and a per-field reader. Failures are compared by their full text,
 * which ends in "at line L column C".
 */
#include "castwell/core/json.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "castwell/testing/result_matchers.hpp"

namespace castwell::core {
namespace {

using test_support::FailedWithMessage;
using test_support::Succeeded;

// Reads the whole document as a single string, so anything after the closing quote fails as
// trailing characters (see the last string case).
JsonResult<std::string> parse_string_doc(std::string_view text) {
  return read_json_document(text, [](JsonReader& r) { return r.read_string(); });
}

// A record of one text field `a`, to exercise the reader through the record helper.
constexpr JsonField kOneField[] = {{"a", true, false}};
// The first name appears in "invalid type ..., expected struct One" failures, the second in
// "invalid length 0, expected struct One with 1 elements".
constexpr JsonRecordShape kOneShape{"struct One", "struct One with 1 elements", kOneField};

// Fills one text field through the record helper, which accepts both the object form and the
// positional array form ["x"].
JsonResult<std::string> read_one(JsonReader& r) {
  std::string a;
  TRY(read_json_record(
      r, kOneShape, [](std::string_view key) -> std::optional<std::size_t> {
        // Only `a` maps to index 0; every other key gets nullopt, so its value is skipped, as `b`
        // and `junk` are in the tables below.
        if (key == "a") return 0;
        return std::nullopt;
      },
      [&](JsonReader& r, std::size_t) -> JsonResult<void> {
        // One field means the index is unused; a failing read_string (for example on null) returns
        // from this lambda, and the outer TRY passes that failure out of read_one.
        a = TRY(r.read_string());
        return {};
      }));
  // A second `a` fails as a duplicate before this runs, so `a` holds the only value read.
  return a;
}

JsonResult<std::string> parse_one(std::string_view text) { return read_json_document(text, read_one); }

// Shared by the tables whose results are compared as text, where a success and a failure only
// differ by their string.
struct StringCase {
  std::string input;
  std::string expected;  // the decoded text, or the failure text
};

TEST(JsonReaderStrings, EscapesAndUtf8) {
  const StringCase cases[] = {
      {R"("plain")", "plain"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u4e2d")", "A\xC3\xA9\xE4\xB8\xAD"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {"\"\xE4\xB8\xAD\xF0\x9F\x98\x80\"", "\xE4\xB8\xAD\xF0\x9F\x98\x80"},
      {R"("\ud83d")", "lone surrogate in hex escape at line 1 column 7"},
      {R"("\ud83dx")", "lone surrogate in hex escape at line 1 column 7"},
      {R"("\ude00")", "lone surrogate in hex escape at line 1 column 7"},
      {R"("\ud83d\u0041")", "lone surrogate in hex escape at line 1 column 13"},
      {R"("\x")", "invalid escape at line 1 column 3"},
      {R"("\u12G4")", "invalid escape at line 1 column 6"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      // A line feed at fault is the last column of the line it ends.
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\\\nb\"", "invalid escape at line 1 column 4"},
      {"\"\\u12\n4\"", "invalid escape at line 1 column 6"},
      {"\"\xC0\xAF\"", "invalid UTF-8 in string at line 1 column 2"},       // overlong
      {"\"\xED\xA0\x80\"", "invalid UTF-8 in string at line 1 column 2"},   // encoded surrogate
      {"\"\xF4\x90\x80\x80\"", "invalid UTF-8 in string at line 1 column 2"},  // beyond U+10FFFF
      {"\"\xE4\xB8\"", "invalid UTF-8 in string at line 1 column 2"},       // truncated
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"abc\\", "EOF while parsing a string at line 1 column 5"},
      {"1", "invalid type: integer `1`, expected a string at line 1 column 1"},
      {"1e400", "invalid type: floating point `1e400`, expected a string at line 1 column 5"},
      {"\"a\" x", "trailing characters at line 1 column 5"},
  };
  for (const auto& c : cases) {
    const auto r = parse_string_doc(c.input);
    // Comparing the value or the error text in one expression lets one table hold both outcomes.
    EXPECT_EQ(r ? *r : r.error().text(), c.expected) << c.input;
  }
}

// Long strings are scanned several bytes at a time: a special byte must be found at every offset.
TEST(JsonReaderStrings, SpecialBytesAreFoundAtEveryOffsetOfALongString) {
  // Pad lengths 0 to 19 place the escape, the multi-byte character, the control byte, the invalid
  // byte or the closing quote at every offset in the first 20 bytes.
  for (std::size_t at = 0; at < 20; ++at) {
    const std::string pad(at, 'a'), tail(20 - at, 'b');
    EXPECT_EQ(parse_string_doc('"' + pad + "\\n" + tail + '"').value(), pad + "\n" + tail) << at;
    EXPECT_EQ(parse_string_doc('"' + pad + "\xC3\xA9" + tail + '"').value(), pad + "\xC3\xA9" + tail) << at;
    EXPECT_EQ(parse_string_doc('"' + pad + '"').value(), pad) << at;
    EXPECT_FALSE(parse_string_doc('"' + pad + '\x1f' + tail + '"')) << at;
    EXPECT_FALSE(parse_string_doc('"' + pad + '\xFF' + tail + '"')) << at;
    // For at = 2 the text is quote, "aa", quote, space, then the first `b` at column 2 + 4 = 6,
    // where the trailing characters start.
    EXPECT_THAT(parse_string_doc('"' + pad + "\" " + tail),
                FailedWithMessage("trailing characters at line 1 column " + std::to_string(at + 4)))
        << at;
  }
}

// A form feed is not JSON whitespace, so it fails at column 1, while space, tab, CR and LF around
// the object are accepted.
TEST(JsonReaderSyntax, FailuresAndPositionsTable) {
  const StringCase cases[] = {
      {R"({"a":"x"})", "ok"},
      {" \t\r\n{\"a\" : \"x\" } \n", "ok"},
      {"\f{\"a\":\"x\"}", "expected value at line 1 column 1"},
      {R"({"a" "x"})", "expected `:` at line 1 column 6"},
      {R"({"a":"x" "b":1})", "expected `,` or `}` at line 1 column 10"},
      {R"({"a":"x",})", "trailing comma at line 1 column 10"},
      {R"({a:"x"})", "key must be a string at line 1 column 2"},
      {R"({"a":"x","b":[1,]})", "trailing comma at line 1 column 17"},
      {R"({"a":"x","b":[1 2]})", "expected `,` or `]` at line 1 column 17"},
      {R"({"a":"x","b":tru})", "invalid literal at line 1 column 17"},
      {R"({"a":"x","b":01})", "invalid number at line 1 column 15"},
      {R"({"a":"x","b":1.})", "invalid number at line 1 column 16"},
      {R"({"a":"x","b":-})", "invalid number at line 1 column 15"},
      {R"({"a":"x","b":1e})", "invalid number at line 1 column 16"},
      {"{\"a\":\"x\",\"b\":1.\n}", "invalid number at line 1 column 16"},
      {"{\"a\":\"x\",\"b\":tru\n}", "invalid literal at line 1 column 17"},
      {"{\"a\":\n\"x\ny\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 3"},
      {R"({"a":"x","b":1e400})", "ok"},
      {R"({"a":"x","b":{"c":[1,{"d":"\u0041"}],"e":null}})", "ok"},
      {R"({"a":"x","b":{"c" 1}})", "expected `:` at line 1 column 19"},
      {"{\"a\":\"x\",\n\"b\":\n[", "EOF while parsing a list at line 3 column 1"},
      {"{\"a\":\"x\",\n\"b\":\n", "EOF while parsing a value at line 3 column 0"},
      {R"({"a":"x","b":"\q"})", "invalid escape at line 1 column 16"},
      {R"({"b":1})", "missing field `a` at line 1 column 7"},
      {R"({"a":"x","a":"x"})", "duplicate field `a` at line 1 column 12"},
      {R"({"a":"x","a")", "duplicate field `a` at line 1 column 12"},
      {R"({"a":null,"a":"x"})", "invalid type: null, expected a string at line 1 column 9"},
      {R"(["x"])", "ok"},
      {R"([])", "invalid length 0, expected struct One with 1 elements at line 1 column 2"},
      {R"(["x","y"])", "trailing characters at line 1 column 6"},
      {R"(["x",])", "trailing comma at line 1 column 6"},
      {R"(true)", "invalid type: boolean `true`, expected struct One at line 1 column 4"},
      {R"("s")", "invalid type: string \"s\", expected struct One at line 1 column 3"},
      {R"(-5)", "invalid type: integer `-5`, expected struct One at line 1 column 2"},
      {R"(1.5)", "invalid type: floating point `1.5`, expected struct One at line 1 column 3"},
  };
  // Cases marked "ok" only need to succeed; the others must fail with exactly the given text.
  for (const auto& c : cases)
    EXPECT_THAT(parse_one(c.input), c.expected == "ok" ? Succeeded() : FailedWithMessage(c.expected)) << c.input;
}

// A million nested lists or objects under an unknown key must be skipped without the 127-level
// limit and without deep recursion.
TEST(JsonReaderSkip, DeepUnknownValuesAreSkippedWithoutRecursion) {
  const std::size_t depth = 1'000'000;
  std::string deep = std::string(R"({"a":"x","junk":)") + std::string(depth, '[') + std::string(depth, ']') + "}";
  EXPECT_THAT(parse_one(deep), Succeeded());
  std::string objects = R"({"junk":)";
  for (std::size_t i = 0; i < depth; ++i) objects += R"({"k":)";
  objects += "null";
  objects += std::string(depth, '}');
  objects += R"(,"a":"y"})";
  // The deep object comes first and `a` after it, so reading must carry on correctly past the
  // million closing braces.
  const auto r = parse_one(objects);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, "y");
  // Unclosed deep junk fails cleanly.
  EXPECT_THAT(parse_one(std::string(R"({"junk":)") + std::string(depth, '[')),
              FailedWithMessage("EOF while parsing a list at line 1 column " + std::to_string(depth + 8)));
}

// Nested lists read into values (not skipped) count against the budget of 127 levels.
JsonResult<int> read_nested(JsonReader& r) {
  // Counts levels entered by begin_array while the next value is a list; an empty list ends the
  // loop through next_element returning false.
  int levels = 0;
  while (TRY(r.peek()) == JsonKind::Array) {
    TRY(r.begin_array("a sequence"));
    ++levels;
    if (!TRY(r.next_element())) break;
  }
  return levels;
}

TEST(JsonReaderDepth, TheHundredAndTwentyEighthLevelFails) {
  // With 127 brackets every begin_array succeeds and the peek after the last one meets end of
  // input at column 127; the 128th begin_array trips the limit at column 128.
  const std::string within(127, '['), beyond(128, '[');
  JsonReader ok(within);
  EXPECT_THAT(read_nested(ok), FailedWithMessage("EOF while parsing a list at line 1 column 127"));
  JsonReader deep(beyond);
  EXPECT_THAT(read_nested(deep), FailedWithMessage("recursion limit exceeded at line 1 column 128"));
}

// A number too large for u64, a negative zero, a fraction or an exponent is reported as floating
// point, with 2e3 printed as 2000.0 and 1e400 kept as written.
TEST(JsonReaderIntegers, WidthsAndNotations) {
  struct IntCase {
    std::string input;
    uint64_t max;
    std::string expected;
  };
  const IntCase cases[] = {
      {"0", UINT16_MAX, "0"},
      {"65535", UINT16_MAX, "65535"},
      {"65536", UINT16_MAX, "invalid value: integer `65536`, expected u16 at line 1 column 5"},
      {"4294967295", UINT32_MAX, "4294967295"},
      {"18446744073709551615", UINT64_MAX, "18446744073709551615"},
      {"18446744073709551616", UINT16_MAX,
       "invalid type: floating point `18446744073709551616.0`, expected u16 at line 1 column 20"},
      {"-1", UINT64_MAX, "invalid value: integer `-1`, expected u64 at line 1 column 2"},
      {"-9223372036854775808", UINT64_MAX,
       "invalid value: integer `-9223372036854775808`, expected u64 at line 1 column 20"},
      {"-9223372036854775809", UINT64_MAX,
       "invalid type: floating point `-9223372036854775808.0`, expected u64 at line 1 column 20"},
      {"-0", UINT64_MAX, "invalid type: floating point `-0.0`, expected u64 at line 1 column 2"},
      {"2025.0", UINT16_MAX, "invalid type: floating point `2025.0`, expected u16 at line 1 column 6"},
      {"2e3", UINT16_MAX, "invalid type: floating point `2000.0`, expected u16 at line 1 column 3"},
      {"1e400", UINT16_MAX, "invalid type: floating point `1e400`, expected u16 at line 1 column 5"},
      {"1e-400", UINT64_MAX, "invalid type: floating point `1e-400`, expected u64 at line 1 column 6"},
      {"\"1\"", UINT16_MAX, "invalid type: string \"1\", expected u16 at line 1 column 3"},
      {"true", UINT16_MAX, "invalid type: boolean `true`, expected u16 at line 1 column 4"},
      {"null", UINT16_MAX, "invalid type: null, expected u16 at line 1 column 4"},
      {"[1]", UINT16_MAX, "invalid type: sequence, expected u16 at line 1 column 1"},
      {"{}", UINT16_MAX, "invalid type: map, expected u16 at line 1 column 1"},
  };
  for (const auto& c : cases) {
    // The type name in the message is derived from max, so only these three widths can be named.
    const std::string_view name = c.max == UINT16_MAX ? "u16" : c.max == UINT32_MAX ? "u32" : "u64";
    const auto r = read_json_document(c.input, [&](JsonReader& r) { return r.read_unsigned(c.max, name); });
    EXPECT_EQ(r ? std::to_string(*r) : r.error().text(), c.expected) << c.input;
  }
}

// A variant is either a bare string or an object with one key and a null value; the result is the
// index of the name in names.
TEST(JsonReaderVariants, StringAndSingleMemberObjectForms) {
  constexpr std::string_view names[] = {"direct", "external"};
  auto read = [&](std::string_view text) {
    const auto r =
        read_json_document(text, [&](JsonReader& r) { return r.read_variant(names, "`direct` or `external`"); });
    return r ? std::to_string(*r) : r.error().text();
  };
  EXPECT_EQ(read(R"("external")"), "1");
  EXPECT_EQ(read(R"( { "direct" : null } )"), "0");
  // The column is the closing quote of the name; names are matched exactly, so a leading space or
  // different case fails.
  EXPECT_EQ(read(R"(" direct")"), "unknown variant ` direct`, expected `direct` or `external` at line 1 column 9");
  EXPECT_EQ(read(R"({"Direct":null})"), "unknown variant `Direct`, expected `direct` or `external` at line 1 column 9");
  EXPECT_EQ(read(R"({"direct":null)"), "EOF while parsing an object at line 1 column 14");
  EXPECT_EQ(read(R"({1:null})"), "key must be a string at line 1 column 2");
  // A null, a list or a number cannot start a variant, so each fails at column 1 as a missing
  // value.
  EXPECT_EQ(read("null"), "expected value at line 1 column 1");
  EXPECT_EQ(read("[]"), "expected value at line 1 column 1");
  EXPECT_EQ(read("0"), "expected value at line 1 column 1");
}

TEST(JsonWriter, StringEscapes) {
  const StringCase cases[] = {
      {"a/b", R"("a/b")"},
      {"\"\\", R"("\"\\")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x01\x1f\x00", 3), R"("\u0001\u001f\u0000")"},
      {"\x7f", "\"\x7f\""},
      {"中文", "\"中文\""},
      {"bad\xFFtext\xE4\xB8", "\"bad\xEF\xBF\xBDtext\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    std::string out;
    write_json_string(out, c.input);
    EXPECT_EQ(out, c.expected);
    // An independent parser checks that the output is valid JSON.
    EXPECT_TRUE(nlohmann::json::accept(out)) << out;
    // Only valid UTF-8 round-trips, since replacement changes the bytes of invalid input.
    if (is_valid_utf8(c.input)) {
      EXPECT_EQ(parse_string_doc(out).value(), c.input);
    }
  }
}

// Absent optionals write null and a path's backslashes are escaped, all in one line with no
// spaces.
TEST(JsonWriter, FieldWritersCompactAndPretty) {
  std::string out;
  {
    JsonObjectWriter w(out);
    serialize_field_string(w, "s", "x");
    serialize_field_opt_string(w, "o", std::nullopt);
    serialize_field_u64(w, "n", UINT64_MAX);
    ASSERT_TRUE(serialize_field_opt_path(w, "p", std::filesystem::path("C:\\A\\B")));
    ASSERT_TRUE(serialize_field_opt_path(w, "q", std::nullopt));
    w.finish();
  }
  EXPECT_EQ(out, R"({"s":"x","o":null,"n":18446744073709551615,"p":"C:\\A\\B","q":null})");

  std::string pretty;
  {
    // The pretty output indents by two spaces per level and puts a space after each colon.
    JsonObjectWriter w(pretty, JsonStyle{true, 0});
    serialize_field_u64(w, "a", 1);
    w.key("b");
    // nested() gives the child writer the next level, so the list's element lands four spaces in
    // and its closing bracket two.
    JsonArrayWriter list(pretty, w.nested());
    list.element();
    write_json_u64(pretty, 2);
    list.finish();
    w.key("c");
    // An empty object closes straight away as {} with no line break inside.
    JsonObjectWriter(pretty, w.nested()).finish();
    w.finish();
  }
  EXPECT_EQ(pretty, "{\n  \"a\": 1,\n  \"b\": [\n    2\n  ],\n  \"c\": {}\n}");
}

// The path is checked before its key is written, so only the opening brace reaches the output.
TEST(JsonWriter, APathThatIsNotUtf8FailsAndWritesNothing) {
  std::string out;
  JsonObjectWriter w(out);
  const auto r = serialize_field_opt_path(w, "p", std::filesystem::path("bad\xFF"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "path contains invalid UTF-8 characters");
  EXPECT_EQ(out, "{");
}

}  // namespace
}  // namespace castwell::core
