#!/usr/bin/env bash
# Installs what the tests need on a fresh Debian machine, then builds and runs every test:
# the C++ suite (gcc, warnings as errors), the same under AddressSanitizer and
# UndefinedBehaviorSanitizer (clang), short fuzz runs, and the Python suite.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc 2>/dev/null || echo 2)

step() { printf '\n==== %s\n' "$*"; }

step "system packages"
apt_packages=(build-essential clang libclang-rt-14-dev llvm cmake ninja-build pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev libusb-1.0-0-dev umockdev libumockdev-dev
  python3-venv python3-dev)
missing=()
for p in "${apt_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""; [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
fi

step "python environment"
venv="$root/build-venv"
[ -x "$venv/bin/python" ] || python3 -m venv "$venv"
"$venv/bin/python" -m pip install -q --upgrade pip
"$venv/bin/python" -m pip install -q -r tools/test-requirements.txt
export PATH="$venv/bin:$PATH"

step "C++ build and tests (gcc, -Werror)"
cmake -S . -B build-gcc -G Ninja -DCMAKE_BUILD_TYPE=Debug -DWICKET_WERROR=ON -DWICKET_BENCH=ON
cmake --build build-gcc -j"$jobs"
ctest --test-dir build-gcc --output-on-failure -j"$jobs" --timeout 300

step "C++ build and tests (clang, AddressSanitizer + UndefinedBehaviorSanitizer)"
CC=clang CXX=clang++ cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DWICKET_WERROR=ON -DWICKET_SANITIZE=ON -DWICKET_FUZZ=ON
cmake --build build-asan -j"$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j"$jobs" --timeout 300

step "short fuzz runs"
tools/fuzz-short.sh build-asan 60

step "Python package and tests"
python -m pip install -q .
python -X dev -m pytest -q tests/python

step "Python tests with the extension built under AddressSanitizer"
tools/python-asan.sh

step "all tests passed"
