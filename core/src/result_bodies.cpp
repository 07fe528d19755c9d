/*
 * Turns installation records, workspace state, catalogs and the bootstrap payload into compact
 * JSON text. The JsonTable specializations give the generic writer each record's name and its
 * fields in key order. The serialize_* functions append to a caller's string, and the *_body
 * functions return a new string, both through write_json_value or compact_json_text.
 */
#include "castwell/core/result_bodies.hpp"

#include <utility>

#include "castwell/core/catalog_json.hpp"
#include "castwell/core/state_json.hpp"

namespace castwell::core {

namespace {

// The fields both installation records share; the last key names the add-on folder.
template <class Installation>
constexpr auto installation_fields(std::string_view folder_key, std::filesystem::path Installation::*folder) {
  return std::tuple{
      json_field("year", &Installation::year),
      json_field("path", &Installation::path),
      json_field("executable", &Installation::executable),
      json_field(folder_key, folder),
  };
}

}  // namespace

template <>
struct JsonTable<HostInstallation> {
  static constexpr std::string_view name = "HostInstallation";
  // The first three keys are shared. The add-on folder goes under "plugins_path" here and under
  // "scripts_path" for MaxInstallation.
  static constexpr auto fields = installation_fields("plugins_path", &HostInstallation::plugins_path);
};

template <>
struct JsonTable<MaxInstallation> {
  static constexpr std::string_view name = "MaxInstallation";
  static constexpr auto fields = installation_fields("scripts_path", &MaxInstallation::scripts_path);
};

template <>
struct JsonTable<WorkspaceState> {
  static constexpr std::string_view name = "WorkspaceState";
  // This order is the key order of the written object. damaged_state_path is not listed, so
  // workspace_state_body adds it only when it is set.
  static constexpr auto fields = std::tuple{
      json_field("installed", &WorkspaceState::installed),
      json_field("downloads", &WorkspaceState::downloads),
      json_field("asset_dir", &WorkspaceState::asset_dir),
      json_field("state_path", &WorkspaceState::state_path),
  };
};

JsonResult<void> serialize_host_installation(const HostInstallation& installation, std::string& out) {
  return write_json_value(out, JsonStyle{}, installation);
}

JsonResult<void> serialize_max_installation(const MaxInstallation& installation, std::string& out) {
  return write_json_value(out, JsonStyle{}, installation);
}

JsonResult<void> serialize_host_installations(const std::vector<HostInstallation>& installations, std::string& out) {
  return write_json_value(out, JsonStyle{}, installations);
}

JsonResult<void> serialize_max_installations(const std::vector<MaxInstallation>& installations, std::string& out) {
  return write_json_value(out, JsonStyle{}, installations);
}

JsonResult<std::string> workspace_state_body(WorkspaceState state) {
  std::string out = TRY(compact_json_text(state));
  // The optional key is spliced in after the compact object is written: the closing brace is
  // dropped, the key and value are appended, and the brace is put back. For example,
  // {"installed":…,"state_path":"s"} becomes {…,"state_path":"s","damaged_state_path":"d"}.
  if (state.damaged_state_path) {
    out.pop_back();  // the object's closing brace
    out.append(",\"damaged_state_path\":");
    TRY(write_json_value(out, JsonStyle{}, *state.damaged_state_path));
    out.push_back('}');
  }
  return out;
}

// The keys in the order of BootstrapPayload's members; the hosts' lists under their rows' keys.
JsonResult<std::string> bootstrap_body(BootstrapPayload payload) {
  // The keys are written in a fixed order: catalog, then one per host, then platform, then source.
  std::string out = "{\"catalog\":";
  serialize_catalog_to(payload.catalog, out);
  // There is one key per PluginHost row, in row order, each holding that host's installation list.
  // The visit picks the writer for whichever list type the variant holds.
  for (const HostRow& host : kEnumRows<PluginHost>) {
    out += ",\"";
    out += host.payload_key;
    out += "\":";
    TRY(std::visit([&out](const auto& list) { return write_json_value(out, JsonStyle{}, list); },
                   payload.installations[host.value]));
  }
  out += ",\"platform\":";
  write_json_value(out, JsonStyle{}, payload.platform);
  out += ",\"source\":";
  write_json_value(out, JsonStyle{}, payload.source);
  out += '}';
  return out;
}

JsonResult<std::string> catalog_body(Catalog catalog) { return serialize_catalog(catalog); }

JsonResult<std::string> host_installations_body(std::vector<HostInstallation> installations) {
  return compact_json_text(installations);
}

JsonResult<std::string> max_installations_body(std::vector<MaxInstallation> installations) {
  return compact_json_text(installations);
}

JsonResult<std::string> installations_body(InstallationList installations) {
  struct Body {
    // The visitor takes each list by non-const reference so it can be moved into the matching body
    // function.
    JsonResult<std::string> operator()(std::vector<HostInstallation>& list) const {
      return host_installations_body(std::move(list));
    }
    JsonResult<std::string> operator()(std::vector<MaxInstallation>& list) const {
      return max_installations_body(std::move(list));
    }
  };
  return std::visit(Body{}, installations);
}

}  // namespace castwell::core
