#!/bin/bash
# Inside the guest (see tools/guest/run.sh): usb_bench.py against the
# gadget carrier on dummy_hcd, with usbmon counting the bulk transfers.
#   guest-gadget-bench.sh ROOT GADGET PYTHON SECONDS
set -u
root=$1 gadget=$2 python=$3 seconds=$4
. "$root/tools/guest/gadget-up.sh"
gadget_up "$root" "$gadget" || exit 1
mount -t debugfs debugfs /sys/kernel/debug
bounded 60 modprobe usbmon
say "USB beside in-process (QEMU TCG guest, $(nproc) CPUs)"
bounded 600 "$python" "$root/bench/usb_bench.py" --seconds "$seconds" \
  --usbmon "/sys/kernel/debug/usb/usbmon/$(cat "$device/busnum")u"
status=$?
gadget_down || status=1
exit $status
