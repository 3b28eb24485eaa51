#!/bin/sh
# The gadget carrier's figures over the kernel's real USB stack (dummy_hcd
# in a QEMU guest) beside the in-process connection, from a Release build.
# Usage: bench/gadget-bench.sh [seconds per measurement]
set -eu
seconds=${1:-2}
bench_targets=wicket-gadget
. "$(dirname "$0")/prepare.sh"

exec "$root/tools/guest/run.sh" "$root/bench/guest-gadget-bench.sh" "$root" \
  "$build/gadget/wicket-gadget" "$bench_python" "$seconds"
