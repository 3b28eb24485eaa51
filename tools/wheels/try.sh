#!/usr/bin/env bash
# Installs the CPython 3.9 wheels in older systems and runs the README's
# first example there, checks that USB support is in, and times the import:
# x86-64 in a Debian 11 root (glibc 2.31) under chroot, aarch64 in an arm64
# Debian 11 root under qemu-user-static; and the stable-ABI aarch64 wheel in
# an arm64 Debian 13 root (Python 3.13), also emulated. No root reaches the
# network: the dependencies' wheels are fetched here first.
#   tools/wheels/try.sh WHEEL_DIR EXAMPLE.py [ROOTS]
set -euo pipefail
cd "$(dirname "$0")/../.."
wheels=$(realpath "$1")
example=$(realpath "$2")
roots=$(realpath -m "${3:-build-roots}")
tools/wheels/roots.sh "$roots" >/dev/null

# The wheel's dependencies, for its oldest Python; the wheel itself is
# copied in too and left out of the roots' installs below.
deps=$roots/wheelhouse
rm -rf "$deps" && mkdir -p "$deps"
python3 -m pip download -q --only-binary=:all: --python-version 3.9 -d "$deps" \
  "$(ls "$wheels"/wicket-*-cp39-cp39-manylinux*_"$(uname -m)".whl)"
rm -f "$deps"/wicket-*.whl

checks=$(mktemp)
trap 'rm -f "$checks"' EXIT
cat >"$checks" <<'PY'
import platform, subprocess, sys, time
started = time.perf_counter()
import wicket
imported = time.perf_counter() - started
try:
    wicket.usbDevices()
except wicket.StyxError as error:
    assert "not built" not in str(error), error  # a bus that cannot be read is fine here
print("%s %s: wicket %s imported in %.0f ms" % (platform.machine(), platform.libc_ver()[1] and
      "glibc " + platform.libc_ver()[1], wicket.__version__, imported * 1000))
PY

# x86-64: a real install with the root's own pip.
amd64=$roots/bullseye-amd64
wheel=$(ls "$wheels"/wicket-*-cp39-cp39-manylinux*_x86_64.whl)
rm -rf "$amd64/tmp/try" && mkdir -p "$amd64/tmp/try"
cp "$wheel" "$deps"/*.whl "$example" "$checks" "$amd64/tmp/try/"
chroot "$amd64" /usr/bin/env -i PATH=/usr/bin:/bin HOME=/tmp PYTHONPATH=site /bin/sh -c "
  cd /tmp/try && python3 -m pip install -q --no-index --find-links . --target site \
    $(basename "$wheel") &&
  timeout -s KILL 120 python3 $(basename "$example") >/dev/null &&
  timeout -s KILL 120 python3 -m wicket ls -l /util >/dev/null &&
  python3 $(basename "$checks")"

# aarch64: pip here installs for the target's platform and Python; the
# root's Python then runs it under emulation.
arm64=$roots/bullseye-arm64
wheel=$(ls "$wheels"/wicket-*-cp39-cp39-manylinux*_aarch64.whl)
site=$roots/arm64-site
rm -rf "$site"
platforms=()
for glibc in 2_17 2_24 2_28; do platforms+=(--platform "manylinux_${glibc}_aarch64"); done
python3 -m pip install -q --root-user-action=ignore --no-index --find-links "$deps" \
  --target "$site" "${platforms[@]}" --python-version 3.9 --implementation cp --abi cp39 \
  --only-binary=:all: "$wheel"
emulated() {  # ROOT SITE: the example and the checks in ROOT's Python under qemu-user
  (cd "$2" && export QEMU_LD_PREFIX=$1 PYTHONPATH=$2 &&
    timeout -s KILL 300 qemu-aarch64-static "$1/usr/bin/python3" "$example" >/dev/null &&
    timeout -s KILL 300 qemu-aarch64-static "$1/usr/bin/python3" "$checks")
}
emulated "$arm64" "$site"

# The stable-ABI aarch64 wheel in Debian 13's Python 3.13, likewise.
trixie=$roots/trixie-arm64
version=$(QEMU_LD_PREFIX=$trixie qemu-aarch64-static "$trixie/usr/bin/python3" -c \
  'import sys; print("%d.%d" % sys.version_info[:2])')
wheel=$(ls "$wheels"/wicket-*-cp312-abi3-manylinux*_aarch64.whl)
site=$roots/trixie-arm64-site
rm -rf "$site"
python3 -m pip install -q --root-user-action=ignore --no-index --find-links "$deps" \
  --target "$site" "${platforms[@]}" --python-version "$version" --implementation cp \
  --abi "cp${version/./}" --abi abi3 --abi none --only-binary=:all: "$wheel"
emulated "$trixie" "$site"
