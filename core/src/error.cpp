#include "castwell/core/error.hpp"

#include <array>
#include <sstream>

#include "castwell/core/hosts.hpp"

namespace castwell::core {
namespace {

// "incompatible <host name>: " for each host, in the host table's order.
struct IncompatiblePrefix {
  std::array<char, 64> text{};
  std::size_t size = 0;
};

constexpr auto kIncompatiblePrefixes = [] {
  std::array<IncompatiblePrefix, kEnumCount<PluginHost>> prefixes{};
  for (std::size_t i = 0; i < prefixes.size(); ++i) {
    IncompatiblePrefix& prefix = prefixes[i];
    const std::string_view parts[] = {"incompatible ", kEnumRows<PluginHost>[i].name, ": "};
    for (std::string_view part : parts)
      for (char c : part) prefix.text.at(prefix.size++) = c;
  }
  return prefixes;
}();

// The host whose incompatible kind `kind` is, if it is one.
std::optional<std::size_t> incompatible_host(CoreErrorKind kind) noexcept {
  for (std::size_t i = 0; i < kEnumCount<PluginHost>; ++i)
    if (kEnumRows<PluginHost>[i].incompatible_kind == kind) return i;
  return std::nullopt;
}

}  // namespace

CoreError CoreError::incompatible(PluginHost host, std::string message) {
  return {enum_row(host).incompatible_kind, std::move(message)};
}

std::string JsonError::text() const {
  if (!line || !column) return message;
  return message + " at line " + std::to_string(*line) + " column " + std::to_string(*column);
}

std::string_view core_error_prefix(CoreErrorKind kind) noexcept {
  if (const auto host = incompatible_host(kind)) {
    const IncompatiblePrefix& prefix = kIncompatiblePrefixes[*host];
    return {prefix.text.data(), prefix.size};
  }
  switch (kind) {
    case CoreErrorKind::InvalidCatalog: return "invalid catalog: ";
    case CoreErrorKind::InvalidIdentifier: return "invalid identifier: ";
    case CoreErrorKind::UnsupportedUrl: return "unsupported URL: ";
    case CoreErrorKind::NotFound: return "not found: ";
    case CoreErrorKind::SecurityViolation: return "security violation: ";
    case CoreErrorKind::DownloadFailed: return "download failed: ";
    case CoreErrorKind::VerificationFailed: return "verification failed: ";
    case CoreErrorKind::InstallFailed: return "install failed: ";
    case CoreErrorKind::PermissionDenied: return "permission denied writing install target: ";
    case CoreErrorKind::State: return "state error: ";
    case CoreErrorKind::Io:
    case CoreErrorKind::Json:
    case CoreErrorKind::Sqlite:
    case CoreErrorKind::Http:
    case CoreErrorKind::Zip:
    default:  // and the hosts' incompatible kinds, answered above
      return {};
  }
}

void core_error_display(const CoreError& error, std::ostream& sink) {
  if (const auto* e = error.io()) {
    sink << e->text;
  } else if (const auto* e = error.json()) {
    sink << e->text();
  } else if (const auto* e = error.sqlite()) {
    sink << e->text;
  } else if (const auto* e = error.http()) {
    sink << e->text;
  } else if (const auto* e = error.zip()) {
    sink << e->text;
  } else {
    sink << core_error_prefix(error.kind()) << error.message();
  }
}

std::string to_string(const CoreError& error) {
  std::ostringstream out;
  core_error_display(error, out);
  return std::move(out).str();
}

}  // namespace castwell::core
