"""wicket.mount: a connection's device as a directory of this machine."""

import os
from typing import Iterable, Optional, Union

from wicket import _wicket

__all__ = ["mount", "Mount"]


class Mount:
    """A device mounted through FUSE at a directory, served by threads of
    this process until unmount() (or leaving its ``with`` block), or until
    something else unmounts it (``fusermount3 -u``)."""

    __module__ = "wicket"

    def __init__(self, connection: "_wicket.Connection", path: Union[str, "os.PathLike[str]"],
                 read_only: bool = False, allow_other: bool = False,
                 owners_as_served: bool = False, attr_timeout: float = 1.0,
                 options: Iterable[str] = ()) -> None:
        if not _wicket._mount_available():
            from wicket._errors import _styx_error
            raise _styx_error("wicket was built without FUSE: mounting needs libfuse3 "
                              "at build time", -1)
        options = list(options)
        for option in options:
            if not isinstance(option, str) or "," in option or not option:
                raise ValueError("FUSE options are given one at a time, without commas: %r"
                                 % (option,))
        self._mount = _wicket._Mount(connection, os.fspath(path), read_only, allow_other,
                                     owners_as_served, float(attr_timeout), options)

    @property
    def path(self) -> str:
        """The mount point, resolved."""
        return self._mount.path

    @property
    def mounted(self) -> bool:
        return self._mount.mounted

    def wait(self, timeout: Optional[float] = None) -> bool:
        """Waits until unmounted, at most timeout seconds; True once it is.
        Ctrl-C reaches the caller within a quarter of a second."""
        step = 0.25
        if timeout is not None:
            import time
            deadline = time.monotonic() + timeout
            while True:
                left = deadline - time.monotonic()
                if self._mount.wait(max(0.0, min(step, left))):
                    return True
                if left <= step:
                    return False
        while not self._mount.wait(step):
            pass
        return True

    def unmount(self) -> None:
        """Unmounts (once; later calls do nothing) and waits for the serving
        threads. A process still inside the directory keeps it until it
        leaves."""
        self._mount.unmount()

    close = unmount

    def __enter__(self) -> "Mount":
        return self

    def __exit__(self, *exc: object) -> None:
        self.unmount()

    def __repr__(self) -> str:
        return "<wicket.Mount %s%s>" % (self.path, "" if self.mounted else " (unmounted)")


def mount(connection: "_wicket.Connection", path: Union[str, "os.PathLike[str]"],
          read_only: bool = False, allow_other: bool = False, owners_as_served: bool = False,
          attr_timeout: float = 1.0, options: Iterable[str] = ()) -> Mount:
    """Mounts the device of connection at the directory path, for every
    program on the machine, and returns the Mount (a context manager)::

        with wicket.mount(wicket.LocalConnection(), "/mnt/board"):
            subprocess.run(["cat", "/mnt/board/msg"])

    Contents are never cached by the kernel, attributes for attr_timeout
    seconds at most; failures reach programs as the errno that the same
    call through a Client raises (a lost device as EIO). Files are the
    mounting user's unless owners_as_served. read_only mounts read-only,
    allow_other lets other users in (for users other than root, fuse.conf
    must allow it), and options are further FUSE -o options. Raises
    StyxError when the directory is already a mount point or cannot be
    mounted."""
    return Mount(connection, path, read_only, allow_other, owners_as_served, attr_timeout,
                 options)


mount.__module__ = "wicket"
