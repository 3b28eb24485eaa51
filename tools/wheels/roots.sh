#!/usr/bin/env bash
# Makes (once; later runs reuse them) the systems the wheels are tried in:
# Debian 11 (glibc 2.31) for x86-64, entered with chroot, and Debian 11 and
# 13 for arm64, whose programs run under qemu-user-static with the root as
# their library prefix. No binfmt registration is needed: the arm64 root is
# unpacked without running its package scripts.
#   tools/wheels/roots.sh [DIR]     # default: build-roots
set -euo pipefail
cd "$(dirname "$0")/../.."
roots=$(realpath -m "${1:-build-roots}")
mirror=http://deb.debian.org/debian
packages=python3,python3-pip
mkdir -p "$roots"

need() { command -v "$1" >/dev/null || missing+=("$2"); }
missing=()
need debootstrap debootstrap
need qemu-aarch64-static qemu-user-static
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""; [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
fi

amd64=$roots/bullseye-amd64
if [ ! -e "$amd64/.made" ]; then
  rm -rf "$amd64"
  echo "making $amd64 (debootstrap bullseye, about 2 minutes)"
  timeout -s KILL 900 debootstrap --variant=minbase --include=$packages bullseye "$amd64" "$mirror" \
    >"$roots/amd64.log" 2>&1 || { tail -n 20 "$roots/amd64.log" >&2; exit 1; }
  touch "$amd64/.made"
fi

# An arm64 root of SUITE, unpacked without running its package scripts.
foreign() {
  local target=$roots/$1-arm64 include=$2
  [ ! -e "$target/.made" ] || return 0
  rm -rf "$target"
  echo "making $target (debootstrap $1 arm64, first stage, then unpacked)"
  timeout -s KILL 900 debootstrap --arch=arm64 --foreign --variant=minbase --include="$include" \
    "$1" "$target" "$mirror" >"$roots/$1-arm64.log" 2>&1 ||
    { tail -n 20 "$roots/$1-arm64.log" >&2; exit 1; }
  # The first stage unpacks only the required set; the rest waits for a
  # second stage that would run arm64 maintainer scripts. Unpacking is enough
  # to run Python.
  for deb in "$target"/var/cache/apt/archives/*.deb; do
    dpkg-deb --fsys-tarfile "$deb" | tar -x --keep-directory-symlink -C "$target"
  done
  # debootstrap links proc to the host's /proc here; a walk of the tree
  # would follow it for ever.
  [ ! -L "$target/proc" ] || { rm "$target/proc" && mkdir "$target/proc"; }
  touch "$target/.made"
}
# Debian 11 for the 3.9 wheel; Debian 13 (Python 3.13) for the stable-ABI one.
foreign bullseye "$packages"
foreign trixie python3
arm64=$roots/bullseye-arm64
echo "roots: $amd64 $arm64 $roots/trixie-arm64"
