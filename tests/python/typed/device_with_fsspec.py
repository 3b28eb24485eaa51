"""fsspec on the test device, as a typed program (see files_and_errors.py)."""

import fsspec  # type: ignore[import-untyped]

from wicket.fsspec import WicketFileSystem


def main() -> None:
    fs = WicketFileSystem()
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
