#!/usr/bin/env bash
# Short libFuzzer runs of every target over its committed corpus, on a scratch copy so the
# corpus in the tree only changes by hand. Usage: tools/fuzz-short.sh BUILD_DIR SECONDS
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?build directory configured with WICKET_FUZZ=ON}
seconds=${2:-60}
for target in server client socket broker carrier gadget; do
  binary="$build/fuzz/$target/${target}_fuzz"
  [ -x "$binary" ] || { echo "missing fuzz target $binary" >&2; exit 1; }
  scratch=$(mktemp -d)
  cp -r "fuzz/$target/corpus/." "$scratch/"
  echo "fuzzing $target for ${seconds}s"
  ASAN_OPTIONS=detect_leaks=1 "$binary" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$build/fuzz-$target-" -print_final_stats=1 "$scratch" 2>&1 | tail -n 12
  rm -rf "$scratch"
done
