#!/usr/bin/env bash
# Fuzzes the catalog reader with libFuzzer for about a minute, from the seed corpus in fuzz/corpus/catalog.
# Built with clang++ directly (the normal build uses g++). Fails on any crash, leak or broken invariant.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
out="$root/build/fuzz"
mkdir -p "$out/corpus"
seconds="${CASTWELL_FUZZ_SECONDS:-60}"

sources=(
  "$root/fuzz/catalog_fuzz.cpp"
  "$root/core/src/json.cpp"
  "$root/core/src/catalog_json.cpp"
  "$root/core/src/enums.cpp"
  "$root/core/src/error.cpp"
  "$root/platform/os/src/io_error.cpp"
  "$root/platform/os/src/unicode_text.cpp"
)
clang++ -std=gnu++20 -O1 -g -fno-omit-frame-pointer \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$root/core/include" -I"$root/platform/os/include" \
  "${sources[@]}" -o "$out/catalog_fuzz" $(pkg-config --libs icu-uc)

# New inputs go to the working corpus under build/; the seeds in the repository stay as they are.
"$out/catalog_fuzz" -max_total_time="$seconds" -rss_limit_mb=2048 -max_len=65536 -timeout=10 \
  -dict="$root/fuzz/catalog.dict" -artifact_prefix="$out/" -print_final_stats=1 "$out/corpus" "$root/fuzz/corpus/catalog"
