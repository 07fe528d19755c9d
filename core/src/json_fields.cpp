/*
 * Converts filesystem paths and string-to-string maps to and from JSON with the shared reader and
 * writer: a path is a JSON string, and a map is an object whose member values are all strings.
 */
#include "castwell/core/json_fields.hpp"

namespace castwell::core {

JsonResult<void> read_json_value(JsonReader& r, std::filesystem::path& value) {
  value = std::filesystem::path(TRY(r.read_string()));
  return {};
}

JsonResult<void> read_json_value(JsonReader& r, std::map<std::string, std::string>& value) {
  // Cleared first, so the result never mixes in entries it held before the read.
  value.clear();
  TRY(r.begin_object("a map"));
  std::string_view key;
  while (TRY(r.next_member(key))) {
    std::string name(key);  // the key's text lasts only until the value is read
    // A repeated key keeps its last value.
    value.insert_or_assign(std::move(name), TRY(r.read_string()));
  }
  return {};
}

JsonResult<void> write_json_value(std::string& out, JsonStyle, const std::filesystem::path& value) {
  write_json_string(out, TRY(path_json_text(value)));
  return {};
}

void write_json_value(std::string& out, JsonStyle style, const std::map<std::string, std::string>& value) {
  JsonObjectWriter w(out, style);
  for (const auto& [key, text] : value) serialize_field_string(w, key, text);
  w.finish();
}

}  // namespace castwell::core
