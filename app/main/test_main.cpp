// The test program's entry (castwell-test only; the shipped program is main.cpp): the same start-up as the shipped
// program, with the flags that the window tests pass. They allow automation (WebKitWebDriver), give the page a
// script to run first, and put a download host, an HTTPS trust and updater settings of their own in the program's
// context in place of the compiled-in ones.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>

#include "castwell/app/network_settings.hpp"
#include "castwell/app/program_context.hpp"
#include "castwell/app/startup.hpp"
#include "castwell/core/http.hpp"

namespace {

// What the flags put in place of the compiled-in updater settings.
struct UpdaterOverride {
  std::optional<std::string> feed;  // the one feed address
  std::optional<std::string> key;   // a public key setting (castwell/desktop/updater_key.hpp)
};

// The updater section of `context` with the flags' settings in place.
void apply_updater_override(castwell::desktop::Context& context, const UpdaterOverride& updater) {
  nlohmann::json& section = context.plugins["updater"];
  if (updater.feed) section["endpoints"] = nlohmann::json::array({*updater.feed});
  if (updater.key) section["pubkey"] = *updater.key;
}

}  // namespace

int main(int argc, char** argv) {
  static castwell::core::HttpRuntime http;  // libcurl's process set-up, once, before any thread
  castwell::desktop::GtkRunOptions options;
  castwell::app::NetworkSettings network;
  castwell::core::HttpTrust trust;
  bool trusted = false;
  UpdaterOverride updater;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    options.restart_args.push_back(arg);
    if (arg == "--automation") {
      options.automation = true;
    } else if (arg.starts_with("--test-ca-file=")) {
      trust.ca_file = arg.substr(std::strlen("--test-ca-file="));
      trusted = true;
    } else if (arg.starts_with("--test-download-host=")) {
      network.download_host = arg.substr(std::strlen("--test-download-host="));
    } else if (arg.starts_with("--test-resolve=")) {
      trust.resolve.push_back(arg.substr(std::strlen("--test-resolve=")));
      trusted = true;
    } else if (arg.starts_with("--test-page-script=")) {
      const std::string file = arg.substr(std::strlen("--test-page-script="));
      std::ifstream in(file, std::ios::binary);
      if (!in) {
        std::fprintf(stderr, "castwell-test: cannot read %s\n", file.c_str());
        return 2;
      }
      options.page_script.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } else if (arg.starts_with("--test-update-feed=")) {
      updater.feed = arg.substr(std::strlen("--test-update-feed="));
    } else if (arg.starts_with("--test-update-key=")) {
      updater.key = arg.substr(std::strlen("--test-update-key="));
    } else {
      std::fprintf(stderr, "castwell-test: unknown argument %s\n", arg.c_str());
      return 2;
    }
  }
  if (trusted) network.http.trust = std::move(trust);

  castwell::app::StartupParts parts = castwell::app::program_startup_parts(std::move(options));
  parts.build_context = [build = castwell::app::program_context_builder(std::move(network)),
                         updater]() -> castwell::Expected<castwell::desktop::Context, std::string> {
    castwell::desktop::Context context = TRY(build());
    apply_updater_override(context, updater);
    return context;
  };
  castwell::app::run_app(std::move(parts));
}
