#pragma once
// CoreError: the one error type of the engine. The message kinds (among them one incompatible kind for each host)
// carry a message and display it behind a fixed English prefix; five wrap the failure of a facility (file system,
// JSON, database, HTTPS client, zip reader) and display that failure's own text.

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <variant>

#include "castwell/core/enums.hpp"
#include "castwell/os/expected.hpp"
#include "castwell/os/io_error.hpp"

namespace castwell::core {

// A JSON reading or writing failure. Reading failures from text or bytes carry the position where reading stopped.
struct JsonError {
  std::string message;  // the reader's or writer's description, without position
  std::optional<uint64_t> line;
  std::optional<uint64_t> column;

  // The description, then " at line L column C" when the failure has a position.
  std::string text() const;
  friend bool operator==(const JsonError&, const JsonError&) = default;
};

// A database failure: SQLite's extended result code (0 for conversion failures of our own) and its text.
struct SqliteError {
  int code = 0;
  std::string text;
  friend bool operator==(const SqliteError&, const SqliteError&) = default;
};

// An HTTPS client failure: what failed and, where there is one, the address it concerned. Resolve is a host name
// (or proxy name) that could not be resolved; Connect every other failure to reach the server (refused, TLS).
// TooLarge is a body longer than the bound its reader set, refused before more than that was held; Body every
// other failure while the body arrived.
struct HttpError {
  enum class Kind { Builder, Request, Resolve, Connect, Timeout, Status, Body, TooLarge, Decode, Redirect };
  Kind kind = Kind::Request;
  std::string text;
  std::optional<uint16_t> status;  // for Kind::Status
  friend bool operator==(const HttpError&, const HttpError&) = default;
};

// A zip archive failure: libzip's error code and its description.
struct ZipError {
  int code = 0;
  std::string text;
  friend bool operator==(const ZipError&, const ZipError&) = default;
};

enum class CoreErrorKind : uint8_t {
  InvalidCatalog,
  InvalidIdentifier,
  UnsupportedUrl,
  NotFound,
  // One kind a host application, in the host table's order (hosts.hpp checks it).
  IncompatiblePhotoshop,
  IncompatibleSketchUp,
  Incompatible3dsMax,
  SecurityViolation,
  DownloadFailed,
  VerificationFailed,
  InstallFailed,
  PermissionDenied,
  State,
  Io,
  Json,
  Sqlite,
  Http,
  Zip,
};

class CoreError {
 public:
  // The message kinds. For PermissionDenied the message is the target path's text.
  static CoreError invalid_catalog(std::string message) { return {CoreErrorKind::InvalidCatalog, std::move(message)}; }
  static CoreError invalid_identifier(std::string message) {
    return {CoreErrorKind::InvalidIdentifier, std::move(message)};
  }
  static CoreError unsupported_url(std::string message) { return {CoreErrorKind::UnsupportedUrl, std::move(message)}; }
  static CoreError not_found(std::string message) { return {CoreErrorKind::NotFound, std::move(message)}; }
  // The incompatible kind of the host (its row's, hosts.hpp): IncompatiblePhotoshop for Photoshop, and so on.
  static CoreError incompatible(PluginHost host, std::string message);
  static CoreError security_violation(std::string message) {
    return {CoreErrorKind::SecurityViolation, std::move(message)};
  }
  static CoreError download_failed(std::string message) { return {CoreErrorKind::DownloadFailed, std::move(message)}; }
  static CoreError verification_failed(std::string message) {
    return {CoreErrorKind::VerificationFailed, std::move(message)};
  }
  static CoreError install_failed(std::string message) { return {CoreErrorKind::InstallFailed, std::move(message)}; }
  static CoreError permission_denied(std::string path_text) {
    return {CoreErrorKind::PermissionDenied, std::move(path_text)};
  }
  static CoreError state(std::string message) { return {CoreErrorKind::State, std::move(message)}; }

  // The five wrapped kinds; implicit, so that a facility's failure propagates as a CoreError.
  CoreError(os::IoError e) : kind_(CoreErrorKind::Io), wrapped_(std::move(e)) {}
  CoreError(JsonError e) : kind_(CoreErrorKind::Json), wrapped_(std::move(e)) {}
  CoreError(SqliteError e) : kind_(CoreErrorKind::Sqlite), wrapped_(std::move(e)) {}
  CoreError(HttpError e) : kind_(CoreErrorKind::Http), wrapped_(std::move(e)) {}
  CoreError(ZipError e) : kind_(CoreErrorKind::Zip), wrapped_(std::move(e)) {}

  CoreErrorKind kind() const noexcept { return kind_; }
  // The message of a message kind (the path text for PermissionDenied); empty for a wrapped kind.
  const std::string& message() const noexcept { return message_; }

  // The wrapped failure, or null when the kind is another one.
  const os::IoError* io() const noexcept { return std::get_if<os::IoError>(&wrapped_); }
  const JsonError* json() const noexcept { return std::get_if<JsonError>(&wrapped_); }
  const SqliteError* sqlite() const noexcept { return std::get_if<SqliteError>(&wrapped_); }
  const HttpError* http() const noexcept { return std::get_if<HttpError>(&wrapped_); }
  const ZipError* zip() const noexcept { return std::get_if<ZipError>(&wrapped_); }

  friend bool operator==(const CoreError&, const CoreError&) = default;

 private:
  CoreError(CoreErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  CoreErrorKind kind_;
  std::string message_;
  std::variant<std::monostate, os::IoError, JsonError, SqliteError, HttpError, ZipError> wrapped_;
};

// The fixed prefix of a message kind ("invalid catalog: "); empty for the wrapped kinds.
std::string_view core_error_prefix(CoreErrorKind kind) noexcept;

// Writes the display text into a sink: the prefix and message, or the wrapped failure's own text.
void core_error_display(const CoreError& error, std::ostream& sink);
// The display text as a new string.
std::string to_string(const CoreError& error);

template <class T>
using Result = Expected<T, CoreError>;

}  // namespace castwell::core
