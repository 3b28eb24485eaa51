"""Stream data through the test device and check it against its CRC-32.

The device folds every byte written to /lg/datain into a CRC and shows it in
/lg/dataincrc; /lg/dataout hands out pseudo-random bytes, with their CRC in
/lg/dataoutcrc. Both CRCs are the usual CRC-32, so zlib checks them.
"""

import os
import zlib

import wicket

SIZE = 1 << 20


def device_crc(client: wicket.Client, path: str) -> int:
    # Eight hexadecimal digits and a zero byte.
    return int(client.readAll(path)[:8], 16)


with wicket.Client(wicket.LocalConnection()) as client:
    data = os.urandom(SIZE)
    with client.open("lg/datain", "wb") as stream:
        assert stream.write(data) == SIZE
    assert device_crc(client, "lg/dataincrc") == zlib.crc32(data)
    print("wrote %d bytes, CRC-32 %08X agrees" % (SIZE, zlib.crc32(data)))

    # Unbuffered, so that nothing is read ahead: the device's CRC counts every
    # byte it sends. The file never ends: ask for what you want.
    received = bytearray(SIZE)
    with client.open("lg/dataout", "rb", buffering=0) as source:
        done = 0
        while done < SIZE:
            done += source.readinto(memoryview(received)[done:])
    assert device_crc(client, "lg/dataoutcrc") == zlib.crc32(received)
    print("read %d bytes, CRC-32 %08X agrees" % (len(received), zlib.crc32(received)))
