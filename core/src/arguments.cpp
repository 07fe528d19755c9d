/*
 * Turns the JSON arguments of a command into typed values: a catalog item is filled field by field
 * from its table, and search roots become a list of strings. The from_json_value overloads are
 * chosen by member type, and the record overload calls back into them for each field, so nested
 * records, optionals and enums share one set of rules. Each failure is a message such as "invalid
 * type: boolean `true`, expected a string". The extract_* functions first look the key up through
 * find_argument, then wrap any message with the key into an ArgumentError.
 */
#include "castwell/core/arguments.hpp"

#include <algorithm>
#include <cstdint>

#include "castwell/core/catalog_json.hpp"
#include "castwell/core/enums.hpp"
#include "castwell/core/json.hpp"

namespace castwell::core {
namespace {

using json = nlohmann::json;

// A reader's complaint about one value, or success.
template <class T>
using Converted = Expected<T, std::string>;

// The found value is described through describe_json_value, so the message names its JSON type
// and, for scalars, its text.
Unexpected<std::string> invalid_type(const json& found, std::string_view expected) {
  return fail("invalid type: " + describe_json_value(found) + ", expected " + std::string(expected));
}

// Unlike invalid_type, the caller passes the description of what was found already formatted.
Unexpected<std::string> invalid_value(std::string_view found, std::string_view expected) {
  return fail("invalid value: " + std::string(found) + ", expected " + std::string(expected));
}

constexpr std::string_view kString = "a string";
constexpr std::string_view kBoolean = "a boolean";
constexpr std::string_view kSequence = "a sequence";
constexpr std::string_view kU16 = "u16";
constexpr std::string_view kU64 = "u64";

// A non-negative integer up to `max`, held either as an unsigned or as a signed JSON number.
Converted<uint64_t> unsigned_from(const json& v, uint64_t max, std::string_view expected) {
  // For u16, 70000 stored as unsigned gives "invalid value: integer `70000`, expected u16". A
  // float such as 3.0 matches neither pointer and is refused as an invalid type.
  if (const auto* u = v.get_ptr<const json::number_unsigned_t*>()) {
    if (*u > max) return invalid_value("integer `" + std::to_string(*u) + "`", expected);
    return uint64_t{*u};
  }
  if (const auto* i = v.get_ptr<const json::number_integer_t*>()) {
    // The sign is checked before the cast, so -1 is refused instead of becoming a huge unsigned
    // value.
    if (*i < 0 || static_cast<uint64_t>(*i) > max) return invalid_value("integer `" + std::to_string(*i) + "`", expected);
    return static_cast<uint64_t>(*i);
  }
  return invalid_type(v, expected);
}

template <class Enum>
Converted<Enum> variant_named(const std::string& name) {
  if (auto value = enum_from_text<Enum>(name)) return *value;
  return fail(unknown_variant_message<Enum>(name));
}

// Converting a JSON value into a member, one overload per member type, with the complaints of the text reader.

Converted<void> from_json_value(const json& v, std::string& text) {
  const auto* s = v.get_ptr<const json::string_t*>();
  if (s == nullptr) return invalid_type(v, kString);
  text = *s;
  return {};
}

Converted<void> from_json_value(const json& v, bool& flag) {
  const auto* b = v.get_ptr<const json::boolean_t*>();
  if (b == nullptr) return invalid_type(v, kBoolean);
  flag = *b;
  return {};
}

Converted<void> from_json_value(const json& v, uint16_t& number) {
  // The narrowing cast cannot lose bits, because unsigned_from has already refused anything above
  // UINT16_MAX.
  number = static_cast<uint16_t>(TRY(unsigned_from(v, UINT16_MAX, kU16)));
  return {};
}

Converted<void> from_json_value(const json& v, uint64_t& number) {
  number = TRY(unsigned_from(v, UINT64_MAX, kU64));
  return {};
}

// A variant name as a text, or as an object whose one key is the name and whose value is null.
template <class Enum>
  requires std::is_enum_v<Enum>
Converted<void> from_json_value(const json& v, Enum& value) {
  if (const auto* s = v.get_ptr<const json::string_t*>()) {
    value = TRY(variant_named<Enum>(*s));
    return {};
  }
  // For example {"Name": null}: a map of any other size is refused before its key is looked at.
  if (const auto* o = v.get_ptr<const json::object_t*>()) {
    if (o->size() != 1) return invalid_value("map", "map with a single key");
    const auto& [name, inner] = *o->begin();
    // The name is checked before the value, so an unknown name is reported even when its value is
    // not null.
    const Enum named = TRY(variant_named<Enum>(name));
    if (!inner.is_null()) return invalid_type(inner, "unit");
    value = named;
    return {};
  }
  return invalid_type(v, "string or map");
}

// Declared ahead so that the optional overload below can reach it for a member that is an optional
// record.
template <JsonTabled Record>
Converted<void> from_json_value(const json& value, Record& record);

template <class T>
Converted<void> from_json_value(const json& v, std::optional<T>& value) {
  // JSON null clears the optional; any other value is converted into a freshly emplaced one.
  if (v.is_null()) {
    value.reset();
    return {};
  }
  return from_json_value(v, value.emplace());
}

// A record by its table, from an object (entries in key order, unknown keys skipped, required keys checked at the
// end) or an array (elements by position; first the elements present, then the length).
template <JsonTabled Record>
Converted<void> from_json_value(const json& value, Record& record) {
  const JsonRecordShape& shape = kJsonShape<Record>;
  const auto convert = [&record](std::size_t field, const json& v) {
    return visit_json_field(record, field, [&v](auto& member) { return from_json_value(v, member); });
  };
  if (const auto* object = value.get_ptr<const json::object_t*>()) {
    // One bit per field index marks the fields converted, so a record's table must keep its
    // indexes below 64.
    uint64_t seen = 0;
    for (const auto& [key, field_value] : *object) {
      const std::optional<std::size_t> field = match_json_field<Record>(key);
      if (!field) continue;
      // The first member that fails to convert ends the whole record with its message.
      TRY(convert(*field, field_value));
      seen |= uint64_t{1} << *field;
    }
    // Required fields are checked only once every key has been read, so a type error in a present
    // key is reported ahead of a missing field.
    for (std::size_t i = 0; i < shape.fields.size(); ++i)
      if (shape.fields[i].required && !((seen >> i) & 1u)) return fail(missing_field_message(shape.fields[i].key));
    return {};
  }
  if (const auto* array = value.get_ptr<const json::array_t*>()) {
    // With 3 fields, an array of 5 converts its first 3 elements and then fails on length 5. An
    // array of 2 converts both, and then field 2 must be allowed off the end or the length 2 is
    // refused.
    const std::size_t present = std::min(array->size(), shape.fields.size());
    for (std::size_t i = 0; i < present; ++i) TRY(convert(i, (*array)[i]));
    if (array->size() > shape.fields.size()) return fail(invalid_length_message(array->size(), "fewer elements"));
    for (std::size_t i = array->size(); i < shape.fields.size(); ++i)
      if (!shape.fields[i].off_end) return fail(invalid_length_message(i, shape.array_expecting));
    return {};
  }
  return invalid_type(value, shape.expecting);
}

template <JsonTabled Record>
Expected<Record, std::string> record_from_json(const json& value) {
  Record record;
  TRY(from_json_value(value, record));
  return record;
}

}  // namespace

std::string describe_json_value(const nlohmann::json& value) {
  // Invalid UTF-8 inside a string value (possible in a value built in memory) is shown as U+FFFD, never thrown.
  const auto dumped = [&] { return value.dump(-1, ' ', false, json::error_handler_t::replace); };
  switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean:
      return *value.get_ptr<const json::boolean_t*>() ? "boolean `true`" : "boolean `false`";
    case json::value_t::number_unsigned:
    case json::value_t::number_integer: return "integer `" + dumped() + "`";
    case json::value_t::number_float: return "floating point `" + dumped() + "`";
    case json::value_t::string: return "string " + dumped();
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    case json::value_t::binary: return "byte array";
    case json::value_t::discarded: return "discarded value";
  }
  // Reached only for a type value outside the cases listed.
  return "value";
}

ArgumentResult<const nlohmann::json*> find_argument(std::string_view command, std::string_view key,
                                                    CommandArguments args) {
  const json* payload = args.value();
  // A null value() means the call carried bytes, not JSON, so no key can be looked up.
  if (payload == nullptr) {
    return fail(ArgumentError{std::string(key), "command " + std::string(command) + " expected a value for key " +
                                                    std::string(key) + ", but the call used a bytes payload"});
  }
  const auto* object = payload->get_ptr<const json::object_t*>();
  // A payload that is not an object is treated like one without the key, and the caller decides
  // whether absence is an error.
  if (object == nullptr) return static_cast<const json*>(nullptr);
  const auto found = object->find(std::string(key));
  return found == object->end() ? nullptr : &found->second;
}

Expected<CatalogItem, std::string> catalog_item_from_json(const nlohmann::json& value) {
  return record_from_json<CatalogItem>(value);
}

ArgumentResult<CatalogItem> extract_item_arg(std::string_view command, std::string_view key, CommandArguments args) {
  // TRY passes on the bytes-payload error unchanged.
  const json* value = TRY(find_argument(command, key, args));
  if (value == nullptr) {
    return fail(ArgumentError{std::string(key), "missing required key " + std::string(key)});
  }
  auto item = catalog_item_from_json(*value);
  // The converter's message is kept whole and tagged with the key it came from.
  if (!item) return fail(ArgumentError{std::string(key), std::move(item).error()});
  return std::move(item).value();
}

ArgumentResult<std::optional<std::vector<std::string>>> extract_search_roots_arg(std::string_view command,
                                                                                 std::string_view key,
                                                                                 CommandArguments args) {
  using Roots = std::optional<std::vector<std::string>>;
  const json* value = TRY(find_argument(command, key, args));
  // A missing key and an explicit null both mean no roots, which is not the same as an empty
  // array: that gives an engaged empty list.
  if (value == nullptr || value->is_null()) return Roots{};
  const auto refuse = [&](const json& found, std::string_view expected) {
    // Reuses the invalid_type wording so the text matches the record converter's complaints.
    return fail(ArgumentError{std::string(key), invalid_type(found, expected).error});
  };
  const auto* array = value->get_ptr<const json::array_t*>();
  if (array == nullptr) return refuse(*value, kSequence);
  std::vector<std::string> roots;
  roots.reserve(array->size());
  for (const auto& element : *array) {
    const auto* text = element.get_ptr<const json::string_t*>();
    // A single element that is not a string refuses the whole list; no partial list is returned.
    if (text == nullptr) return refuse(element, kString);
    roots.push_back(*text);
  }
  return Roots(std::move(roots));
}

}  // namespace castwell::core
