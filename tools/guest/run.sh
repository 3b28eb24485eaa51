#!/usr/bin/env bash
# Runs one command in a throw-away QEMU guest (TCG, no network device) whose
# root is this machine's own root, shared read-only over virtio 9p, so that
# the host's programs, venvs and build trees run unchanged inside. Prints
# the guest's console and exits with the command's status (1 when the guest
# never reported one).
#   tools/guest/run.sh [--modules "mod ..."] COMMAND [ARG...]
# COMMAND is an absolute path on this machine. GUEST_TIMEOUT (seconds,
# default 900) bounds the whole guest; GUEST_WORK is where the initramfs is
# made (default build-guest in the checkout).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
work=${GUEST_WORK:-$root/build-guest}
limit=${GUEST_TIMEOUT:-900}

# The newest Debian kernel that has its modules here.
kernel=""
for candidate in $(ls -v /boot/vmlinuz-*-amd64 2>/dev/null); do
  version=${candidate#/boot/vmlinuz-}
  [ -d "/lib/modules/$version/kernel" ] && kernel=$candidate
done
if [ -z "$kernel" ]; then
  echo "no /boot/vmlinuz-*-amd64 with its modules: apt-get install linux-image-amd64" >&2
  exit 1
fi
version=${kernel#/boot/vmlinuz-}
command -v qemu-system-x86_64 >/dev/null || {
  echo "qemu-system-x86_64 is missing: apt-get install qemu-system-x86" >&2
  exit 1
}

# The initramfs: a static init, the modules that reach the host's root,
# and the command.
rm -rf "$work/initramfs"
mkdir -p "$work/initramfs"/{dev,root,modules}
cc -static -O2 -o "$work/initramfs/init" "$here/init.c"
i=10
while read -r _ module _; do
  cp "$module" "$work/initramfs/modules/$i-$(basename "$module")"
  i=$((i + 1))
done < <(for wanted in virtio_pci 9pnet_virtio 9p; do
           modprobe --show-depends -S "$version" "$wanted"
         done | grep '^insmod' | awk '!seen[$2]++')
printf '%s\n' "$@" > "$work/initramfs/command"
(cd "$work/initramfs" && find . | cpio -o -H newc --quiet) > "$work/initramfs.cpio"

echo "guest: $kernel, command: $*"
log="$work/console.log"
set +e
timeout -s KILL "$limit" qemu-system-x86_64 \
  -machine q35 -accel tcg -cpu max -smp 2 -m 2048 \
  -nodefaults -nic none -no-reboot -display none -monitor none -serial stdio \
  -kernel "$kernel" -initrd "$work/initramfs.cpio" \
  -append "console=ttyS0 panic=-1 loglevel=4" \
  -virtfs local,path=/,mount_tag=hostroot,readonly=on,security_model=none,multidevs=remap \
  </dev/null | tee "$log"
qemu_status=${PIPESTATUS[0]}
set -e
status=$(sed -n 's/^wicket-guest: exit status \([0-9]*\).*/\1/p' "$log" | tail -n 1)
if [ -z "$status" ]; then
  echo "guest: no exit status reported (QEMU status $qemu_status)" >&2
  exit 1
fi
exit "$status"
