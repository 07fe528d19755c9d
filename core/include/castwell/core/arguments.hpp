#pragma once
// Readers of page command arguments. The shell has already parsed a call's arguments into a JSON value; these
// readers take one argument out of it by key and turn it into the engine's types, checking shape only (the catalog
// rules are applied by the command afterwards).
//
// Nothing here throws: JSON values of unknown kind are only ever inspected through kind tests and pointer access.
// Objects are read in the ascending byte order of their keys (the order nlohmann::json keeps), so when several values
// are faulty the one whose key sorts first is reported.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "castwell/core/catalog.hpp"
#include "castwell/os/expected.hpp"

namespace castwell::core {

// The arguments of one call as the shell delivers them: a parsed JSON value (for the page's calls an object of the
// arguments by key), or a raw byte payload, which no reader here accepts. Refers to the value; does not own it.
class CommandArguments {
 public:
  CommandArguments(const nlohmann::json& value) noexcept : value_(&value) {}  // NOLINT: implicit by design
  static CommandArguments raw_bytes() noexcept { return CommandArguments(); }

  // The parsed value; null for a raw byte payload.
  const nlohmann::json* value() const noexcept { return value_; }

 private:
  CommandArguments() noexcept = default;
  const nlohmann::json* value_ = nullptr;
};

// A refused argument: its key and the reader's complaint. The dispatcher wraps both, with the command's name, in the
// shell's invalid-arguments text and rejects the call with it.
struct ArgumentError {
  std::string key;
  std::string complaint;
  friend bool operator==(const ArgumentError&, const ArgumentError&) = default;
};

template <class T>
using ArgumentResult = Expected<T, ArgumentError>;

// The value under `key`, or null when the key is absent (also when the arguments are not an object). A raw byte
// payload is refused. Exact, case-sensitive key match.
ArgumentResult<const nlohmann::json*> find_argument(std::string_view command, std::string_view key,
                                                    CommandArguments args);

// The `item` argument of start_install: a catalog item in the object form (keys as the catalog writer writes them,
// unknown keys skipped) or the array form (field values by declaration position). Refused when the key is absent,
// the value is neither an object nor an array (null included), or a field value has the wrong kind or range.
ArgumentResult<CatalogItem> extract_item_arg(std::string_view command, std::string_view key, CommandArguments args);

// The `searchRoots` argument of the detect commands: nothing when the key is absent or null; otherwise an array of
// texts, copied unchanged in order (an empty array gives an empty list). Any other value, or an element that is not
// a text, is refused.
ArgumentResult<std::optional<std::vector<std::string>>> extract_search_roots_arg(std::string_view command,
                                                                                 std::string_view key,
                                                                                 CommandArguments args);

// The conversion behind extract_item_arg, for a value already taken out of the arguments. The failure is the
// reader's own complaint (no key or command; no position, since a value has none).
Expected<CatalogItem, std::string> catalog_item_from_json(const nlohmann::json& value);

// How a reader's complaint names a JSON value: "null", "boolean `true`", "integer `5`", "floating point `2.5`",
// "string \"x\"", "sequence", "map".
std::string describe_json_value(const nlohmann::json& value);

}  // namespace castwell::core
