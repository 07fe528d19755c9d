#pragma once
// JSON text for the data model: a one-pass pull reader that reads bytes straight into records (no document tree),
// and a writer with a compact and a pretty form. The records' own readers and writers are driven by their field
// tables (json_fields.hpp) through read_json_record and the object writer here.
//
// read_json_record handles the map form (duplicate fields right after their key, missing required fields at the
// closing brace in declaration order) and the array form (fields by position, "invalid length", "trailing
// characters", "trailing comma"). Failures are JsonError values carrying " at line L column C".
//
//   // A whole document: only whitespace may follow the value.
//   auto release = read_json_document(text, read_json<LatestRelease>);

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "castwell/core/error.hpp"
#include "castwell/os/json_string.hpp"
#include "castwell/os/unicode_text.hpp"

namespace castwell::core {

template <class T>
using JsonResult = Expected<T, JsonError>;

// ---------------------------------------------------------------------------------------------------------------
// Reading

enum class JsonKind : uint8_t { Null, Boolean, Number, String, Object, Array };

class JsonReader {
 public:
  // Objects and arrays read into records, lists and maps may nest this deep; one more level fails.
  static constexpr int kMaxDepth = 127;

  // Reads from text or bytes; every key and every text value taken must be valid UTF-8.
  explicit JsonReader(std::string_view input) noexcept : input_(input) {}

  // The kind of the next value (after whitespace), consuming nothing. Fails at the end of input and on a byte that
  // starts no JSON value.
  JsonResult<JsonKind> peek();

  // Consumes a null and returns true when the next value is null; otherwise consumes nothing and returns false.
  JsonResult<bool> take_null();

  // Scalars. `expected` names what the caller wanted, for the "invalid type" failure.
  JsonResult<std::string> read_string(std::string_view expected = "a string");
  // The next string's text, valid until the next read from this reader.
  JsonResult<std::string_view> read_string_view(std::string_view expected = "a string");
  JsonResult<bool> read_bool(std::string_view expected = "a boolean");
  // An integer in plain notation, 0 to `max`.
  JsonResult<uint64_t> read_unsigned(uint64_t max, std::string_view expected);

  // A unit variant of an enumeration: a string naming it, or an object with that one name as key and a null value.
  // Returns the index in `names`; an unknown name fails as "unknown variant `x`, expected <expected_list>".
  JsonResult<std::size_t> read_variant(std::span<const std::string_view> names, std::string_view expected_list);

  // Skips one well-formed value of any kind without storing it. Iterative: nesting depth costs heap, not stack,
  // and skipped values do not count against the nesting budget.
  JsonResult<void> skip_value();

  // An object read member by member: begin_object, then next_key until it returns false at the closing brace, and
  // after each key colon() and the value. The key is valid until the next read from this reader.
  JsonResult<void> begin_object(std::string_view expected);
  JsonResult<bool> next_key(std::string_view& key);
  JsonResult<void> colon();
  // next_key followed by colon().
  JsonResult<bool> next_member(std::string_view& key);
  // For an object whose member count is fixed: the closing brace must come next.
  JsonResult<void> end_object();

  // An array read element by element: begin_array, then next_element until it returns false at the closing bracket.
  JsonResult<void> begin_array(std::string_view expected);
  JsonResult<bool> next_element();
  // For an array whose length is fixed (the array form of a record): the closing bracket must come next.
  JsonResult<void> end_array();

  // The end of the document: only whitespace may follow.
  JsonResult<void> finish();

  // A failure at the position after what has been consumed.
  JsonError error(std::string message) const;
  // A failure at the next byte (the one looked at but not consumed).
  JsonError peek_error(std::string message) const;
  // The "invalid type" failure for the next value, naming what it is; consumes a scalar to describe it.
  JsonError invalid_type(std::string_view expected);

  // Bytes consumed so far.
  std::size_t offset() const noexcept { return pos_; }

 private:
  bool at_end() const noexcept { return pos_ >= input_.size(); }
  char current() const noexcept { return input_[pos_]; }
  // Skips whitespace; returns the next byte or -1 at the end of input.
  int skip_ws() noexcept;
  JsonError position_error(std::string message, std::size_t offset) const;
  JsonError fault_error(std::string message, std::size_t at) const;
  JsonResult<void> enter(std::string_view expected, char open);
  JsonResult<bool> advance(char close, const char* expected_separator, const char* eof);
  JsonResult<void> close_fixed(char close, const char* eof);
  JsonResult<void> literal(std::string_view word);
  JsonResult<std::string_view> string_body(bool take);
  JsonResult<void> escape(std::string* out);
  struct Number;
  JsonResult<Number> number();
  JsonResult<void> skip_string();

  std::string_view input_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  bool first_ = false;  // the container just begun has had no member or element yet
  std::string scratch_;  // decoded text of a string with escapes
};

// What a record reader knows of one field.
struct JsonField {
  std::string_view key;  // the key the failures name (for a field with a second key, the first)
  bool required = false;  // a missing key fails as missing field
  bool off_end = true;   // the array form may stop before this field (the field then is absent)
  std::string_view second_key = {};  // another key for the same field, or empty
};

struct JsonRecordShape {
  std::string_view expecting;        // "struct LatestRelease"
  std::string_view array_expecting;  // "struct LatestRelease with 6 elements"
  std::span<const JsonField> fields;  // in declaration order, at most 64
};

std::string duplicate_field_message(std::string_view key);
std::string missing_field_message(std::string_view key);
std::string invalid_length_message(std::size_t length, std::string_view expecting);

// Reads one record in the map form or the array form. `match(key)` gives the field index of a key, or nothing for
// a key that names no field (skipped with its value). `read_field(reader, index)` reads the field's value.
template <class Match, class ReadField>
JsonResult<void> read_json_record(JsonReader& r, const JsonRecordShape& shape, Match&& match, ReadField&& read_field) {
  const JsonKind kind = TRY(r.peek());
  if (kind == JsonKind::Object) {
    TRY(r.begin_object(shape.expecting));
    uint64_t seen = 0;
    std::size_t next = 0;  // keys usually come in declaration order: try the field after the last one first
    std::string_view key;
    while (TRY(r.next_key(key))) {
      const std::optional<std::size_t> field =
          next < shape.fields.size() && shape.fields[next].key == key ? std::optional<std::size_t>(next) : match(key);
      if (field) next = *field + 1;
      if (!field) {
        TRY(r.colon());
        TRY(r.skip_value());
        continue;
      }
      // A repeated field fails as soon as its key has been read, before its value.
      const uint64_t bit = uint64_t{1} << *field;
      if (seen & bit) return fail(r.error(duplicate_field_message(shape.fields[*field].key)));
      seen |= bit;
      TRY(r.colon());
      TRY(read_field(r, *field));
    }
    for (std::size_t i = 0; i < shape.fields.size(); ++i)
      if (shape.fields[i].required && !(seen & (uint64_t{1} << i)))
        return fail(r.error(missing_field_message(shape.fields[i].key)));
    return {};
  }
  if (kind == JsonKind::Array) {
    TRY(r.begin_array(shape.expecting));
    bool closed = false;
    for (std::size_t i = 0; i < shape.fields.size(); ++i) {
      if (!closed) closed = !TRY(r.next_element());
      if (closed) {
        if (!shape.fields[i].off_end) return fail(r.error(invalid_length_message(i, shape.array_expecting)));
        continue;
      }
      TRY(read_field(r, i));
    }
    if (!closed) TRY(r.end_array());
    return {};
  }
  return fail(r.invalid_type(shape.expecting));
}

// Reads one whole document with `read(reader)`: only whitespace may follow its value.
template <class Read>
auto read_json_document(std::string_view input, Read&& read) -> decltype(read(std::declval<JsonReader&>())) {
  JsonReader r(input);
  auto value = TRY(read(r));
  TRY(r.finish());
  return value;
}

// ---------------------------------------------------------------------------------------------------------------
// Writing

// The compact form (no whitespace), or the pretty form at a nesting level (two spaces per level).
struct JsonStyle {
  bool pretty = false;
  int level = 0;
  JsonStyle nested() const noexcept { return {pretty, level + 1}; }
};

// The part common to the object and the array writer: separators, and the line breaks and indentation of the
// pretty form.
class JsonContainerWriter {
 public:
  std::string& out() noexcept { return out_; }
  // The style of a value nested in this container.
  JsonStyle nested() const noexcept { return style_.nested(); }

 protected:
  JsonContainerWriter(std::string& out, JsonStyle style, char open) : out_(out), style_(style) { out_.push_back(open); }
  void separate();
  void close(char bracket);

  std::string& out_;
  JsonStyle style_;
  bool empty_ = true;
};

// Writes one object into `out`: the opening brace at once, members with key(), the closing brace with finish().
class JsonObjectWriter : public JsonContainerWriter {
 public:
  explicit JsonObjectWriter(std::string& out, JsonStyle style = {}) : JsonContainerWriter(out, style, '{') {}
  // Starts a member: the separator, in the pretty form a line break and indentation, the key and the colon.
  // The value is then appended to out().
  void key(std::string_view key);
  void finish() { close('}'); }
};

// Writes one array into `out`: element() before each element, finish() for the closing bracket.
class JsonArrayWriter : public JsonContainerWriter {
 public:
  explicit JsonArrayWriter(std::string& out, JsonStyle style = {}) : JsonContainerWriter(out, style, '[') {}
  void element() { separate(); }
  void finish() { close(']'); }
};

// Appends `text` as a JSON string; invalid UTF-8 in `text` is written as U+FFFD, so the output is always valid.
using os::write_json_string;
void write_json_u64(std::string& out, uint64_t value);

// UTF-8 helpers.
using os::is_valid_utf8;
using os::utf8_lossy;

// The text of a path for JSON; fails with "path contains invalid UTF-8 characters". (For the plain text of any
// path: path_text.hpp.)
JsonResult<std::string_view> path_json_text(const std::filesystem::path& path);

// Field writers for objects written by hand: one member each, into the object being written. An absent optional
// value is written as null.
void serialize_field_string(JsonObjectWriter& w, std::string_view key, std::string_view value);
void serialize_field_opt_string(JsonObjectWriter& w, std::string_view key, const std::optional<std::string>& value);
void serialize_field_u64(JsonObjectWriter& w, std::string_view key, uint64_t value);
// The path writers fail, writing nothing, when the path is not valid UTF-8.
JsonResult<void> serialize_field_path(JsonObjectWriter& w, std::string_view key, const std::filesystem::path& value);
JsonResult<void> serialize_field_opt_path(JsonObjectWriter& w, std::string_view key,
                                          const std::optional<std::filesystem::path>& value);

}  // namespace castwell::core
