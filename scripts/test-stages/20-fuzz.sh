#!/usr/bin/env bash
# Fuzzes the catalog reader and archive extraction with libFuzzer, from the seed corpora in fuzz/corpus: about
# two thirds of CASTWELL_FUZZ_SECONDS (default 60) for the catalog reader, the rest for extraction. The fuzzers are
# the CMake targets of the preset "fuzz" (clang, ASan + UBSan); the normal builds only replay the seeds (CTest).
# Fails on any crash, leak or broken invariant.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cd "$root"
total="${CASTWELL_FUZZ_SECONDS:-60}"
catalog_seconds=$(( total * 2 / 3 ))
archive_seconds=$(( total - catalog_seconds ))

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)"

out="$root/build/fuzz"
# The archive fuzzer unpacks into a folder of its own under TMPDIR; keep those with the build.
export TMPDIR="$out/tmp"
rm -rf "$TMPDIR"
mkdir -p "$TMPDIR"

run() {
  local name="$1" seconds="$2"
  shift 2
  # New inputs go to the working corpus under build/; the seeds in the repository stay as they are.
  mkdir -p "$out/work/$name"
  "$out/fuzz/${name}_fuzz" -max_total_time="$seconds" -rss_limit_mb=2048 -max_len=65536 -timeout=10 \
    -artifact_prefix="$out/${name}-" -print_final_stats=1 "$@" "$out/work/$name" "$root/fuzz/corpus/$name"
}
run catalog "$catalog_seconds" -dict="$root/fuzz/catalog.dict"
run archive "$archive_seconds"
rm -rf "$TMPDIR"
