"""Serving a device as a Linux USB gadget: serve_gadget()."""

from typing import Callable, Optional

from wicket._sockets import _run_until_signal

try:
    from wicket._wicket import GadgetServer
except ImportError:  # not Linux: no FunctionFS
    GadgetServer = None

__all__ = ["serve_gadget"]


def serve_gadget(device: object = None, *, udc: str = "", vendor: int = 0x1209,
                 product: int = 0x0001, serial: str = "0001", name: str = "wicket",
                 mount: str = "/run/wicket-gadget", functionfs: Optional[str] = None,
                 ready: Optional[Callable[[str], object]] = None) -> None:
    """Serves device (a wicket.Device; the test device when None) as a USB
    gadget through Linux FunctionFS until SIGINT or SIGTERM, the way
    wicket-gadget serves the test device: it makes a configfs gadget with
    the ids and serial number given, mounts its FunctionFS instance on mount
    and binds it to the controller udc ("" takes the first), all taken down
    again at the end. With functionfs, the FunctionFS instance mounted there
    by someone else is served instead. Needs root.

    ready, if given, is called with the controller's name (or the FunctionFS
    directory) once a USB host can find the device.
    """
    if GadgetServer is None:
        raise OSError("USB gadgets need Linux FunctionFS")
    server = GadgetServer(device, udc, vendor, product, serial, name, mount, functionfs or "")
    _run_until_signal(lambda: server.run(ready), server.stop)


serve_gadget.__module__ = "wicket"
