#pragma once
// The application's configuration: fixed when the program is built (from config/product.json) and compiled in.
// Nothing of it is read from disk at run time and nothing changes while the process runs.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace castwell::shell {

// A semantic version: major.minor.patch with optional pre-release and build parts.
struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;  // empty when there is none
  std::string build;        // empty when there is none

  bool operator==(const SemanticVersion&) const = default;
};

// Parses "1.2.3", "1.2.3-rc.1", "1.2.3+build.5" (numeric parts without leading zeros); nothing when malformed.
std::optional<SemanticVersion> parse_semantic_version(std::string_view text);
std::string to_string(const SemanticVersion& version);
// Semantic-version precedence: major, minor and patch as numbers; a pre-release comes before its release, and
// pre-releases compare identifier by identifier (numbers as numbers and below words, words in ASCII order, fewer
// identifiers first when all else is equal); the build part is ignored, so 1.0.0+a and 1.0.0+b are equivalent.
std::strong_ordering compare_precedence(const SemanticVersion& a, const SemanticVersion& b);

// An address split into its parts (the development server address is held parsed).
struct ParsedUrl {
  std::string text;    // the address as given
  std::string scheme;
  std::string host;
  std::optional<std::uint16_t> port;
  std::string path;
};

// Parses an absolute http or https address; nothing when it is not one.
std::optional<ParsedUrl> parse_http_url(std::string_view text);

// The settings of a window, with the shell's defaults for everything the program does not set.
struct WindowSettings {
  std::string label = "main";
  std::string url = "index.html";  // a page of the embedded files, never an external address
  std::string title = "castwell";
  int width = 800;  // logical pixels
  int height = 600;
  std::optional<int> min_width;
  std::optional<int> min_height;
  std::optional<int> max_width;
  std::optional<int> max_height;
  std::optional<int> x;
  std::optional<int> y;
  bool center = false;

  bool create = true;
  bool visible = true;
  bool focus = true;
  bool focusable = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool shadow = true;
  bool drag_drop_enabled = true;
  bool allow_link_preview = true;
  bool general_autofill_enabled = true;

  bool fullscreen = false;
  bool maximized = false;
  bool transparent = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool visible_on_all_workspaces = false;
  bool content_protected = false;
  bool skip_taskbar = false;
  bool incognito = false;
  bool zoom_hotkeys_enabled = false;
  bool browser_extensions_enabled = false;
  bool javascript_disabled = false;
  bool use_https_scheme = false;
};

// How the updater starts a downloaded installer.
enum class InstallMode { Passive, BasicUi, Quiet };
std::string_view to_text(InstallMode mode) noexcept;

// The updater plug-in's section of the configuration.
struct UpdaterSettings {
  std::vector<std::string> endpoints;  // update feed addresses
  std::string pubkey;                  // the public key setting (see castwell/desktop/updater_key.hpp)
  InstallMode install_mode = InstallMode::Passive;
};

// The JSON form of the section as the updater plug-in reads it: {"endpoints", "pubkey", "windows": {"installMode"}}.
nlohmann::json to_json(const UpdaterSettings& updater);

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;  // names the application data folder
  std::vector<WindowSettings> windows;
  std::string content_security_policy;  // without script-src: the shell adds it with the page's hashes
  ParsedUrl dev_url;                    // only a development build of the page loads from here
  std::string frontend_dist;            // build-time setting: where the page's build writes its files
  std::vector<std::string> bundle_icons;  // build-time setting: the packaged program's icons
  nlohmann::json plugins;               // {"updater": {...}}: the only plug-in with settings
};

// The package information.
struct AppIdentity {
  std::string name;
  SemanticVersion version;  // the version that the shell reports to the page
  std::string authors;
  std::string description;
  std::string package_name;
};

}  // namespace castwell::shell
