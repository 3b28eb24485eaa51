"""The built-in test device, modelled again in Python with wicket.Device.

Its listings, reads, writes and errors match those of the device that
wicket.LocalConnection() serves, so it doubles as a guide to modelling a
device of your own: each kind of file the builder offers appears once, and the
hand-written files of the original (a counter, a string buffer, checksummed
data streams) show plain files backed by Python callables.

Without options it lists the model through a connection in this process. Run
it to serve the model over TCP (or --unix PATH, or as a USB gadget with
--gadget), then use it as any device:

    python examples/testdevice.py --tcp 127.0.0.1:5640 &
    wicket --tcp 127.0.0.1:5640 ls -l /util
"""

import argparse
import zlib
from typing import Any, Callable, Optional, Tuple

import wicket

FRUIT = ["apple", "pear", "plum", "cherry", "waaaaay_toooo_loooongggg", "more extra stuff etc. blah"]
BEASTS = ["goat", "sheep", "ox", "cow", "mmmbbbaaaaaaaaaaaaaaa"]

STRING_CAPACITY = 64
DATA_CAPACITY = 64


class Generator:
    """Marsaglia's multiply-with-carry generator, from his published seeds."""

    def __init__(self, z: int = 362436069, w: int = 521288629) -> None:
        self.z, self.w = z, w

    def take(self, count: int) -> bytes:
        z, w = self.z, self.w
        out = bytearray(count)
        for i in range(count):
            z = (36969 * (z & 0xFFFF) + (z >> 16)) & 0xFFFFFFFF
            w = (18000 * (w & 0xFFFF) + (w >> 16)) & 0xFFFFFFFF
            out[i] = w & 0xFF  # the low byte of (z << 16) + w
        self.z, self.w = z, w
        return bytes(out)


class Shared:
    """What every connection to the device sees (and changes): the counter,
    the string buffer, the typed values and the generator."""

    def __init__(self) -> None:
        self.counter = 0
        self.string = bytearray(STRING_CAPACITY)
        self.string_length = 0
        self.generator = Generator()
        self.boolean = False
        self.s32 = 0
        self.u32 = 0
        self.hex = 0  # shared by the six u32hex files
        self.enum = 0  # shared by "enum" and "enumstr"
        self.number = 0.0


class State:
    """One device's state: its own CRCs and data buffer (each connection
    gets a device of its own when it is served through device_factory()),
    over the state all of them share."""

    def __init__(self, shared: Optional[Shared] = None) -> None:
        self.shared = shared if shared is not None else Shared()
        self.data = bytearray(b"." * DATA_CAPACITY)
        self.data_in_crc = 0
        self.data_out_crc = 0

    def __getattr__(self, name: str) -> Any:
        return getattr(self.shared, name)

    def __setattr__(self, name: str, value: Any) -> None:
        if name in ("shared", "data", "data_in_crc", "data_out_crc"):
            object.__setattr__(self, name, value)
        else:
            setattr(self.shared, name, value)


def window(data: bytes, offset: int, count: int) -> bytes:
    """The bytes a read of count at offset gets from a stored byte string."""
    return data[offset:offset + count]


def build(state: Optional[State] = None) -> wicket.Device:
    """A Device with the test device's tree over state (a fresh State if None).

    Creation order matters twice: directories list their entries newest first,
    and each node's qid path is its place in the order.
    """
    s = state if state is not None else State()
    device = wicket.Device()

    # ---- the root ----
    device.text("msg", "orlop test")

    def counter_read(offset: int, count: int) -> bytes:
        # Every read at offset 0 uses up one value; other offsets are the end.
        if offset != 0:
            return b""
        text = b"%d" % s.counter
        s.counter = (s.counter + 1 + 2**31) % 2**32 - 2**31  # wraps as a 32-bit int
        return text[:count]

    device.file("inc", read=counter_read)

    def string_write(offset: int, data: bytes) -> int:
        # Nothing fits past the end: taking none of the bytes, the write is
        # refused ("no space") and the string stays as it is.
        if offset >= STRING_CAPACITY:
            return 0
        # A write leaves the string ending where it ended, also when that is
        # shorter than before.
        end = min(offset + len(data), STRING_CAPACITY)
        start = min(offset, STRING_CAPACITY)
        taken = max(end - start, 0)
        s.string[start:start + taken] = data[:taken]
        s.string_length = end
        return taken

    def string_truncate() -> None:
        s.string_length = 0

    device.file("str",
                read=lambda offset, count: window(bytes(s.string[:s.string_length]), offset, count),
                write=string_write,
                length=lambda: s.string_length,
                truncate=string_truncate)

    device.file("no_open")  # no callbacks: mode 0, it can never be opened

    # ---- the data streams: bytes in, random bytes out, each with a CRC-32 ----
    lg = device.directory("lg")

    def data_in(offset: int, data: bytes) -> int:
        s.data_in_crc = zlib.crc32(data, s.data_in_crc)
        return len(data)

    def data_out(offset: int, count: int) -> bytes:
        data: bytes = s.generator.take(count)
        s.data_out_crc = zlib.crc32(data, s.data_out_crc)
        return data

    def crc_text(crc: Callable[[], int]) -> Callable[[int, int], bytes]:
        # Eight digits and their terminating zero byte are served; the length
        # reported leaves the zero out.
        return lambda offset, count: window(b"%08X\0" % crc(), offset, count) if count else b""

    lg.file("datain", write=data_in)
    lg.file("dataincrc", read=crc_text(lambda: s.data_in_crc), length=lambda: 8)
    lg.file("dataout", read=data_out)
    lg.file("dataoutcrc", read=crc_text(lambda: s.data_out_crc), length=lambda: 8)

    # ---- one file of every kind ----
    util = device.directory("util")

    def attribute(name: str) -> Tuple[Callable[[], Any], Callable[[Any], None]]:
        return (lambda: getattr(s, name)), (lambda value: setattr(s, name, value))

    boolean = util.bool("bool", *attribute("boolean"))
    util.text("msg", "Do not multiply objects without necessity")

    def data_set(data: bytes) -> int:
        n = min(len(data), DATA_CAPACITY)
        s.data[:n] = data[:n]
        return n

    util.buffer("data", get=lambda: bytes(s.data), set=data_set)
    util.signed("s32", *attribute("s32"))
    util.unsigned("u32", *attribute("u32"))
    for name, digits in [("u32hex", 1), ("u32hex2", 2), ("u32hex4", 4), ("u32hex6", 6),
                         ("u32hex8", 8), ("u32hex9", 9)]:
        util.unsigned(name, *attribute("hex"), digits=digits)

    def switch_read(value: bool) -> None:
        boolean.readable = value
        # The trace line of the original, for whoever watches the console.
        mode = (0o444 if boolean.readable else 0) | (0o222 if boolean.writable else 0)
        print("%o" % mode)

    def switch_write(value: bool) -> None:
        boolean.writable = value

    util.bool("boolr", set=switch_read)
    util.bool("boolw", set=switch_write)
    util.enum("enum", *attribute("enum"), names=FRUIT)
    util.enum("enumstr", *attribute("enum"), names=BEASTS, show_names=True)
    util.float("float", *attribute("number"), format="number %06.6f")
    return device


def device_factory() -> Callable[[], wicket.Device]:
    """Makes a device for each connection, as the built-in test device is made
    for each: their CRCs and data buffers are their own, the rest shared."""
    shared = Shared()
    return lambda: build(State(shared))


def main() -> None:
    parser = argparse.ArgumentParser(description="Serve the test device modelled in Python.")
    where = parser.add_mutually_exclusive_group()
    where.add_argument("--tcp", help="host:port to listen on (default 127.0.0.1:5640)")
    where.add_argument("--unix", help="Unix socket path to listen on")
    where.add_argument("--gadget", action="store_true",
                       help="serve as a Linux USB gadget (root, configfs, FunctionFS)")
    parser.add_argument("--udc", default="", help="with --gadget: the USB device controller")
    parser.add_argument("--mount", default="/run/wicket-gadget",
                        help="with --gadget: where to mount FunctionFS")
    parser.add_argument("--functionfs", default=None,
                        help="with --gadget: serve on this FunctionFS instance, set up elsewhere")
    args = parser.parse_args()
    if not (args.tcp or args.unix or args.gadget):
        # Nothing to serve on: show the model through a connection in this process.
        with build().client() as client:
            for folder in ("/", "/lg", "/util"):
                print(folder)
                client.ls(folder).ls(True)
            print("util/enumstr:", client.readAll("util/enumstr").decode())
        return
    if args.gadget:
        wicket.serve_gadget(device_factory(), udc=args.udc, mount=args.mount,
                            functionfs=args.functionfs,
                            ready=lambda udc: print("serving the test device on %s" % udc,
                                                    flush=True))
    else:
        wicket.serve(device_factory(), tcp=args.tcp, unix=args.unix,
                     ready=lambda address: print("serving the test device on %s" % address,
                                                 flush=True))


if __name__ == "__main__":
    main()
