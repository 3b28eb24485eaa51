#!/bin/sh
# Builds the benchmarks (Release) and the Python package, then prints the
# figures of both. Usage: bench/run.sh [seconds per Python measurement]
set -eu
seconds=${1:-1}
bench_targets="wicket_bench wicket_transport_bench wicket_broker_bench wicket_trace_bench"
. "$(dirname "$0")/prepare.sh"

echo "== C++ (Google Benchmark)"
"$build/bench/wicket_bench" --benchmark_min_time=0.2
echo
echo "== Python"
"$bench_python" "$root/bench/bench.py" --seconds "$seconds"
echo
echo "== Sockets (C++), beside a raw ping-pong and stream"
"$build/bench/wicket_transport_bench"
echo
echo "== The broker (C++): one device shared, against it reached straight"
"$build/bench/wicket_broker_bench"
echo
echo "== Watching a connection (C++): bare, unwatched, traced, captured; in process and TCP"
"$build/bench/wicket_trace_bench" --benchmark_min_time=0.2 --benchmark_repetitions=5 \
  --benchmark_report_aggregates_only=true
echo
echo "== Sockets (Python), py9p's client, whole-file read memory"
"$bench_python" "$root/bench/sockets.py"
echo
echo "== Against py9p's server (Python), pipelined and one at a time"
"$bench_python" "$root/bench/py9p_server.py"
echo
echo "== Python-modelled devices"
"$bench_python" "$root/bench/device_bench.py" --seconds "$seconds"
echo
echo "== Events: post on one thread to the read on another, in process and over TCP, beside one stat"
"$bench_python" "$root/bench/events.py"
echo
echo "== wicket serve: idle connections (memory, opening, wake-ups, stat beside them), readAll/s by clients and loops"
"$bench_python" "$root/bench/serve.py"
echo
echo "== Listing a directory: per entry, by its size"
"$bench_python" "$root/bench/listing.py" --seconds "$seconds"
echo
echo "== wicket mount beside the wicket command (needs root or fusermount3, and /dev/fuse)"
"$bench_python" "$root/bench/mount.py"

echo "== asyncio client beside the blocking one"
"$bench_python" "$root/bench/aio.py"
