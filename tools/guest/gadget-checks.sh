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

say "wicket-gadget on a FunctionFS instance that another tool set up"
other=/sys/kernel/config/usb_gadget/other
mkdir "$other" "$other/strings/0x409" "$other/functions/ffs.other" "$other/configs/c.1"
echo 0x1209 > "$other/idVendor"
echo 0x0002 > "$other/idProduct"
echo "set up by another tool" > "$other/strings/0x409/product"
ln -s "$other/functions/ffs.other" "$other/configs/c.1/"
mkdir /run/other
mount -t functionfs other /run/other
if [ "$gadget" = python-device ]; then
  timeout -s KILL 300 "$python" "$root/examples/testdevice.py" --gadget --functionfs /run/other \
    > /run/other.log 2>&1 &
else
  timeout -s KILL 300 "$gadget" --functionfs /run/other > /run/other.log 2>&1 &
fi
served=$!
for _ in $(seq 100); do [ -e /run/other/ep2 ] && break; sleep 0.1; done
echo dummy_udc.0 > "$other/UDC"
bounded 120 "$python" -c '
import time, wicket
for _ in range(100):
    usb = wicket.USBConnection()
    if usb.search(0x1209, 0x0002):
        break
    time.sleep(0.1)
print("read over the other gadget:", wicket.Client(usb).readAll("msg"))
' || status=1
echo > "$other/UDC"
kill -TERM "$served"
wait "$served" || { echo "wicket-gadget --functionfs exited with status $?"; status=1; }
cat /run/other.log
[ -d "$other/functions/ffs.other" ] || { echo "the other tool's gadget was taken down"; status=1; }
umount /run/other
rm "$other/configs/c.1/ffs.other"
rmdir "$other/configs/c.1" "$other/functions/ffs.other" "$other/strings/0x409" "$other"
exit $status
