// Run by CMake at configure time: checks the updater public key setting so that a build with an empty or malformed
// key stops before anything is compiled. Prints the reason and exits 1 when the key is not well formed.
#include <cstdio>

#include "castwell/desktop/updater_key.hpp"

int main(int argc, char** argv) {
  const auto key = castwell::desktop::parse_updater_public_key(argc > 1 ? argv[1] : "");
  if (!key) {
    std::fputs(key.error().c_str(), stdout);
    return 1;
  }
  std::fputs(key->key_id.c_str(), stdout);
  return 0;
}
