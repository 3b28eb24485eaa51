"""What is on the USB bus: usbDevices() and its USBDevice records."""

from typing import List, NamedTuple, Optional

from wicket import _wicket

__all__ = ["USBDevice", "usbDevices"]


class USBDevice(NamedTuple):
    """One device on the USB bus, as usbDevices() found it."""

    vid: int
    pid: int
    bus: int
    address: int
    serial: Optional[str]  # None when it has none or cannot be opened to read it
    openable: bool  # whether this process can open it now
    problem: str  # why not ("" when it can): permission denied, busy, ...


USBDevice.__module__ = "wicket"


def usbDevices() -> List[USBDevice]:
    """Every device on the USB bus, each opened briefly to read its serial
    number. Raises StyxError when the package has no USB support."""
    return [USBDevice(*fields) for fields in _wicket._usb_devices()]


usbDevices.__module__ = "wicket"
