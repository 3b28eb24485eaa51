"""Every kind of file on the test device, read and written through Client."""

import zlib

import pytest

import wicket


@pytest.fixture
def client():
    with wicket.Client(wicket.LocalConnection()) as c:
        yield c


def crc_text(data):
    return b"%08X\0" % zlib.crc32(data)


class TestFixedFiles:
    @pytest.mark.parametrize("path, text", [
        ("msg", b"orlop test"),
        ("/util/msg", b"Do not multiply objects without necessity"),
    ])
    def test_text(self, client, path, text):
        assert client.readAll(path) == text
        assert client.stat(path).size() == len(text)

    def test_no_open(self, client):
        for call in (lambda: client.readAll("no_open"), lambda: client.write("no_open", b"x"),
                     lambda: client.open("no_open", "r+b")):
            with pytest.raises(wicket.StyxError, match="^permission denied"):
                call()

    def test_counter_counts_each_whole_read(self, client):
        first = int(client.readAll("inc"))
        assert [int(client.readAll("inc")) for _ in range(3)] == [first + 1, first + 2, first + 3]
        # An open file reads the text once and then its end.
        with client.open("inc") as f:
            assert f.read(100) == b"%d" % (first + 4)
            assert f.read(100) == b""


class TestStringBuffer:
    def test_write_sets_the_length(self, client):
        assert client.write("str", b"hello") == 5
        assert (client.readAll("str"), client.stat("str").size()) == (b"hello", 5)
        assert client.write("str", b"ab") == 2
        assert client.readAll("str") == b"ab"

    def test_holds_64_bytes(self, client):
        assert client.write("str", bytes(range(100))) == 64
        assert client.readAll("str") == bytes(range(64))

    def test_writes_at_an_offset(self, client):
        client.write("str", b"hello")
        with client.open("str", "r+b") as f:  # no truncation on open
            f.write(b"HE")
        assert client.readAll("str") == b"HE"  # the write ended at 2
        with client.open("str", "r+b", buffering=0) as f:
            assert f.write(b"x" * 60) == 60
            assert f.write(b"y" * 10) == 4
        assert client.readAll("str") == b"x" * 60 + b"yyyy"


class TestStreams:
    def test_data_in_crc(self, client):
        assert client.readAll("lg/dataincrc") == crc_text(b"")
        assert client.write("lg/datain", b"123") == 3
        assert client.readAll("lg/dataincrc") == crc_text(b"123")

    def test_data_in_crc_over_pieces(self, client):
        data = bytes(i * 31 % 251 for i in range(200 * 1024))
        with client.open("lg/datain", "wb", buffering=0) as f:
            assert f.write(data[:1000]) == 1000
            assert f.write(data[1000:]) == len(data) - 1000
        assert client.readAll("lg/dataincrc") == crc_text(data)

    def test_data_out_crc(self, open_file, client):
        first = client.readAll("lg/dataout", 5000)
        # Read without a buffer ahead, so the CRC counts just these bytes.
        with open_file(client, "lg/dataout") as f:
            second = f.read(70000) + f.read(3)
        assert len(first) == 5000 and len(second) == 70003
        assert first != second[:5000]  # fresh bytes on every read
        assert client.readAll("lg/dataoutcrc") == crc_text(first + second)

    def test_crc_files_are_write_protected(self, client):
        with pytest.raises(wicket.StyxError, match="^permission denied"):
            client.write("lg/dataincrc", b"0")

    def test_data_in_cannot_be_read(self, client):
        with pytest.raises(wicket.StyxError, match="^permission denied"):
            client.readAll("lg/datain")


class TestTypedFiles:
    """Text-valued files: what a write takes and what a read then shows."""

    @pytest.mark.parametrize("path, written, taken, shown", [
        ("util/s32", b"-42", 3, b"-42"),
        ("util/s32", b"-2147483648", 11, b"-2147483648"),
        ("util/s32", b"42\n", 3, b"42"),
        ("util/s32", b"99999999999", 11, b"2147483647"),
        ("util/u32", b"31", 2, b"31"),
        ("util/u32", b"-5", 2, b"4294967291"),
        ("util/u32", b"0x1f", 4, b"31"),
        ("util/u32", b"0X1F", 4, b"0"),
        ("util/u32hex", b"31", 2, b"0x1F"),
        ("util/u32hex8", b"0xdeadbeef", 10, b"0xDEADBEEF"),
        ("util/bool", b"1\n", 2, b"1"),
        ("util/bool", b"0", 1, b"0"),
        ("util/float", b" 3.5", 4, b"number 3.500000"),
        ("util/float", b"-0.25xyz", 8, b"number -0.250000"),
    ])
    def test_write_then_read(self, client, path, written, taken, shown):
        assert client.write(path, written) == taken
        assert client.readAll(path) == shown

    def test_blank_float_text_changes_nothing(self, client):
        client.write("util/float", b"-0.25")
        assert client.write("util/float", b"   ") == 3
        assert client.readAll("util/float") == b"number -0.250000"

    @pytest.mark.parametrize("path, first, shown, refused", [
        ("util/bool", b"1", b"1", b"2"),
        ("util/s32", b"5", b"5", b"abc"),
        ("util/u32", b"5", b"5", b"0xg"),
        ("util/u32", b"5", b"5", b"12345678901"),
        ("util/u32hex8", b"5", b"0x5", b"0x123456789"),
        ("util/enum", b"2", b"2", b"goat"),
        ("util/float", b"1", b"number 1.000000", b"nothing"),
    ])
    def test_refused_text_changes_nothing(self, client, path, first, shown, refused):
        client.write(path, first)
        with pytest.raises(wicket.StyxError, match="^invalid value"):
            client.write(path, refused)
        assert client.readAll(path) == shown

    def test_hex_files_share_one_value(self, client):
        client.write("util/u32hex4", b"0x1f")
        for name in ("u32hex", "u32hex2", "u32hex4", "u32hex6", "u32hex8", "u32hex9"):
            assert client.readAll("util/" + name) == b"0x1F"

    @pytest.mark.parametrize("written, taken, enum, enumstr", [
        (b"3", 1, b"3", b"3 (cow)"),
        (b"pear", 4, b"1", b"1 (sheep)"),
        (b"4", 1, b"4", b"4 (mmmbbbaaaaaaaaaa)"),
        (b"waaaaay_toooo_loooongggg", 24, b"4", b"4 (mmmbbbaaaaaaaaaa)"),
        (b"plum\n", 5, b"2", b"2 (ox)"),
        (b"9", 1, b"9", b"9"),
    ])
    def test_enumerations_share_one_index(self, client, written, taken, enum, enumstr):
        assert client.write("util/enum", written) == taken
        assert (client.readAll("util/enum"), client.readAll("util/enumstr")) == (enum, enumstr)

    def test_enumeration_names_of_the_other_table_do_not_match(self, client):
        client.write("util/enum", b"2")
        with pytest.raises(wicket.StyxError, match="^invalid value"):
            client.write("util/enum", b"cow")
        assert client.readAll("util/enumstr") == b"2 (ox)"
        assert client.write("util/enumstr", b"cow") == 3
        assert client.readAll("util/enum") == b"3"

    def test_data_buffer(self, client):
        client.write("util/data", b"." * 64)
        assert client.write("util/data", b"abc") == 3
        assert client.readAll("util/data") == b"abc" + b"." * 61
        assert client.write("util/data", b"z" * 100) == 64
        assert client.readAll("util/data") == b"z" * 64

    def test_permission_switches(self, client):
        client.write("util/boolr", b"1")
        client.write("util/boolw", b"1")
        try:
            assert client.write("util/boolr", b"0") == 1
            assert client.stat("util/bool").mode() == 0o222
            with pytest.raises(wicket.StyxError, match="^permission denied"):
                client.readAll("util/bool")
            assert client.write("util/bool", b"1") == 1
            client.write("util/boolw", b"0")
            assert client.stat("util/bool").mode() == 0
            client.write("util/boolr", b"1")
            assert client.readAll("util/bool") == b"1"
            with pytest.raises(wicket.StyxError, match="^permission denied"):
                client.write("util/bool", b"0")
        finally:
            client.write("util/boolr", b"1")
            client.write("util/boolw", b"1")
        assert client.stat("util/bool").mode() == 0o666

    @pytest.mark.parametrize("path", ["util/boolr", "util/boolw"])
    def test_switches_are_write_only(self, client, path):
        assert client.stat(path).mode() == 0o222
        with pytest.raises(wicket.StyxError, match="^permission denied"):
            client.readAll(path)
