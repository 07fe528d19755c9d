#pragma once
// The application context in the form the desktop shell runs with: the window, the served page with its security
// policy, the window icon, the plug-in settings and the permission check of shell calls.

#include "castwell/desktop/shell.hpp"
#include "castwell/shell/app_context.hpp"

namespace castwell::shell {

// The shell's context for `app`. The page's files are decompressed on every request; the security policy is the
// configured one with the page's hashes; every shell call is checked against the grant of its window, while the
// program's own commands never reach the check.
desktop::Context desktop_context(const AppContext& app);

}  // namespace castwell::shell
