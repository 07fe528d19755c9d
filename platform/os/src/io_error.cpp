/*
 * Builds IoError values from errno-style codes, pairing each code with the system message and the
 * code number, and sorts codes into permission and not-found failures.
 */
#include "castwell/os/io_error.hpp"

#include <cerrno>
#include <cstring>

namespace castwell::os {

std::string system_message(int code) {
  char buffer[256];
  // The GNU strerror_r returns the message, which need not be the buffer.
  const char* message = strerror_r(code, buffer, sizeof buffer);
  return message ? std::string(message) : std::string("Unknown error");
}

IoError IoError::from_code(int code) {
  // The text is the system message followed by the number, so code 2 ends in " (os error 2)".
  return IoError{code, system_message(code) + " (os error " + std::to_string(code) + ")"};
}

IoError IoError::last() { return from_code(errno); }

// Code 0 carries no system code, so both classifiers below return false for such an error.
IoError IoError::other(std::string text) { return IoError{0, std::move(text)}; }

bool IoError::is_permission_denied() const noexcept {
  return code == EACCES || code == EPERM || code == EROFS;
}

bool IoError::is_not_found() const noexcept { return code == ENOENT; }

}  // namespace castwell::os
