#!/usr/bin/env bash
# Installs what the tests need on a fresh Debian machine, then builds and runs every test:
# the C++ suite (gcc, warnings as errors), the same under AddressSanitizer and
# UndefinedBehaviorSanitizer (clang), short fuzz runs, the Python suite, the Linux
# kernel's 9p client mounting the served device in a QEMU guest, the USB gadget carrier
# against the kernel's USB stacks in another, the test device firmware booted under
# qemu-system-arm and reached over its serial line, and the package as it would be published.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc 2>/dev/null || echo 2)

step() { printf '\n==== %s\n' "$*"; }

step "system packages"
apt_packages=(build-essential clang libclang-rt-14-dev llvm cmake ninja-build pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev libusb-1.0-0-dev umockdev libumockdev-dev
  libfuse3-dev fuse3
  python3-venv python3-dev qemu-system-x86 linux-image-amd64 busybox-static cpio kmod
  util-linux gcc-arm-none-eabi libnewlib-arm-none-eabi picolibc-arm-none-eabi qemu-system-arm)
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

step "py9p, the independent 9P2000 peer (Python 2 code) for the interoperability tests"
py2=""
for candidate in "${PYENV_ROOT:-$HOME/.pyenv}"/versions/2.7*/bin/python2.7 \
                 "$(command -v python2.7 || true)" "$(command -v python2 || true)"; do
  if [ -n "$candidate" ] && [ -x "$candidate" ] && "$candidate" -c 'import sys' 2>/dev/null; then
    py2=$candidate; break
  fi
done
if [ -z "$py2" ]; then
  echo "no Python 2.7 found: py9p 1.0.8 needs one (pyenv install 2.7.18)" >&2
  exit 1
fi
"$py2" -c 'from py9p import py9p' 2>/dev/null || "$py2" -m pip install -q py9p==1.0.8
export WICKET_PY9P_PYTHON="$py2"  # the Python suite's fsspec tests serve a folder with it

step "C++ build and tests (gcc, -Werror)"
cmake -S . -B build-gcc -G Ninja -DCMAKE_BUILD_TYPE=Debug -DWICKET_WERROR=ON -DWICKET_BENCH=ON \
  -DWICKET_PY9P_PYTHON="$py2"
cmake --build build-gcc -j"$jobs"
ctest --test-dir build-gcc --output-on-failure -j"$jobs" --timeout 300

step "C++ build and tests (clang, AddressSanitizer + UndefinedBehaviorSanitizer)"
CC=clang CXX=clang++ cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DWICKET_WERROR=ON -DWICKET_SANITIZE=ON -DWICKET_FUZZ=ON -DWICKET_PY9P_PYTHON="$py2"
cmake --build build-asan -j"$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j"$jobs" --timeout 300

step "short fuzz runs"
tools/fuzz-short.sh build-asan 60

step "Python package and tests (python -X dev)"
WICKET_VENV="$venv" tools/python-tests.sh

step "the example test suite (examples/, through the package's pytest fixtures)"
(cd examples && "$venv/bin/python" -X dev -m pytest -q -p no:cacheprovider .)

step "the Linux kernel's 9p client mounting wicket serve, in a QEMU guest"
tests/kernel/run.sh "$venv/bin/python"

step "the same mount test against the test device modelled in Python, served by wicket.serve"
tests/kernel/run.sh "$venv/bin/python" python-device

step "the gadget carrier through the kernel's USB stacks (QEMU guest)"
tools/gadget-guest-test.sh build-gcc "$venv/bin/python"

step "the test device modelled in Python, served as a gadget from Python (QEMU guest)"
tools/gadget-guest-test.sh build-gcc "$venv/bin/python" python-device

step "the test device firmware under qemu-system-arm, over its serial line"
WICKET_VENV="$venv" tools/firmware-tests.sh

step "Python tests with the extension built under AddressSanitizer"
tools/python-asan.sh

step "the package on the oldest Python it supports"
py39=$(ls "${PYENV_ROOT:-$HOME/.pyenv}"/versions/3.9*/bin/python3.9 2>/dev/null | head -n 1 || true)
if [ -n "$py39" ]; then
  [ -x build-venv39/bin/python ] || "$py39" -m venv build-venv39
  build-venv39/bin/python -m pip install -q .
  (cd /tmp && "$root/build-venv39/bin/python" -c \
    'import wicket; c = wicket.Client(wicket.LocalConnection()); assert c.readAll("msg") == b"orlop test"')
  echo "Python 3.9: installed and ran"
else
  echo "no Python 3.9 on this machine: the 3.9 install check did not run"
fi

step "the package built without USB and FUSE support"
[ -x build-venv-nousb/bin/python ] || python3 -m venv build-venv-nousb
build-venv-nousb/bin/python -m pip install -q pytest
build-venv-nousb/bin/python -m pip install -q -C cmake.define.WICKET_USB=OFF \
  -C cmake.define.WICKET_MOUNT=OFF .
(cd tests/python && "$root/build-venv-nousb/bin/python" -m pytest -q usb_missing_check.py \
  mount_missing_check.py)

step "the package as published: sdist, wheel from the sdist, manylinux repair, clean venv"
tools/package-check.sh "$venv/bin/python"

step "all tests passed"
