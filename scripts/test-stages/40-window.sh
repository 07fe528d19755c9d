#!/usr/bin/env bash
# The real window: the test program under a virtual display, driven by WebKitWebDriver (scripts/window-tests).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cd "$root"
# The update test installs the build (both programs) into a temporary prefix.
cmake --build --preset default --target castwell castwell-test castwell_https_serve >/dev/null
# The sanitizer build's program is started once as well (test_sanitizer_program.py), where scripts/test has built
# that build.
if [[ -f build/asan/CMakeCache.txt ]]; then
  cmake --build --preset asan --target castwell-test >/dev/null
  export CASTWELL_SANITIZER_PROGRAM="$root/build/asan/app/castwell-test"
fi
exec python3 -W ignore::ResourceWarning -m unittest discover -s scripts/window-tests -p 'test_*.py' -v
