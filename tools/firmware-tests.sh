#!/usr/bin/env bash
# Builds the test device firmware for a board and runs the wicket client's
# checks against it under qemu-system-arm, over the board's Styx line on a
# pseudo-terminal, and the checks of the lamp image's diagnostics file and of
# the reset causes it records. Each board is built with one core and C library (the
# other pairings are built and run by bench/footprint.sh). "example" builds
# orlop installed as a CMake package and the guide's device against it, and
# drives that. Needs the wicket package in the venv (tools/python-tests.sh
# installs it). About a minute and a half per board. Each target has build
# trees of its own, so calls with one target each may run side by side.
#   tools/firmware-tests.sh                       # every board and the example
#   tools/firmware-tests.sh microbit [pytest args]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
venv=${WICKET_VENV:-$root/build-venv}
toolchain="$root/firmware/cmake/arm-none-eabi.cmake"

# board: core and C library
declare -A builds=(
  [mps2-an385]="cortex-m3 newlib"
  [lm3s6965evb]="cortex-m3 picolibc"
  [microbit]="cortex-m0 picolibc"
)

targets=()
while [ $# -gt 0 ] && { [ -n "${builds[$1]:-}" ] || [ "$1" = example ]; }; do
  targets+=("$1")
  shift
done
[ ${#targets[@]} -gt 0 ] || targets=(mps2-an385 lm3s6965evb microbit example)

pytest() {
  (cd "$root/tests/firmware" && timeout -s KILL 900 "$venv/bin/python" -X dev -m pytest -q "$@")
}

for target in "${targets[@]}"; do
  if [ "$target" = example ]; then
    cmake -S server -B build-orlop -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build build-orlop
    rm -rf build-orlop/installed
    cmake --install build-orlop --prefix "$root/build-orlop/installed" >/dev/null
    cmake -S docs/example -B build-lamp -G Ninja -DCMAKE_PREFIX_PATH="$root/build-orlop/installed" >/dev/null
    cmake --build build-lamp
    echo "the guide's device against orlop installed as a package"
    WICKET_LAMP="$root/build-lamp/lamp-host" pytest "$@" test_lamp.py
    continue
  fi
  read -r cpu libc <<<"${builds[$target]}"
  # One build directory per board, core and C library: the toolchain file's
  # flags (the library's specs among them) are cached at the first configure.
  dir="build-fw-$target-$cpu-$libc"
  cmake -S firmware -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DORLOP_BOARD="$target" \
    -DORLOP_CPU="$cpu" -DORLOP_LIBC="$libc" -DWICKET_WERROR=ON >/dev/null
  cmake --build "$dir"
  echo "$target, $cpu with $libc: every check"
  WICKET_BOARD="$target" WICKET_FIRMWARE="$root/$dir/testdevice.elf" \
    WICKET_LAMP_FIRMWARE="$root/$dir/lamp.elf" pytest "$@" --ignore=test_lamp.py .
done
