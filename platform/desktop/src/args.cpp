// The shell's generic argument readers and its texts for failed calls.
#include <string>

#include "castwell/desktop/shell.hpp"

namespace castwell::desktop {
namespace {

ArgError complaint(std::string_view key, std::string text) { return ArgError{std::string(key), std::move(text)}; }

// nlohmann's type_name gives words such as "number", so a number where text was wanted reads
// "invalid type: number, expected a string".
std::string type_complaint(const nlohmann::json& value, std::string_view expected) {
  return "invalid type: " + std::string(value.type_name()) + ", expected " + std::string(expected);
}

}  // namespace

// An absent key is not a failure here: it yields a null pointer, and each reader decides whether
// missing is an error. Raw-byte arguments and JSON that is not an object fail for every key. The
// pointer points into `args` and lives only as long as it does.
ArgResult<const nlohmann::json*> find_arg(const CallArgs& args, std::string_view key) {
  if (args.is_raw()) return fail(complaint(key, "the arguments are raw bytes, not a JSON object"));
  const auto& object = std::get<0>(args.value);
  if (!object.is_object()) return fail(complaint(key, "the arguments are " + std::string(object.type_name()) +
                                                          ", not a JSON object"));
  auto found = object.find(key);
  if (found == object.end()) return static_cast<const nlohmann::json*>(nullptr);
  return &*found;
}

// The value must already be a JSON boolean; nothing is converted, so the string "true" fails with
// a type complaint naming the key.
ArgResult<bool> read_bool_arg(const CallArgs& args, std::string_view key) {
  const nlohmann::json* value = TRY(find_arg(args, key));
  if (value == nullptr) return fail(complaint(key, "missing required key " + std::string(key)));
  if (!value->is_boolean()) return fail(complaint(key, type_complaint(*value, "a boolean")));
  return value->get<bool>();
}

ArgResult<std::string> read_string_arg(const CallArgs& args, std::string_view key) {
  const nlohmann::json* value = TRY(find_arg(args, key));
  if (value == nullptr) return fail(complaint(key, "missing required key " + std::string(key)));
  if (!value->is_string()) return fail(complaint(key, type_complaint(*value, "a string")));
  return value->get<std::string>();
}

// An absent key and an explicit JSON null both give an empty optional; any other value that is not
// a string fails.
ArgResult<std::optional<std::string>> read_optional_string_arg(const CallArgs& args, std::string_view key) {
  const nlohmann::json* value = TRY(find_arg(args, key));
  if (value == nullptr || value->is_null()) return std::optional<std::string>();
  if (!value->is_string()) return fail(complaint(key, type_complaint(*value, "a string")));
  return std::optional<std::string>(value->get<std::string>());
}

std::string not_found_text(std::string_view command) { return "command " + std::string(command) + " not found"; }

// Key "rid", command "close" and complaint "missing required key rid" give "invalid args `rid` for
// command `close`: missing required key rid".
std::string invalid_args_text(std::string_view command, const ArgError& error) {
  return "invalid args `" + error.key + "` for command `" + std::string(command) + "`: " + error.complaint;
}

std::string json_error_text(std::string_view message) { return "JSON error: " + std::string(message); }

std::string setup_failure_text(std::string_view error) {
  return "failed to set up the application: " + std::string(error);
}

// Facility "updater", command "check" and window "main" give "shell command updater|check is not
// allowed for window main".
std::string shell_call_refused_text(std::string_view facility, std::string_view command, std::string_view window) {
  return "shell command " + std::string(facility) + "|" + std::string(command) + " is not allowed for window " +
         std::string(window);
}

std::string shell_call_unknown_text(std::string_view facility, std::string_view command) {
  return "shell command " + std::string(facility) + "|" + std::string(command) + " does not exist";
}

}  // namespace castwell::desktop
