#pragma once
// How a command's failure is shown to the user.
//
// The command layer keeps its failures as values until the command answers the page: an engine error stays the
// engine's CoreError, and the layer's own refusals and hints are texts. The page's text is made once, when the
// dispatcher answers the call.

#include <string>
#include <variant>

#include "castwell/core/error.hpp"
#include "castwell/os/expected.hpp"

namespace castwell::app {

// For a refused write to an install target, the hint to run the program as administrator, naming the folder;
// for every other error its display text.
std::string user_error_message(const core::CoreError& error);

// Why a command failed.
class CommandError {
 public:
  // An engine error, shown by its display text. Implicit, so that TRY passes engine errors on.
  CommandError(core::CoreError error) : reason_(Engine{std::move(error), false}) {}
  // A text of the command layer's own, shown as it stands.
  explicit CommandError(std::string text) : reason_(std::move(text)) {}
  // An engine error of a step that changes an install target, shown as user_error_message gives it.
  static CommandError at_install_target(core::CoreError error);

  // The text the page receives.
  std::string text() const;

 private:
  struct Engine {
    core::CoreError error;
    bool at_install_target;
  };
  std::variant<Engine, std::string> reason_;
};

template <class T>
using CommandOutcome = Expected<T, CommandError>;

}  // namespace castwell::app
