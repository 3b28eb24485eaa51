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

Failures raise StyxError (a kind of Error) with the device's or the
library's message and code.
"""

from wicket._device import Device, DeviceDirectory, DeviceFile
from wicket._errors import Error, StyxError
from wicket._gadget import serve_gadget
from wicket._version import __version__
from wicket._modes import modeStr
from wicket._sockets import Server, SocketConnection, serve
from wicket._usb import USBDevice, usbDevices
from wicket._wicket import (
    Client,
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
    "Error",
    "StyxError",
    "SocketConnection",
    "SerialConnection",
    "Server",
    "serve",
    "Device",
    "DeviceDirectory",
    "DeviceFile",
    "serve_gadget",
    "USBDevice",
    "usbDevices",
]

for _type in (Connection, LocalConnection, SerialConnection, USBConnection, Client, File, Directory,
              Dirent):
    _type.__module__ = "wicket"
del _type
