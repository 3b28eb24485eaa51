"""What the test device holds for the whole process, seen from a fresh
interpreter: values start from their defaults once, and survive new
connections."""

import json
import subprocess
import sys
import textwrap
import zlib

import pytest


def marsaglia_bytes(count):
    """The first bytes of the multiply-with-carry generator from its seeds."""
    z, w = 362436069, 521288629
    out = bytearray()
    for _ in range(count):
        z = (36969 * (z & 0xFFFF) + (z >> 16)) & 0xFFFFFFFF
        w = (18000 * (w & 0xFFFF) + (w >> 16)) & 0xFFFFFFFF
        out.append(((z << 16) + w) & 0xFF)
    return bytes(out)


SCRIPT = textwrap.dedent("""\
    import json, sys
    import wicket

    seen = {"error": str(wicket.StyxError())}
    first = wicket.Client(wicket.LocalConnection())
    seen["inc"] = [first.readAll("inc").decode() for _ in range(2)]
    seen["float"] = first.readAll("util/float").decode()
    seen["enumstr"] = first.readAll("util/enumstr").decode()
    seen["str"] = first.readAll("str").decode()
    seen["dataout"] = first.readAll("lg/dataout", 16).hex()
    first.write("str", b"kept")
    first.write("util/s32", b"-7")
    first.write("lg/datain", b"123")
    first.write("util/data", b"abc")
    seen["crc"] = first.readAll("lg/dataincrc")[:8].decode()
    sys.stdout.flush()
    first.write("util/boolr", b"0")
    first.write("util/boolr", b"1")

    second = wicket.Client(wicket.LocalConnection())
    seen["inc again"] = second.readAll("inc").decode()
    seen["str again"] = second.readAll("str").decode()
    seen["s32 again"] = second.readAll("util/s32").decode()
    seen["crc again"] = second.readAll("lg/dataincrc")[:8].decode()
    seen["data again"] = second.readAll("util/data").decode()
    print(json.dumps(seen))
""")


@pytest.fixture(scope="module")
def fresh():
    done = subprocess.run([sys.executable, "-X", "dev", "-c", SCRIPT], capture_output=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr.decode()
    lines = done.stdout.decode().splitlines()
    return lines[:-1], json.loads(lines[-1])


class TestFreshProcess:
    @pytest.mark.parametrize("key, value", [
        ("error", "no error (code 0)"),
        ("inc", ["0", "1"]),
        ("float", "number 0.000000"),
        ("enumstr", "0 (goat)"),
        ("str", ""),
        ("dataout", marsaglia_bytes(16).hex()),
        ("crc", "%08X" % zlib.crc32(b"123")),
    ])
    def test_first_values(self, fresh, key, value):
        assert fresh[1][key] == value

    @pytest.mark.parametrize("key, value", [
        ("inc again", "2"),
        ("str again", "kept"),
        ("s32 again", "-7"),
        ("crc again", "00000000"),
        ("data again", "." * 64),
    ])
    def test_a_new_connection_keeps_the_shared_values(self, fresh, key, value):
        assert fresh[1][key] == value

    def test_read_switch_traces_the_new_mode(self, fresh):
        assert fresh[0] == ["222", "666"]
