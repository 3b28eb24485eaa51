"""The universal_pathlib face of a device: UPath("wicket+tcp://HOST:PORT/util/u32").

universal_pathlib finds this class through its entry points; without it,
paths of the "wicket" protocols still work through its generic class, but
their str() loses the connection and each one warns.
"""

from typing import Any

import fsspec  # type: ignore[import-untyped]
from upath import UPath

from wicket.fsspec import _CONNECTED, _location

__all__ = ["WicketPath"]

# universal_pathlib takes a protocol's path rules from fsspec's registry of
# loaded classes, and warns where it finds none.
for _protocol in _CONNECTED:
    fsspec.get_filesystem_class(_protocol)


class WicketPath(UPath):
    """A path on a device; str() is the whole URL, connection included."""

    __slots__ = ()

    def __str__(self) -> str:
        text: str = super().__str__()
        options: Any = self.storage_options
        location = _location(options.get("usb"), options.get("tcp"), options.get("unix"),
                             options.get("serial"))
        bare = self.protocol + ":///"
        if location is None or location[0] != self.protocol or not text.startswith(bare):
            return text
        return "%s://%s/%s" % (self.protocol, location[1], text[len(bare):])
