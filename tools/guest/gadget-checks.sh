#!/bin/bash
# Inside the guest (see run.sh): the gadget carrier on dummy_udc.0, and
# wicket's USB checks against it through libusb and the kernel's usbfs.
#   gadget-checks.sh ROOT GADGET PYTHON
# ROOT is the checkout, GADGET the wicket-gadget program, PYTHON a Python
# with wicket and pytest installed.
set -u
root=$1 gadget=$2 python=$3
. "$(dirname "$0")/gadget-up.sh"
gadget_up "$root" "$gadget" || exit 1

say "wicket's USB checks"
cd "$root/tests/gadget"
WICKET_GADGET_CONFIG=/sys/kernel/config/usb_gadget/wicket WICKET_GADGET_UDC=dummy_udc.0 \
  bounded 900 "$python" -X dev -m pytest -v -rP -p no:cacheprovider .
status=$?
gadget_down || status=1
exit $status
