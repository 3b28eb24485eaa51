#!/bin/sh
# The gadget carrier's figures over the kernel's real USB stack (dummy_hcd
# in a QEMU guest) beside the in-process connection, from a Release build.
# Usage: bench/gadget-bench.sh [seconds per measurement]
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build=${WICKET_BENCH_BUILD:-"$root/build-bench"}
python=${PYTHON:-python3}
seconds=${1:-2}

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DWICKET_BENCH=ON -DWICKET_TESTS=OFF >/dev/null
cmake --build "$build" --target wicket-gadget >/dev/null
if [ ! -x "$build/venv/bin/python" ]; then
  "$python" -m venv "$build/venv"
fi
"$build/venv/bin/python" -m pip install --quiet "$root"

exec "$root/tools/guest/run.sh" "$root/bench/guest-gadget-bench.sh" "$root" \
  "$build/gadget/wicket-gadget" "$build/venv/bin/python" "$seconds"
