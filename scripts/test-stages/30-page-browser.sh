#!/usr/bin/env bash
# The built page in Debian's chromium (playwright-core): the page this build embeds, served on 127.0.0.1.
# Screenshots of each view go to build/artifacts/.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cd "$root"
cmake --build --preset default --target castwell_shell >/dev/null
export CASTWELL_PAGE_DIR="$root/build/default/shell/page"
export CASTWELL_ARTIFACTS_DIR="$root/build/artifacts"
exec node --test --test-concurrency=1 ui/browser-tests/
