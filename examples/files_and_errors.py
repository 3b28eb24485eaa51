"""Files as Python's file objects, and failures as Python's OSErrors.

Client.open works as the built-in open: binary and text modes, buffered or
raw; a failure is a StyxError and, where Python has one, the matching OSError
(FileNotFoundError, PermissionError, ...) with errno and filename.
"""

import io
import pathlib
import shutil
import stat

import wicket


def main() -> None:
    with wicket.Client(wicket.LocalConnection()) as client:
        whole: bytes = client.readAll("msg")
        print(whole.decode())

        with client.open("util/msg") as reader:
            head: bytes = reader.read(6)
            end: int = reader.seek(0, io.SEEK_END)
            print(head, end)

        with client.open("str", "w") as text:
            text.write("first\nsecond\n")
        with client.open(pathlib.PurePosixPath("str"), "r", encoding="utf-8") as lines:
            for line in lines:
                print(line.rstrip("\n"))

        with client.open("str", "r+b") as both:
            both.seek(0)
            both.write(b"F")

        raw: wicket.RawFile = client.open("util/msg", buffering=0)
        with raw:
            piece = bytearray(16)
            count: int = raw.readinto(piece)
            print(piece[:count], raw.size, raw.name, raw.mode)

        with client.open("lg/datain", "wb") as sink:
            shutil.copyfileobj(io.BytesIO(b"1234"), sink)

        listing: wicket.Directory = client.ls("/util")
        for entry in listing:
            print(wicket.modeStr(entry.mode()), entry.size(), entry.name())
        # In the stat module's terms, as os.stat gives them.
        folder = client.stat("/util")
        print(folder.is_dir(), stat.filemode(folder.st_mode))
        everything: bytes = client.readAll("util/msg", lim=None)
        print(len(everything))

        try:
            client.readAll(pathlib.PurePosixPath("missing"))
        except FileNotFoundError as error:
            print("missing:", error.filename, error.errno, error.strerror)
        try:
            client.open("lg/datain")
        except wicket.StyxPermissionError as error:
            print(error.message, error.code, error.filename)
        except wicket.StyxError as error:
            print("other:", error)
        try:
            client.ls("msg")
        except wicket.StyxError as error:  # every one has errno, strerror and filename
            number: "int | None" = error.errno
            print(str(error), number, error.strerror, error.filename)
        try:
            client.open("util")
        except IsADirectoryError as error:
            print("a folder:", error.filename)


if __name__ == "__main__":
    main()
