/* An emulated USB device for tests: a mocked usbfs device under umockdev
 * whose bulk endpoints 0x01/0x81 are served by the test device. Load it in
 * a process run under umockdev-wrapper, start it, then search for a
 * USBConnection with the same ids. C-callable so that Python tests can use
 * it through ctypes. */
#ifndef WICKET_USBEMU_H
#define WICKET_USBEMU_H

#ifdef __cplusplus
extern "C" {
#endif

/* What the device does wrong from now on. */
enum wicket_usbemu_fault {
  WICKET_USBEMU_NONE = 0,      /* serves every request */
  WICKET_USBEMU_SILENT = 1,    /* takes requests and never answers */
  WICKET_USBEMU_SHORT = 2,     /* sends the first half of each reply, then nothing */
  WICKET_USBEMU_STALL_IN = 3,  /* drops the next reply and halts 0x81 until cleared */
  WICKET_USBEMU_STALL_OUT = 4, /* halts 0x01 at the next request until cleared */
  WICKET_USBEMU_REMOVE = 5,    /* vanishes once the next request is in (ENODEV) */
  WICKET_USBEMU_TRICKLE = 6,   /* correct, but hands out at most 7 bytes per transfer */
  WICKET_USBEMU_BUSY = 7,      /* its interface is claimed by another program */
  WICKET_USBEMU_KERNEL_DRIVER = 8 /* a kernel driver (usbhid) holds its interface */
};

/* Flags of wicket_usbemu_add. */
#define WICKET_USBEMU_NO_ACCESS 1 /* device node of mode 0000: only root may open it */

/* Adds the device (bus 1, device 2, packet size 64, serial number
 * "WICKET-EMU-1") to a testbed made in this process and starts answering.
 * 0 on success; -1 (with a line on stderr) when not under umockdev's
 * preload or already started. */
int wicket_usbemu_start(unsigned vendor_id, unsigned product_id);
/* Adds one more device after start (bus 1, devices 3, 4, ...); serial ""
 * for none. Its index (1, 2, ...), or -1. */
int wicket_usbemu_add(unsigned vendor_id, unsigned product_id, const char* serial, int flags);
/* Of the first device, and of the device with this index. */
void wicket_usbemu_set_fault(int fault);
void wicket_usbemu_set_device_fault(int index, int fault);
/* Bytes of 0x01 filler the device has seen after requests, in total. */
unsigned long wicket_usbemu_filler_seen(void);
/* Removes the devices and the testbed. Connections must be closed first. */
void wicket_usbemu_stop(void);

#ifdef __cplusplus
}
#endif

#endif
