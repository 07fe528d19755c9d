#include "castwell/core/result_bodies.hpp"

#include <utility>

#include "castwell/core/catalog_json.hpp"
#include "castwell/core/state_json.hpp"

namespace castwell::core {
namespace {

// The installation fields shared by both records; the last key names the add-on folder.
template <class Installation>
JsonResult<void> write_installation(const Installation& installation, std::string_view folder_key,
                                    const std::filesystem::path& folder, std::string& out) {
  JsonObjectWriter w(out);
  serialize_field_u64(w, "year", installation.year);
  TRY(serialize_field_path(w, "path", installation.path));
  TRY(serialize_field_path(w, "executable", installation.executable));
  TRY(serialize_field_path(w, folder_key, folder));
  w.finish();
  return {};
}

// Runs `write(out)` into a new text and hands over the whole text, or only the failure.
template <class Write>
JsonResult<std::string> body(Write write) {
  std::string out;
  TRY(write(out));
  return out;
}

JsonResult<void> write_download_task(const DownloadTask& task, std::string& out) {
  serialize_download_task(task, out);
  return {};
}

}  // namespace

JsonResult<void> serialize_host_installation(const HostInstallation& installation, std::string& out) {
  return write_installation(installation, "plugins_path", installation.plugins_path, out);
}

JsonResult<void> serialize_max_installation(const MaxInstallation& installation, std::string& out) {
  return write_installation(installation, "scripts_path", installation.scripts_path, out);
}

JsonResult<void> serialize_host_installations(const std::vector<HostInstallation>& installations, std::string& out) {
  return serialize_json_array(installations, out, serialize_host_installation);
}

JsonResult<void> serialize_max_installations(const std::vector<MaxInstallation>& installations, std::string& out) {
  return serialize_json_array(installations, out, serialize_max_installation);
}

JsonResult<std::string> workspace_state_body(WorkspaceState state) {
  return body([&](std::string& out) -> JsonResult<void> {
    JsonObjectWriter w(out);
    w.key("installed");
    TRY(serialize_json_array(state.installed, out, serialize_installed_item));
    w.key("downloads");
    TRY(serialize_json_array(state.downloads, out, write_download_task));
    TRY(serialize_field_path(w, "asset_dir", state.asset_dir));
    TRY(serialize_field_path(w, "state_path", state.state_path));
    w.finish();
    return {};
  });
}

JsonResult<std::string> bootstrap_body(BootstrapPayload payload) {
  return body([&](std::string& out) -> JsonResult<void> {
    JsonObjectWriter w(out);
    w.key("catalog");
    serialize_catalog_to(payload.catalog, out);
    w.key("installations");
    TRY(serialize_host_installations(payload.installations, out));
    w.key("sketchup_installations");
    TRY(serialize_host_installations(payload.sketchup_installations, out));
    w.key("three_ds_max_installations");
    TRY(serialize_max_installations(payload.three_ds_max_installations, out));
    serialize_field_string(w, "platform", payload.platform);
    serialize_field_string(w, "source", payload.source);
    w.finish();
    return {};
  });
}

JsonResult<std::string> catalog_body(Catalog catalog) { return serialize_catalog(catalog); }

JsonResult<std::string> host_installations_body(std::vector<HostInstallation> installations) {
  return body([&](std::string& out) { return serialize_host_installations(installations, out); });
}

JsonResult<std::string> max_installations_body(std::vector<MaxInstallation> installations) {
  return body([&](std::string& out) { return serialize_max_installations(installations, out); });
}

}  // namespace castwell::core
