#!/bin/sh
# Builds the benchmarks (Release) and the Python package, then prints the
# figures of both. Usage: bench/run.sh [seconds per Python measurement]
set -eu
seconds=${1:-1}
bench_targets=wicket_bench
. "$(dirname "$0")/prepare.sh"

echo "== C++ (Google Benchmark)"
"$build/bench/wicket_bench" --benchmark_min_time=0.2
echo
echo "== Python"
"$bench_python" "$root/bench/bench.py" --seconds "$seconds"
echo
echo "== Python-modelled devices"
"$bench_python" "$root/bench/device_bench.py" --seconds "$seconds"
