"""A device as an fsspec file system: what pandas, xarray and fsspec's own
get, put, find and glob work with (pip install wicket[fsspec]).

    python fsspec_device.py                    # the built-in test device
    python fsspec_device.py 127.0.0.1:5640     # a 9P2000 server (e.g. wicket serve)

The connection may also be named in the URL: fsspec.open("wicket+tcp://HOST:PORT/util/msg").
"""

import sys

import fsspec  # type: ignore[import-untyped]

from wicket.fsspec import WicketFileSystem


def main() -> None:
    fs = WicketFileSystem(tcp=sys.argv[1]) if len(sys.argv) > 1 else WicketFileSystem()
    print(fs.find("/"))
    for entry in fs.ls("/", detail=True):
        print(entry["name"], entry["type"], entry["size"])
    print(fs.info("/util/msg")["mode"])
    head: bytes = fs.cat_file("/util/msg", 0, 6)
    fs.pipe_file("/str", head)
    with fs.open("/str", "rb") as f:
        print(f.read())
    print(fsspec.get_filesystem_class("wicket") is WicketFileSystem)


if __name__ == "__main__":
    main()
