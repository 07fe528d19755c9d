#pragma once
// The failure of a file-system or operating-system operation.

#include <string>
#include <string_view>

#include "castwell/os/expected.hpp"

namespace castwell::os {

struct IoError {
  // The operating system's error number (errno), or 0 for a failure that has no such number.
  int code = 0;
  // The failure's own text. For an OS error: the system's message for the code, then " (os error N)".
  std::string text;

  // The failure of an OS call that set `code` (an errno value).
  static IoError from_code(int code);
  // The failure of the last OS call, from errno.
  static IoError last();
  // A failure without an OS error number, with a short description of its own.
  static IoError other(std::string text);

  // True for a refused permission: EACCES, EPERM or EROFS.
  bool is_permission_denied() const noexcept;
  bool is_not_found() const noexcept;

  friend bool operator==(const IoError&, const IoError&) = default;
};

// The system's message for an error number, without the code suffix ("Permission denied").
std::string system_message(int code);

template <class T>
using IoResult = Expected<T, IoError>;

}  // namespace castwell::os
