#pragma once
// Field tables: each record's JSON keys named once, and its readers and writer driven by that one list.
//
// A table names, field by field in declaration order, the key, the member, whether a missing key is an error and
// whether the array form may stop before the field, and optionally a second key that the reader takes as well:
//
//   template <>
//   struct JsonTable<LatestArtifact> {
//     using enum JsonPresence;
//     static constexpr std::string_view name = "LatestArtifact";  // failures say "struct LatestArtifact"
//     static constexpr auto fields = std::tuple{
//         json_field("downloadUrl", &LatestArtifact::download_url, Required),
//         json_field("previewUrl", &LatestArtifact::preview_url, Defaulted, "preview_url"),
//         ...
//     };
//   };
//
// read_json_value(reader, record) then reads the map form and the array form by read_json_record's rules, and
// write_json_value(out, style, record) writes every key in table order; the command arguments' converter
// (arguments.cpp) reads in-memory values by the same tables. Adding a field is adding its row. The members' values are read and written by
// the overload sets below: texts, unsigned integers (written as numbers), booleans, paths, enumerations with a text
// form, optional values (null when absent), lists, maps of texts and nested records. Only a path can fail to be
// written ("path contains invalid UTF-8 characters"), so the writer of a record that holds a path, directly or in a
// nested value, returns JsonResult<void>, and the writer of any other record returns nothing. A writer that fails
// leaves partial output behind, which the caller discards.

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "castwell/core/json.hpp"

namespace castwell::core {

// What a missing field means; the three kinds of field a record has.
enum class JsonPresence : uint8_t {
  Required,   // a missing key fails, and the array form must reach the field
  Optional,   // a missing key leaves the field absent, but the array form must reach it
  Defaulted,  // a missing key, or an array form that stops before the field, leaves the field's default
};

// One row of a field table.
template <class Record, class Member>
struct JsonTableField {
  using member_type = Member;
  std::string_view key;
  Member Record::*member;
  JsonPresence presence;
  std::string_view second_key;  // empty for none
};

// A row; a record that is only ever written leaves the presence at its default.
template <class Record, class Member>
constexpr JsonTableField<Record, Member> json_field(std::string_view key, Member Record::*member,
                                                    JsonPresence presence = JsonPresence::Required,
                                                    std::string_view second_key = {}) {
  return {key, member, presence, second_key};
}

// The field table of a record: specialised for each record with `name` and `fields` (a tuple of json_field rows).
template <class Record>
struct JsonTable;

template <class T>
concept JsonTabled = requires {
  { JsonTable<T>::name } -> std::convertible_to<std::string_view>;
  JsonTable<T>::fields;
};

namespace json_table_detail {

template <class Record>
using Fields = std::remove_cvref_t<decltype(JsonTable<Record>::fields)>;

template <class Record>
inline constexpr std::size_t kFieldCount = std::tuple_size_v<Fields<Record>>;

// Every key and second key of a table differs from every other.
constexpr bool keys_are_distinct(std::span<const JsonField> fields) {
  auto names = [](const JsonField& f, std::string_view key) {
    return !key.empty() && (f.key == key || f.second_key == key);
  };
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].key == fields[i].second_key) return false;
    for (std::size_t j = i + 1; j < fields.size(); ++j)
      if (names(fields[j], fields[i].key) || names(fields[j], fields[i].second_key)) return false;
  }
  return true;
}

template <class Record>
constexpr auto make_fields() {
  return std::apply(
      [](const auto&... f) {
        return std::array<JsonField, sizeof...(f)>{JsonField{f.key, f.presence == JsonPresence::Required,
                                                             f.presence == JsonPresence::Defaulted, f.second_key}...};
      },
      JsonTable<Record>::fields);
}

constexpr std::size_t decimal_digits(std::size_t n) {
  std::size_t digits = 1;
  for (; n >= 10; n /= 10) ++digits;
  return digits;
}

// "struct Name with N elements"; its first part, "struct Name", names the record in failures.
template <class Record>
struct RecordTexts {
  static constexpr std::string_view kName = JsonTable<Record>::name;
  static constexpr std::size_t kCount = kFieldCount<Record>;
  static constexpr std::string_view kStruct = "struct ", kWith = " with ", kElements = " elements";
  static constexpr std::size_t kSize =
      kStruct.size() + kName.size() + kWith.size() + decimal_digits(kCount) + kElements.size();
  static constexpr std::array<char, kSize> kText = [] {
    std::array<char, kSize> text{};
    std::size_t at = 0;
    for (std::string_view part : {kStruct, kName, kWith})
      for (char c : part) text[at++] = c;
    for (std::size_t n = kCount, digit = decimal_digits(kCount); digit > 0; n /= 10)
      text[at + --digit] = static_cast<char>('0' + n % 10);
    at += decimal_digits(kCount);
    for (char c : kElements) text[at++] = c;
    return text;
  }();
  static constexpr std::string_view kExpecting{kText.data(), kStruct.size() + kName.size()};
  static constexpr std::string_view kArrayExpecting{kText.data(), kSize};
};

}  // namespace json_table_detail

// The table as read_json_record takes it.
template <JsonTabled Record>
inline constexpr auto kJsonFields = [] {
  constexpr auto fields = json_table_detail::make_fields<Record>();
  static_assert(fields.size() <= 64, "read_json_record tracks at most 64 fields");
  static_assert(json_table_detail::keys_are_distinct(fields), "a key names two fields");
  return fields;
}();

template <JsonTabled Record>
inline constexpr JsonRecordShape kJsonShape{json_table_detail::RecordTexts<Record>::kExpecting,
                                            json_table_detail::RecordTexts<Record>::kArrayExpecting,
                                            kJsonFields<Record>};

// The field a key names (its key or its second key), or nothing.
template <JsonTabled Record>
std::optional<std::size_t> match_json_field(std::string_view key) noexcept {
  const auto& fields = kJsonFields<Record>;
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (fields[i].key == key || (!fields[i].second_key.empty() && fields[i].second_key == key)) return i;
  return std::nullopt;
}

// Calls `visit(member)` with the member of the field at `index` and returns its result; the call goes through a
// table of one function per field, so its cost does not grow with the field's position.
template <JsonTabled Record, class Visit>
auto visit_json_field(Record& record, std::size_t index, Visit&& visit) {
  using Result = decltype(visit(record.*std::get<0>(JsonTable<Record>::fields).member));
  using Entry = Result (*)(Record&, Visit&);
  static constexpr auto kEntries = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<Entry, sizeof...(I)>{
        [](Record& r, Visit& v) -> Result { return v(r.*std::get<I>(JsonTable<Record>::fields).member); }...};
  }(std::make_index_sequence<json_table_detail::kFieldCount<Record>>());
  return kEntries[index](record, visit);
}

// Calls `visit(key, member)` for each field in table order until it returns false; false when it did.
template <JsonTabled Record, class Visit>
bool for_each_json_field(const Record& record, Visit&& visit) {
  return std::apply([&](const auto&... f) { return (visit(f.key, record.*f.member) && ...); },
                    JsonTable<Record>::fields);
}

// ---------------------------------------------------------------------------------------------------------------
// Reading a value into a member: the value replaces what the member held. Failures as the reader's own.

inline JsonResult<void> read_json_value(JsonReader& r, std::string& value) {
  value = TRY(r.read_string_view());
  return {};
}
inline JsonResult<void> read_json_value(JsonReader& r, bool& value) {
  value = TRY(r.read_bool());
  return {};
}
// An integer in plain notation within the range of T; failures name T as "u16", "u32" or "u64".
template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>)
JsonResult<void> read_json_value(JsonReader& r, T& value) {
  constexpr std::string_view kName = sizeof(T) == 1 ? "u8" : sizeof(T) == 2 ? "u16" : sizeof(T) == 4 ? "u32" : "u64";
  value = static_cast<T>(TRY(r.read_unsigned(std::numeric_limits<T>::max(), kName)));
  return {};
}
// A path is its text unchanged.
JsonResult<void> read_json_value(JsonReader& r, std::filesystem::path& value);
// An object of texts; the later value of a repeated key replaces the earlier one.
JsonResult<void> read_json_value(JsonReader& r, std::map<std::string, std::string>& value);
// Null is absent; anything else is read as T.
template <class T>
JsonResult<void> read_json_value(JsonReader& r, std::optional<T>& value);
// An array, each element read as T.
template <class T>
JsonResult<void> read_json_value(JsonReader& r, std::vector<T>& value);
// A record by its table, in the map or the array form.
template <JsonTabled Record>
JsonResult<void> read_json_value(JsonReader& r, Record& record);

template <class T>
JsonResult<void> read_json_value(JsonReader& r, std::optional<T>& value) {
  if (TRY(r.take_null())) {
    value.reset();
    return {};
  }
  return read_json_value(r, value.emplace());
}

template <class T>
JsonResult<void> read_json_value(JsonReader& r, std::vector<T>& value) {
  value.clear();
  TRY(r.begin_array("a sequence"));
  while (TRY(r.next_element())) TRY(read_json_value(r, value.emplace_back()));
  return {};
}

template <JsonTabled Record>
JsonResult<void> read_json_value(JsonReader& r, Record& record) {
  return read_json_record(r, kJsonShape<Record>, match_json_field<Record>,
                          [&record](JsonReader& r, std::size_t field) {
                            return visit_json_field(record, field,
                                                    [&r](auto& member) { return read_json_value(r, member); });
                          });
}

// A value (a record, a list, ...) read from where it begins.
template <class T>
JsonResult<T> read_json(JsonReader& r) {
  T value;
  TRY(read_json_value(r, value));
  return value;
}

// ---------------------------------------------------------------------------------------------------------------
// Writing a member's value in the style of the container it stands in (for records and lists the style of the
// value's own members and elements follows from it).

inline void write_json_value(std::string& out, JsonStyle, const std::string& value) { write_json_string(out, value); }
inline void write_json_value(std::string& out, JsonStyle, bool value) { out.append(value ? "true" : "false"); }
template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>)
void write_json_value(std::string& out, JsonStyle, T value) {
  write_json_u64(out, value);
}
// An enumeration as its text form, `to_text(value)`.
template <class Enum>
  requires std::is_enum_v<Enum>
void write_json_value(std::string& out, JsonStyle, Enum value) {
  write_json_string(out, to_text(value));
}
// Fails, writing nothing, when the path is not valid UTF-8.
JsonResult<void> write_json_value(std::string& out, JsonStyle, const std::filesystem::path& value);
void write_json_value(std::string& out, JsonStyle style, const std::map<std::string, std::string>& value);
// Null when absent.
template <class T>
auto write_json_value(std::string& out, JsonStyle style, const std::optional<T>& value)
    -> decltype(write_json_value(out, style, *value));
template <class T>
auto write_json_value(std::string& out, JsonStyle style, const std::vector<T>& value)
    -> decltype(write_json_value(out, style, value.front()));

// Whether writing a T can fail (a T that is or holds a path).
template <class T>
inline constexpr bool kJsonWriteCanFail = !std::is_void_v<decltype(write_json_value(
    std::declval<std::string&>(), JsonStyle{}, std::declval<const T&>()))>;

namespace json_table_detail {
template <class FieldTuple>
struct AnyFieldCanFail;
template <class... Field>
struct AnyFieldCanFail<std::tuple<Field...>>
    : std::bool_constant<(kJsonWriteCanFail<typename Field::member_type> || ...)> {};

template <class Record>
struct RecordWriteCanFail : std::false_type {};
template <JsonTabled Record>
struct RecordWriteCanFail<Record> : AnyFieldCanFail<Fields<Record>> {};
}  // namespace json_table_detail

template <class Record>
using JsonRecordWriteResult =
    std::conditional_t<json_table_detail::RecordWriteCanFail<Record>::value, JsonResult<void>, void>;

// A record by its table: every key in table order.
template <JsonTabled Record>
JsonRecordWriteResult<Record> write_json_value(std::string& out, JsonStyle style, const Record& record);

template <class T>
auto write_json_value(std::string& out, JsonStyle style, const std::optional<T>& value)
    -> decltype(write_json_value(out, style, *value)) {
  if (!value) {
    out.append("null");
    return decltype(write_json_value(out, style, *value))();
  }
  return write_json_value(out, style, *value);
}

template <class T>
auto write_json_value(std::string& out, JsonStyle style, const std::vector<T>& value)
    -> decltype(write_json_value(out, style, value.front())) {
  JsonArrayWriter w(out, style);
  for (const T& element : value) {
    w.element();
    if constexpr (kJsonWriteCanFail<T>) TRY(write_json_value(out, w.nested(), element));
    else write_json_value(out, w.nested(), element);
  }
  w.finish();
  return decltype(write_json_value(out, style, value.front()))();
}

template <JsonTabled Record>
JsonRecordWriteResult<Record> write_json_value(std::string& out, JsonStyle style, const Record& record) {
  JsonObjectWriter w(out, style);
  if constexpr (json_table_detail::RecordWriteCanFail<Record>::value) {
    JsonResult<void> written;
    for_each_json_field(record, [&](std::string_view key, const auto& value) {
      w.key(key);
      if constexpr (kJsonWriteCanFail<std::remove_cvref_t<decltype(value)>>) {
        written = write_json_value(out, w.nested(), value);
      } else {
        write_json_value(out, w.nested(), value);
      }
      return written.has_value();
    });
    if (!written) return written;
  } else {
    for_each_json_field(record, [&](std::string_view key, const auto& value) {
      w.key(key);
      write_json_value(out, w.nested(), value);
      return true;
    });
  }
  w.finish();
  return JsonRecordWriteResult<Record>();
}

// The compact text of a value that can fail to be written, or only the failure.
template <class T>
  requires kJsonWriteCanFail<T>
JsonResult<std::string> compact_json_text(const T& value) {
  std::string out;
  TRY(write_json_value(out, JsonStyle{}, value));
  return out;
}

}  // namespace castwell::core
