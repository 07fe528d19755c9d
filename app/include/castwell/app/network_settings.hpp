#pragma once
// Where the program's commands download from and how they build their HTTPS clients. The program's context carries
// them (desktop::Context::program); the shipped program's are the compiled-in download host and the system's trust,
// the test program puts its own there from its flags.

#include <string>

#include "castwell/core/http.hpp"
#include "castwell/desktop/shell.hpp"
#include "castwell/shell/product_settings.hpp"

namespace castwell::app {

struct NetworkSettings {
  std::string download_host{shell::product::kDownloadHost};  // a host name, with an optional port
  core::HttpSettings http;                                    // what every client the commands build takes
};

// The settings that `app`'s context carries; the defaults when it carries none.
const NetworkSettings& network_settings(const desktop::AppHandle& app);

}  // namespace castwell::app
