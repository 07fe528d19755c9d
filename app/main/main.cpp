// The program's entry. The shipped program reads no arguments and no environment here; the test program
// (CASTWELL_TEST_PROGRAM) accepts the flags that the window tests pass.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "castwell/app/catalog_commands.hpp"
#include "castwell/app/startup.hpp"
#include "castwell/core/http.hpp"

#ifdef CASTWELL_TEST_PROGRAM
int main(int argc, char** argv) {
  static castwell::core::HttpRuntime http;  // libcurl's process set-up, once, before any thread
  castwell::desktop::GtkRunOptions options;
  castwell::core::HttpTestTrust trust;
  bool trusted = false;
  castwell::app::UpdaterTestSettings updater;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    options.restart_args.push_back(arg);
    if (arg == "--automation") {
      options.automation = true;
    } else if (arg.starts_with("--test-ca-file=")) {
      trust.ca_file = arg.substr(std::strlen("--test-ca-file="));
      trusted = true;
    } else if (arg.starts_with("--test-download-host=")) {
      castwell::app::set_test_download_host(arg.substr(std::strlen("--test-download-host=")));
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
  if (trusted) castwell::core::set_http_test_trust(trust);
  castwell::app::test_desktop_main(std::move(options), std::move(updater));
}
#else
int main() {
  static castwell::core::HttpRuntime http;  // libcurl's process set-up, once, before any thread
  castwell::app::desktop_main();
}
#endif
