"""List the USB devices and, given ids, open one and list its root.

    python usb_devices.py                        # what is on the bus
    python usb_devices.py 1209:0001 [SERIAL]     # open that device
"""

import sys

import wicket

devices = wicket.usbDevices()
for d in devices:
    print("%04x:%04x bus %03d address %03d serial %-16s %s" % (
        d.vid, d.pid, d.bus, d.address, d.serial or "-", "ok" if d.openable else d.problem))
if not devices:
    print("no USB devices")

if len(sys.argv) > 1:
    vid, pid = (int(part, 16) for part in sys.argv[1].split(":"))
    serial = sys.argv[2] if len(sys.argv) > 2 else None
    usb = wicket.USBConnection()
    try:
        if not usb.search(vid, pid, serial):
            sys.exit("no device %s" % sys.argv[1])
    except wicket.StyxError as error:  # there, but not usable: says why
        sys.exit(error.message)
    with usb, wicket.Client(usb) as client:
        print(client.ls("/").names())
