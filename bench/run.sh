#!/bin/sh
# Builds the benchmarks (Release) and the Python package, then prints the
# figures of both. Usage: bench/run.sh [seconds per Python measurement]
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build=${WICKET_BENCH_BUILD:-"$root/build-bench"}
python=${PYTHON:-python3}
seconds=${1:-1}

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DWICKET_BENCH=ON -DWICKET_TESTS=OFF >/dev/null
cmake --build "$build" --target wicket_bench wicket_transport_bench >/dev/null

# A venv of its own, so the figures are those of this tree's package.
if [ ! -x "$build/venv/bin/python" ]; then
  "$python" -m venv "$build/venv"
fi
"$build/venv/bin/python" -m pip install --quiet "$root"

echo "== C++ (Google Benchmark)"
"$build/bench/wicket_bench" --benchmark_min_time=0.2
echo
echo "== Python"
"$build/venv/bin/python" "$root/bench/bench.py" --seconds "$seconds"
echo
echo "== Sockets (C++), beside a raw ping-pong and stream"
"$build/bench/wicket_transport_bench"
echo
echo "== Sockets (Python), py9p's client, whole-file read memory"
"$build/venv/bin/python" "$root/bench/sockets.py"
