// The shipped program's entry: it reads no arguments and no environment here. The test program, which accepts the
// flags that the window tests pass, has its own entry (test_main.cpp).
#include "castwell/app/startup.hpp"
#include "castwell/core/http.hpp"

int main() {
  static castwell::core::HttpRuntime http;  // libcurl's process set-up, once, before any thread
  castwell::app::desktop_main();
}
