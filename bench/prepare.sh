# Sourced by the benchmark scripts: a Release build of the given targets and
# a venv of its own with this tree's package, so that the figures are those
# of this tree. Sets root, build and bench_python.
#   bench_targets="TARGET..."; . bench/prepare.sh
root=$(cd "$(dirname "$0")/.." && pwd)
build=${WICKET_BENCH_BUILD:-"$root/build-bench"}

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DWICKET_BENCH=ON -DWICKET_TESTS=OFF >/dev/null
# shellcheck disable=SC2086
cmake --build "$build" --target $bench_targets >/dev/null

if [ ! -x "$build/venv/bin/python" ]; then
  "${PYTHON:-python3}" -m venv "$build/venv"
fi
"$build/venv/bin/python" -m pip install --quiet "$root"
bench_python="$build/venv/bin/python"
