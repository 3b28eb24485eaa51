#!/usr/bin/env bash
# Makes (once; later runs reuse them) the older systems the wheels are tried
# in: Debian 11 (glibc 2.31) for x86-64, entered with chroot, and Debian 11
# for arm64, whose programs run under qemu-user-static with the root as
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

arm64=$roots/bullseye-arm64
if [ ! -e "$arm64/.made" ]; then
  rm -rf "$arm64"
  echo "making $arm64 (debootstrap bullseye arm64, first stage, then unpacked)"
  timeout -s KILL 900 debootstrap --arch=arm64 --foreign --variant=minbase --include=$packages \
    bullseye "$arm64" "$mirror" >"$roots/arm64.log" 2>&1 || { tail -n 20 "$roots/arm64.log" >&2; exit 1; }
  # The first stage unpacks only the required set; the rest waits for a
  # second stage that would run arm64 maintainer scripts. Unpacking is enough
  # to run Python.
  for deb in "$arm64"/var/cache/apt/archives/*.deb; do
    dpkg-deb --fsys-tarfile "$deb" | tar -x --keep-directory-symlink -C "$arm64"
  done
  # debootstrap links proc to the host's /proc here; a walk of the tree
  # would follow it for ever.
  [ ! -L "$arm64/proc" ] || { rm "$arm64/proc" && mkdir "$arm64/proc"; }
  touch "$arm64/.made"
fi
echo "roots: $amd64 $arm64"
