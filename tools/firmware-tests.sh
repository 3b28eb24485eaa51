#!/usr/bin/env bash
# Builds the test device firmware for QEMU's mps2-an385 board twice, as
# Cortex-M3 code with newlib-nano and as Cortex-M0 code (which the board's
# M3 runs too) with picolibc, and runs the wicket client's checks against
# each image under qemu-system-arm,
# over the board's UART on a pseudo-terminal. Needs the wicket package in
# the venv (tools/python-tests.sh installs it). Extra arguments go to pytest.
# WICKET_FIRMWARE_IMAGES picks images (default: "cortex-m3-newlib
# cortex-m0-picolibc"); each has its own build tree, so two calls with one
# image each may run side by side.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
venv=${WICKET_VENV:-$root/build-venv}
toolchain="$root/firmware/cmake/arm-none-eabi.cmake"

# One build directory per core and C library: the toolchain file's flags
# (the library's specs among them) are cached at the first configure.
images=${WICKET_FIRMWARE_IMAGES:-cortex-m3-newlib cortex-m0-picolibc}
for build in $images; do
  case $build in
    cortex-m3-newlib|cortex-m0-picolibc) ;;
    *) echo "unknown firmware image $build" >&2; exit 1 ;;
  esac
  cmake -S firmware -B "build-fw-$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DORLOP_CPU="${build%-*}" -DORLOP_LIBC="${build##*-}" -DWICKET_WERROR=ON >/dev/null
  cmake --build "build-fw-$build"
done

for build in $images; do
  case $build in
    cortex-m3-newlib)
      # orlop installed as a package, and the guide's device built against it.
      cmake -S server -B "$root/build-orlop" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
      cmake --build "$root/build-orlop"
      rm -rf "$root/build-orlop/installed"
      cmake --install "$root/build-orlop" --prefix "$root/build-orlop/installed" >/dev/null
      cmake -S docs/example -B "$root/build-lamp" -G Ninja \
        -DCMAKE_PREFIX_PATH="$root/build-orlop/installed" >/dev/null
      cmake --build "$root/build-lamp"
      echo "the Cortex-M3 image with newlib-nano: every check"
      (cd "$root/tests/firmware" && WICKET_LAMP="$root/build-lamp/lamp-host" \
        WICKET_FIRMWARE="$root/build-fw-$build/testdevice.elf" \
        timeout -s KILL 900 "$venv/bin/python" -X dev -m pytest -q "$@" .) ;;
    cortex-m0-picolibc)
      # The same code paths again, in other instructions and another C library.
      echo "the Cortex-M0 image with picolibc: listings, files, streams and the command line"
      (cd "$root/tests/firmware" && WICKET_FIRMWARE="$root/build-fw-$build/testdevice.elf" \
        timeout -s KILL 900 "$venv/bin/python" -X dev -m pytest -q \
        -k "Directory or FixedFiles or Streams or TypedFiles or command_line" "$@" .) ;;
  esac
done
