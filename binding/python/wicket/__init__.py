"""Scripts for devices that serve files over Styx (9P2000).

Make a connection (LocalConnection for the built-in test device, or
USBConnection and search(vid, pid[, serial]) for a device on the USB bus, which
usbDevices() lists, SocketConnection("host:port") for a 9P2000 server on the
network, or SerialConnection("/dev/ttyACM0") for a device on a serial line),
hand it to a Client, and work with the device's files::

    import wicket
    with wicket.Client(wicket.LocalConnection()) as client:
        client.ls("/").ls(True)
        print(client.readAll("msg"))

Client.open gives Python's file objects (binary, text or raw, as the
built-in open does), and wicket.fsspec makes the device an fsspec file
system ("wicket://"), for pandas and the other fsspec users.

Failures raise StyxError (a kind of Error) with the device's or the
library's message and code. Where the message names a failure that Python
knows, the StyxError is also that OSError: ``except FileNotFoundError``
catches a missing file, ``except TimeoutError`` a silent device.
"""

from wicket import _errors, _signatures, _wicket
from wicket._client import Client
from wicket._device import Device, DeviceDirectory, DeviceEvents, DeviceFile
from wicket._errors import *  # noqa: F403 - Error, StyxError and its OSError kinds
from wicket._files import RawFile
from wicket._gadget import serve_gadget
from wicket._logging import from_environment as _trace_from_environment
from wicket._mount import Mount, mount
from wicket._version import __version__
from wicket._modes import modeStr
from wicket._sockets import Server, SocketConnection, serve
from wicket._usb import USBDevice, usbDevices
from wicket._wicket import (
    Connection,
    Dirent,
    Directory,
    File,
    LocalConnection,
    SerialConnection,
    USBConnection,
)

__all__ = [
    "modeStr",
    "Connection",
    "LocalConnection",
    "USBConnection",
    "Client",
    "File",
    "Directory",
    "Dirent",
    "RawFile",
    "SocketConnection",
    "SerialConnection",
    "Server",
    "serve",
    "Device",
    "DeviceDirectory",
    "DeviceEvents",
    "DeviceFile",
    "serve_gadget",
    "mount",
    "Mount",
    "USBDevice",
    "usbDevices",
]
__all__ += _errors.__all__

for _type in (Connection, LocalConnection, SerialConnection, USBConnection, File, Directory,
              Dirent):
    _type.__module__ = "wicket"
for _type in vars(_wicket).values():
    if isinstance(_type, type) and not issubclass(_type, BaseException):
        _signatures.attach(_type)
del _type

_trace_from_environment()
