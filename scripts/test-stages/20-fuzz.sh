#!/usr/bin/env bash
# Fuzzes the catalog reader and archive extraction with libFuzzer, from the seed corpora in fuzz/corpus: both
# fuzzers side by side, each for half of CASTWELL_FUZZ_SECONDS (default 60), so that the stage takes half that
# time on two cores. The fuzzers come from the sanitizer build (the preset asan: clang, ASan + UBSan), which
# scripts/test has built already; the normal builds only replay the seeds (CTest). Fails on any crash, leak or
# broken invariant, and then prints that fuzzer's whole output.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
cd "$root"
seconds=$(( ${CASTWELL_FUZZ_SECONDS:-60} / 2 ))
(( seconds > 0 )) || seconds=1

out="$root/build/asan"
[[ -f "$out/CMakeCache.txt" ]] || cmake --preset asan >/dev/null
cmake --build --preset asan --target catalog_fuzz archive_fuzz >/dev/null

work="$out/fuzz-work"
# The archive fuzzer unpacks into a folder of its own under TMPDIR; keep those with the build.
export TMPDIR="$work/tmp"
rm -rf "$TMPDIR"
mkdir -p "$TMPDIR"

start() {
  local name="$1"
  shift
  # New inputs go to the working corpus under build/; the seeds in the repository stay as they are.
  mkdir -p "$work/corpus/$name"
  "$out/fuzz/${name}_fuzz" -max_total_time="$seconds" -rss_limit_mb=2048 -max_len=65536 -timeout=10 \
    -artifact_prefix="$work/${name}-" -print_final_stats=1 "$@" "$work/corpus/$name" "$root/fuzz/corpus/$name" \
    >"$work/$name.log" 2>&1 &
  pids+=("$!")
  names+=("$name")
}
pids=()
names=()
start catalog -dict="$root/fuzz/catalog.dict"
start archive -dict="$root/fuzz/archive.dict"

failed=0
for i in "${!pids[@]}"; do
  name="${names[$i]}"
  if wait "${pids[$i]}"; then
    runs="$(awk '/^stat::number_of_executed_units/ {print $2}' "$work/$name.log")"
    echo "--- $name: ${runs:-?} runs in ${seconds}s"
  else
    failed=1
    echo "--- $name failed; its output ($work/$name.log):"
    cat "$work/$name.log"
  fi
done
rm -rf "$TMPDIR"
exit "$failed"
