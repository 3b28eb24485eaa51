#!/usr/bin/env bash
# The Linux kernel's own 9p client against `wicket serve`: a throw-away QEMU
# guest (TCG, no network device) mounts the served device with trans=fd over
# virtio-serial ports that QEMU connects to the server on 127.0.0.1, runs
# ordinary tools on it and prints one line per check. Fails when any check
# fails, when a value the host compares differs, or when the guest does not
# finish. Usage: tests/kernel/run.sh PYTHON [python-device|broker]: PYTHON
# has wicket installed; with python-device the server is the test device
# modelled in Python (examples/testdevice.py), served by wicket.serve; with
# broker the guest mounts `wicket serve --upstream` of a `wicket serve` over
# TCP, which the host kills and starts again while the mounts are in use
# (the guest asks for each on its console).
# WICKET_GUEST_CMDLINE replaces "quiet loglevel=3" to see the guest kernel's
# messages on its console.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
python=${1:?python with wicket installed}
served=${2:-wicket-serve}
kernel_version=$(ls /lib/modules | sort -V | tail -n 1)
kernel=/boot/vmlinuz-$kernel_version
modules=/lib/modules/$kernel_version/kernel
work=$(mktemp -d)
server_pid="" upstream_pid="" watcher_pid=""
cleanup() {
  for pid in $watcher_pid $server_pid $upstream_pid $(cat "$work/upstream.pid" 2>/dev/null); do
    kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

# The initramfs: busybox, the modules, a static probe, the scripts.
root=$work/root
mkdir -p "$root"/{bin,dev,proc,sys,tmp,mnt,lib/modules}
cp /bin/busybox "$root/bin/busybox"
ln -s busybox "$root/bin/sh"
for m in drivers/virtio/virtio_ring drivers/virtio/virtio drivers/virtio/virtio_pci_legacy_dev \
         drivers/virtio/virtio_pci_modern_dev drivers/virtio/virtio_pci drivers/char/virtio_console \
         fs/netfs/netfs fs/fscache/fscache net/9p/9pnet net/9p/9pnet_fd fs/9p/9p; do
  name=$(basename "$m")
  if [ -f "$modules/$m.ko" ]; then cp "$modules/$m.ko" "$root/lib/modules/$name.ko"
  elif [ -f "$modules/$m.ko.xz" ]; then xz -dc "$modules/$m.ko.xz" > "$root/lib/modules/$name.ko"
  else echo "kernel module $m not found in $modules" >&2; exit 1
  fi
done
cc -static -O2 -o "$root/probe" "$here/probe.c"
cp "$here/init" "$root/init"
cp "$here/checks.sh" "$root/checks.sh"
chmod +x "$root/init"
(cd "$root" && find . | cpio -o -H newc --quiet) | gzip -1 > "$work/initrd.gz"

# The server, on a free port; it prints the address once clients can connect. QEMU
# connects the ports when it starts, seconds before the guest's kernel speaks: on a
# loaded machine longer than the default handshake time-out. The guest's writes to a
# port whose connection the server closed are lost, and the kernel's client then waits
# for its Tflush's answer past any signal: the mount hangs. Hence a long handshake.
# Waits for the server writing to $1 to print its address; prints its port.
served_port() {
  for _ in $(seq 100); do
    grep -q '^serving' "$1" 2>/dev/null && break
    sleep 0.1
  done
  sed -n 's/^serving .* on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$1"
}
# The upstream of the broker: the test device on port $1 (0 for any).
start_upstream() {
  "$python" -m wicket --tcp "127.0.0.1:$1" serve --handshake-timeout 300 \
    > "$work/upstream.out" 2>&1 &
  upstream_pid=$!
  disown "$upstream_pid"  # killed on purpose: no job report
  upstream_port=$(served_port "$work/upstream.out")
  [ -n "$upstream_port" ] || { echo "the upstream did not start:" >&2; cat "$work/upstream.out" >&2; exit 1; }
}
cmdline="console=ttyS0 ${WICKET_GUEST_CMDLINE:-quiet loglevel=3} panic=-1"
if [ "$served" = python-device ]; then
  "$python" - "$here/../../examples/testdevice.py" > "$work/server.out" 2>&1 <<'PY' &
import importlib.util, sys, wicket
found = importlib.util.spec_from_file_location("testdevice", sys.argv[1])
testdevice = importlib.util.module_from_spec(found)
sys.modules["testdevice"] = testdevice
found.loader.exec_module(testdevice)
wicket.serve(testdevice.device_factory(), tcp="127.0.0.1:0", handshake_timeout_ms=300000,
             ready=lambda address: print("serving the test device on %s" % address, flush=True))
PY
elif [ "$served" = broker ]; then
  start_upstream 0
  "$python" -m wicket serve --upstream "127.0.0.1:$upstream_port" --tcp 127.0.0.1:0 \
    --handshake-timeout 300 > "$work/server.out" 2>&1 &
  cmdline="$cmdline wicket.upstream=restartable"
else
  "$python" -m wicket --tcp 127.0.0.1:0 serve --handshake-timeout 300 > "$work/server.out" 2>&1 &
fi
server_pid=$!
port=$(served_port "$work/server.out")
[ -n "$port" ] || { echo "wicket serve did not start:" >&2; cat "$work/server.out" >&2; exit 1; }

# The guest asks on its console for the upstream to go and to come back
# (on the same port, where the broker looks for it); bounded by QEMU's time.
if [ "$served" = broker ]; then
  (
    for _ in $(seq 3000); do
      if [ -n "$upstream_pid" ] && grep -aq '^NOTE upstream-stop' "$work/console.log" 2>/dev/null; then
        kill -9 "$upstream_pid"; wait "$upstream_pid" 2>/dev/null || true; upstream_pid=""
      fi
      if [ -z "$upstream_pid" ] && grep -aq '^NOTE upstream-start' "$work/console.log" 2>/dev/null; then
        start_upstream "$upstream_port"; echo "$upstream_pid" > "$work/upstream.pid"
        exit 0
      fi
      sleep 0.1
    done
  ) &
  watcher_pid=$!
fi

ports=()
for name in a b c; do
  ports+=(-chardev "socket,id=$name,host=127.0.0.1,port=$port,reconnect=1"
          -device "virtserialport,chardev=$name,name=$name")
done
started=$(date +%s)
timeout -s KILL 300 qemu-system-x86_64 -accel tcg -m 256 -smp 1 -nographic -no-reboot \
  -nic none -kernel "$kernel" -initrd "$work/initrd.gz" \
  -append "$cmdline" \
  -device virtio-serial-pci "${ports[@]}" < /dev/null > "$work/console.log" 2>&1 || true
echo "guest ran for $(( $(date +%s) - started )) s"

# The values the host compares: the CRC-32 of what was written, and the
# generator's first MiB as the wicket client reads it from a fresh device.
expected_crc=$("$python" -c '
import zlib
line = b"wicket-kernel-test\n"
data = (line * (1048576 // len(line) + 1))[:1048576]
print("%08X" % zlib.crc32(data))')
# Through the broker the mounts share one device, whose CRC of what was
# written goes on from a's megabyte to b's (each mount of `wicket serve` has
# a device of its own).
expected_crc_b=$expected_crc
[ "$served" = broker ] && expected_crc_b=$("$python" -c '
import zlib
line = b"wicket-kernel-test\n"
data = (line * (1048576 // len(line) + 1))[:1048576]
print("%08X" % zlib.crc32(data + data))')
expected_md5=$("$python" -c '
import hashlib, wicket
client = wicket.Client(wicket.LocalConnection())
data = client.readAll("lg/dataout", 1048576)
print(hashlib.md5(data).hexdigest() if len(data) == 1048576 else "short read %d" % len(data))')

failed=0
# Every errno text the served sessions may send is in the kernel's own table
# of 9P error texts (the guest checks those it can provoke, live).
net9p=$modules/net/9p/9pnet.ko
[ -f "$net9p" ] || { xz -dc "$net9p.xz" > "$work/9pnet.ko"; net9p=$work/9pnet.ko; }
known=$(strings "$net9p")
while read -r text; do
  if grep -qxF "$text" <<< "$known"; then echo "errno-text-known PASS: $text"
  else echo "errno-text-known FAIL: $text"; failed=1
  fi
done < <(sed -n '/ERRNO_TEXTS\[/,/^};/p' "$here/../../server/errors.cpp" | grep -o '"[^"]*"' | tr -d '"')
while read -r kind name rest; do
  case $kind in
    CHECK)
      [ "$name" = done ] && continue
      echo "$name $rest"
      case $rest in PASS*) ;; *) failed=1 ;; esac ;;
    VALUE)
      case $name in
        datain-crc-b) want=$expected_crc_b ;;
        datain-crc-*) want=$expected_crc ;;
        dataout-md5) want=$expected_md5 ;;
        *) want="?" ;;
      esac
      got=$(echo "$rest" | tr -d ' \r\0')
      if [ "$got" = "$want" ]; then echo "$name PASS"; else echo "$name FAIL: got $got, want $want"; failed=1; fi ;;
  esac
done < <(tr -d '\r' < "$work/console.log" | grep -aoE '(CHECK|VALUE) .*')
checks=$(grep -aoE 'CHECK [^ ]+' "$work/console.log" | grep -vc 'CHECK done' || true)
if ! grep -aq 'CHECK done' "$work/console.log"; then
  echo "the guest did not finish its checks; its console:" >&2
  tail -n 40 "$work/console.log" >&2
  failed=1
fi
echo "kernel mount test ($kernel_version, $served): $checks checks, $([ $failed = 0 ] && echo passed || echo FAILED)"
exit $failed
