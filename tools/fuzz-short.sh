#!/usr/bin/env bash
# Short libFuzzer runs of every target over its committed corpus, on a scratch copy so the
# corpus in the tree only changes by hand. The targets run side by side, each with its own
# log; the run fails when any target does.
#   tools/fuzz-short.sh BUILD_DIR SECONDS [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?build directory configured with WICKET_FUZZ=ON}
seconds=${2:-60}
shift $(($# < 2 ? $# : 2))
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(server client socket broker carrier gadget)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

declare -A pids
for target in "${targets[@]}"; do
  binary="$build/fuzz/$target/${target}_fuzz"
  [ -x "$binary" ] || { echo "missing fuzz target $binary" >&2; exit 1; }
  mkdir "$scratch/$target"
  cp -r "fuzz/$target/corpus/." "$scratch/$target/"
  ASAN_OPTIONS=detect_leaks=1 "$binary" -max_total_time="$seconds" -timeout=10 \
    -rss_limit_mb=2048 -artifact_prefix="$build/fuzz-$target-" -print_final_stats=1 \
    "$scratch/$target" >"$scratch/$target.log" 2>&1 &
  pids[$target]=$!
done

failed=()
for target in "${targets[@]}"; do
  status=0
  wait "${pids[$target]}" || status=$?
  echo "fuzzing $target for ${seconds}s: $([ $status = 0 ] && echo passed || echo "FAILED ($status)")"
  if [ $status = 0 ]; then tail -n 12 "$scratch/$target.log"
  else tail -n 60 "$scratch/$target.log"; failed+=("$target")
  fi
done
[ ${#failed[@]} = 0 ] || { echo "fuzz targets failed: ${failed[*]}" >&2; exit 1; }
