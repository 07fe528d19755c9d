/*
 * Turns a `CoreError` into display text. Wrapped I/O, JSON, SQLite, HTTP and zip errors print
 * their own text as is. Every other kind prints a kind-specific prefix followed by the message.
 * The host table supplies both the incompatible kind of each host and its prefix, so those kinds
 * never appear in the switch.
 */
#include "castwell/core/error.hpp"

#include <sstream>

#include "castwell/core/hosts.hpp"

namespace castwell::core {
namespace {

// The row of the host whose incompatible kind `kind` is; null for every other kind.
const HostRow* incompatible_host(CoreErrorKind kind) noexcept {
  // Linear scan of the host rows; the first row whose incompatible kind equals `kind` wins.
  for (const HostRow& row : kEnumRows<PluginHost>)
    if (row.incompatible_kind == kind) return &row;
  return nullptr;
}

}  // namespace

CoreError CoreError::incompatible(PluginHost host, std::string message) {
  // The kind comes from the host's row, so each host's incompatibility is a distinct error kind.
  return {enum_row(host).incompatible_kind, std::move(message)};
}

std::string JsonError::text() const {
  if (!line || !column) return message;
  return message + " at line " + std::to_string(*line) + " column " + std::to_string(*column);
}

std::string_view core_error_prefix(CoreErrorKind kind) noexcept {
  // Host kinds are answered before the switch, which otherwise sends them to `default`.
  if (const HostRow* host = incompatible_host(kind)) return host->incompatible_prefix;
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
    // These kinds get no prefix: `core_error_display` writes the wrapped error's own text for
    // them.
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
  // The first wrapped error present decides the output; only when none is present does the
  // prefix-plus-message form apply.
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
  // Moving the stream out hands over its buffer rather than copying it.
  return std::move(out).str();
}

}  // namespace castwell::core
