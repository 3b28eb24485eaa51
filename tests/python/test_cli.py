"""The wicket command, run as a separate process against the test device."""

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

TIMEOUT = 60


def wicket_version():
    import wicket as package

    return package.__version__


def wicket(*args, input=b""):
    """Runs `python -m wicket ARGS`; args may be str or bytes. Dates are
    shown in UTC."""
    return subprocess.run([sys.executable, "-m", "wicket", *args], input=input,
                          capture_output=True, timeout=TIMEOUT, env=dict(os.environ, TZ="UTC"))


# Several commands in one process, where the test device keeps what they wrote
# (each new connection rebuilds the device, but the string buffer survives).
SESSION = """\
import json, sys
from wicket.cli import main
for argv in json.loads(sys.argv[1]):
    status = main(argv)
    sys.stdout.flush()
    if status:
        sys.exit(status)
"""


def session(*commands, input=b""):
    return subprocess.run([sys.executable, "-c", SESSION, json.dumps(commands)], input=input,
                          capture_output=True, timeout=TIMEOUT)


def argv_id(value):
    """Names a table row by its command line."""
    if isinstance(value, list):
        return " ".join(a if isinstance(a, str) else repr(a) for a in value) or "(none)"
    return "."


def lines(*rows):
    return "".join("%s nobody nobody %-8d %s\n" % row for row in rows).encode()


# Name order, as ls sorts; the device lists its entries newest first.
ROOT_LONG = lines(("-r--r--r--", 0, "inc"), ("dr-xr-xr-x", 0, "lg"),
                  ("-r--r--r--", 10, "msg"), ("----------", 0, "no_open"),
                  ("-rw-rw-rw-", 0, "str"), ("dr-xr-xr-x", 0, "util"))
LG_LONG = lines(("--w--w--w-", 0, "datain"), ("-r--r--r--", 8, "dataincrc"),
                ("-r--r--r--", 0, "dataout"), ("-r--r--r--", 8, "dataoutcrc"))
LG_LONG_DEVICE_ORDER = lines(("-r--r--r--", 8, "dataoutcrc"), ("-r--r--r--", 0, "dataout"),
                             ("-r--r--r--", 8, "dataincrc"), ("--w--w--w-", 0, "datain"))
UTIL_NAMES = (b"bool\nboolr\nboolw\ndata\nenum\nenumstr\nfloat\nmsg\ns32\nu32\nu32hex\n"
              b"u32hex2\nu32hex4\nu32hex6\nu32hex8\nu32hex9\n")
ROOT_NAMES = b"inc\nlg\nmsg\nno_open\nstr\nutil\n"
ROOT_NAMES_DEVICE_ORDER = b"util\nlg\nno_open\nstr\ninc\nmsg\n"
LG_NAMES = b"datain\ndataincrc\ndataout\ndataoutcrc\n"


@pytest.mark.parametrize("args, stdout", [
    (["ls"], ROOT_NAMES),
    (["ls", "/"], ROOT_NAMES),
    (["ls", "util"], UTIL_NAMES),
    (["ls", "-l"], ROOT_LONG),
    (["ls", "-l", "/lg"], LG_LONG),
    (["ls", "lg", "-l"], LG_LONG),
    (["ls", "-U"], ROOT_NAMES_DEVICE_ORDER),
    (["ls", "-lU", "/lg"], LG_LONG_DEVICE_ORDER),
    (["ls", "util", "/"], b"/:\n" + ROOT_NAMES + b"\nutil:\n" + UTIL_NAMES),
    (["ls", "-R", "lg"], b"lg:\n" + LG_NAMES),
    (["ls", "-R", "/"], b"/:\n" + ROOT_NAMES + b"\n/lg:\n" + LG_NAMES + b"\n/util:\n"
     + UTIL_NAMES),
    (["ls", "-lh", "/lg"], LG_LONG),
    (["ls", "-l", "/", "lg"], b"/:\n" + ROOT_LONG + b"\nlg:\n" + LG_LONG),
    # Files are shown as entries, by the names given, before the folders.
    (["ls", "msg"], b"msg\n"),
    (["ls", "-l", "util/msg"], lines(("-r--r--r--", 41, "util/msg"))),
    (["ls", "lg", "util/msg", "msg"], b"msg\nutil/msg\n\nlg:\n" + LG_NAMES),
    # Patterns, matched on the device.
    (["ls", "util/u32h*8"], b"util/u32hex8\n"),
    (["ls", "*/data[io]*crc"], b"lg/dataincrc\nlg/dataoutcrc\n"),
    (["ls", "[lu]*"], b"lg:\n" + LG_NAMES + b"\nutil:\n" + UTIL_NAMES),
    # A pattern ending in "/" matches folders only, and names after the
    # last pattern must be there.
    (["ls", "/*/msg"], b"/util/msg\n"),
    (["stat", "*/"], b"name: lg\nmode: dr-xr-xr-x\nsize: 0\n"
     b"name: util\nmode: dr-xr-xr-x\nsize: 0\n"),
    (["cat", "util/ms?", "m*"], b"Do not multiply objects without necessityorlop test"),
    (["stat", "*/float"], b"name: float\nmode: -rw-rw-rw-\nsize: 0\n"),
    (["get", "m?g", "-"], b"orlop test"),
    (["cat", "msg"], b"orlop test"),
    (["cat", "/msg", "util/msg"], b"orlop testDo not multiply objects without necessity"),
    (["cat", "inc"], b"0"),
    # Raw bytes, the trailing NUL included.
    (["cat", "lg/dataincrc"], b"00000000\0"),
    (["stat", "msg"], b"name: msg\nmode: -r--r--r--\nsize: 10\n"),
    (["stat", "/util/msg"], b"name: msg\nmode: -r--r--r--\nsize: 41\n"),
    (["stat", "lg/datain"], b"name: datain\nmode: --w--w--w-\nsize: 0\n"),
    (["stat", "util"], b"name: util\nmode: dr-xr-xr-x\nsize: 0\n"),
    (["write", "util/u32", "7"], b""),
    (["write", "lg/datain", "123"], b""),
    (["get", "msg", "-"], b"orlop test"),
    (["get", "util/msg", "-"], b"Do not multiply objects without necessity"),
    (["--version"], ("wicket %s\n" % wicket_version()).encode()),
], ids=argv_id)
def test_command_on_the_test_device(args, stdout):
    result = wicket(*args)
    assert (result.returncode, result.stdout, result.stderr) == (0, stdout, b"")


class TestWrite:
    def test_text_reaches_the_file(self):
        result = session(["write", "str", "hello"], ["cat", "str"])
        assert (result.returncode, result.stdout, result.stderr) == (0, b"hello", b"")

    def test_text_is_written_as_utf8(self):
        result = session(["write", "str", "h\u00e9"], ["cat", "str"])
        assert (result.returncode, result.stdout) == (0, "h\u00e9".encode())

    def test_standard_input_is_written_as_bytes(self):
        data = b"in\0\xff\r\nout"
        result = session(["write", "str"], ["cat", "str"], input=data)
        assert (result.returncode, result.stdout, result.stderr) == (0, data, b"")

    def test_empty_standard_input_empties_the_file(self):
        result = session(["write", "str", "abc"], ["write", "str"], ["stat", "str"])
        assert result.returncode == 0
        assert result.stdout.endswith(b"size: 0\n")

    def test_short_write_is_reported(self):
        # "str" holds at most 64 bytes.
        result = wicket("write", "str", input=b"x" * 100)
        assert result.returncode == 1
        assert result.stderr == b"wicket: str: the device took 64 of 100 bytes\n"


FAILED, USAGE = 1, 2


@pytest.mark.parametrize("args, status, stderr", [
    (["ls", "nosuch"], FAILED, b"wicket: nosuch: path not found\n"),
    (["ls", "nosuch*"], FAILED, b"wicket: nosuch*: path not found\n"),
    # 9P's port when none is given (nothing listens on it here).
    (["--tcp", "127.0.0.1", "ls"], FAILED, b"wicket: cannot connect to 127.0.0.1:564"),
    (["cat", "util/nosuch?"], FAILED, b"wicket: util/nosuch?: path not found\n"),
    (["stat", "msg/*"], FAILED, b"wicket: msg/*: "),
    (["ls", "util/msg/x"], FAILED, b"wicket: util/msg/x: "),
    (["cat", "util"], FAILED, b"wicket: util: is a directory\n"),
    (["cat", "/"], FAILED, b"wicket: /: is a directory\n"),
    (["cat", "nosuch"], FAILED, b"wicket: nosuch: path not found\n"),
    (["cat", "no_open"], FAILED, b"wicket: no_open: permission denied\n"),
    (["cat", "lg/datain"], FAILED, b"wicket: lg/datain: "),
    (["get", "util", "-"], FAILED, b"wicket: util: is a directory (get -r copies folders)\n"),
    (["get", "nosuch", "-"], FAILED, b"wicket: nosuch: path not found\n"),
    (["stat", "lg/nosuch"], FAILED, b"wicket: lg/nosuch: path not found\n"),
    (["write", "msg", "x"], FAILED, b"wicket: msg: "),
    (["write", "nosuch", "x"], FAILED, b"wicket: nosuch: path not found\n"),
    # Bytes that are not text, and control characters, come back escaped.
    ([b"cat", b"\xffx"], FAILED, b"wicket: \\377x: path not found\n"),
    (["cat", "\x1b[2J\x07\n"], FAILED, b"wicket: \\033[2J\\a\\n: path not found\n"),
    (["--usb", "12345:1", "ls"], USAGE, b"wicket: argument --usb: bad USB id '12345:1'"),
    (["--usb", "12g4:abcd", "ls"], USAGE, b"wicket: argument --usb: bad USB id"),
    (["--usb", "1234", "ls"], USAGE, b"wicket: argument --usb: bad USB id"),
    (["--usb", "1234:", "ls"], USAGE, b"wicket: argument --usb: bad USB id"),
    (["--usb", ":abcd", "ls"], USAGE, b"wicket: argument --usb: bad USB id"),
    (["--usb", "1234:abcd:", "ls"], USAGE, b"wicket: argument --usb: bad USB id"),
    (["--usb"], USAGE, b"wicket: argument --usb: expected one argument"),
    (["ls", "--usb"], USAGE, b"wicket: argument --usb: expected one argument"),
    (["--tcp", "127.0.0.1:1", "ls", "--unix", "x"], USAGE,
     b"wicket: only one of --tcp, --unix may be given\n"),
    (["ls", "--timeout", "0"], USAGE, b"wicket: --timeout must be above 0"),
    (["--usb", "1:2", "serve"], FAILED, b"wicket: no USB device 0001:0002 (see 'wicket usb list')\n"),
    (["serve", "--usb", "1:2"], USAGE, b"wicket: unrecognized arguments: --usb 1:2"),
    (["serve", "--serial", "/dev/null"], USAGE, b"wicket: unrecognized arguments: --serial"),
    (["--serial", "/dev/ttyS0:abc", "ls"], USAGE,
     b"wicket: argument --serial: bad baud rate 'abc' in '/dev/ttyS0:abc'"),
    (["--tcp", ":564", "ls"], USAGE, b"wicket: argument --tcp: bad TCP address ':564'"),
    (["completion", "fish"], USAGE, b"wicket: argument SHELL: invalid choice: 'fish'"),
    (["--tcp", "x:1", "usb", "list"], USAGE, b"wicket: usb list takes no connection option\n"),
    (["get", "-r", "util", "-"], USAGE, b"wicket: get -r needs a LOCAL folder, not -\n"),
    (["put", "-r", "-", "str"], USAGE, b"wicket: put -r needs a LOCAL folder, not -\n"),
    ([], USAGE, b"wicket: the following arguments are required: COMMAND"),
    (["frob"], USAGE, b"wicket: argument COMMAND: invalid choice: 'frob'"),
    (["usb"], USAGE, b"wicket: the following arguments are required: COMMAND"),
    (["cat"], USAGE, b"wicket: the following arguments are required: PATH"),
    (["stat", "--frob", "util"], USAGE, b"wicket: unrecognized arguments: --frob"),
    (["write"], USAGE, b"wicket: the following arguments are required: PATH"),
    (["ls", "-x"], USAGE, b"wicket: unrecognized arguments: -x"),
], ids=argv_id)
def test_error(args, status, stderr):
    """Each failure is one line on standard error, nothing on standard output;
    1 for a failed operation, 2 for a wrong command line."""
    result = wicket(*args)
    assert result.returncode == status
    assert result.stdout == b""
    assert result.stderr.startswith(stderr)
    assert result.stderr.count(b"\n") == 1 and result.stderr.endswith(b"\n")


def test_usb_device_that_is_not_there():
    # No device has these ids; whether the bus itself can be searched
    # depends on the machine, so only the form of the failure is fixed.
    result = wicket("--usb", "ffff:fffe", "ls")
    assert (result.returncode, result.stdout) == (1, b"")
    assert result.stderr.startswith(b"wicket: ") and result.stderr.count(b"\n") == 1


@pytest.mark.parametrize("args, stdout, stderr", [
    (["cat", "nosuch", "msg"], b"orlop test", b"wicket: nosuch: path not found\n"),
    (["cat", "msg", "util", "util/msg"],
     b"orlop testDo not multiply objects without necessity", b"wicket: util: is a directory\n"),
    (["ls", "-l", "nosuch", "lg"], LG_LONG, b"wicket: nosuch: path not found\n"),
    (["stat", "msg", "nosuch", "util"], b"name: msg\nmode: -r--r--r--\nsize: 10\n"
     b"name: util\nmode: dr-xr-xr-x\nsize: 0\n", b"wicket: nosuch: path not found\n"),
], ids=argv_id)
def test_one_bad_path_among_several(args, stdout, stderr):
    """The other paths are still served; the status tells of the failure."""
    result = wicket(*args)
    assert (result.returncode, result.stdout, result.stderr) == (1, stdout, stderr)


class TestHelp:
    def test_documents_commands_options_examples_and_exit_status(self):
        result = wicket("--help")
        assert (result.returncode, result.stderr) == (0, b"")
        text = result.stdout.decode()
        for word in ("ls [-l] [-h] [-R] [-U] [--json] [PATH...]", "cat PATH...",
                     "get [-r] REMOTE [LOCAL|-]", "put [-r] LOCAL|- REMOTE",
                     "write PATH [TEXT|-]", "stat [--json] PATH...", "usb list [--json]",
                     "completion bash|zsh", "patterns",
                     "--usb VID:PID[:SERIAL]", "--version", "examples:", "exit status:"):
            assert word in text

    @pytest.mark.parametrize("command", [["ls"], ["cat"], ["get"], ["put"], ["write"],
                                         ["stat"], ["usb", "list"], ["serve"]], ids=argv_id)
    def test_each_command_has_help(self, command):
        result = wicket(*command, "--help")
        assert result.returncode == 0
        assert result.stdout.startswith(b"usage: wicket " + " ".join(command).encode())
        assert b"--tcp HOST[:PORT]" in result.stdout or command == ["usb", "list"]
        # serve lists only the addresses it can listen on.
        listed = [b"--usb" in result.stdout, b"--serial" in result.stdout,
                  b"--timeout" in result.stdout]
        assert listed == ([False] * 3 if command in (["serve"], ["usb", "list"]) else [True] * 3)


class TestBrokenPipe:
    @pytest.mark.parametrize("args", [["ls"], ["ls", "-l"], ["cat", "msg"], ["stat", "msg"]])
    def test_reader_gone_before_output(self, args):
        read_end, write_end = os.pipe()
        os.close(read_end)
        try:
            result = subprocess.run([sys.executable, "-m", "wicket", *args], stdout=write_end,
                                    stderr=subprocess.PIPE, timeout=TIMEOUT)
        finally:
            os.close(write_end)
        assert (result.returncode, result.stderr) == (0, b"")

    def test_reader_leaves_an_endless_file(self):
        # lg/dataout never ends: only the reader going away stops cat.
        process = subprocess.Popen([sys.executable, "-m", "wicket", "cat", "lg/dataout"],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            assert len(process.stdout.read(100000)) == 100000
            process.stdout.close()
            assert process.wait(timeout=TIMEOUT) == 0
            assert process.stderr.read() == b""
        finally:
            process.kill()
            process.wait()
            process.stderr.close()


def test_console_script_runs_the_same_command():
    script = Path(sys.executable).parent / "wicket"
    result = subprocess.run([str(script), "cat", "msg"], capture_output=True, timeout=TIMEOUT)
    assert (result.returncode, result.stdout, result.stderr) == (0, b"orlop test", b"")


@pytest.fixture(scope="module")
def served_tcp():
    """`wicket serve` with its option after the command; the address it bound."""
    process = subprocess.Popen([sys.executable, "-m", "wicket", "serve", "--tcp", "127.0.0.1:0"],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        line = process.stdout.readline().decode()
        assert line.startswith("serving the test device on "), process.stderr.read()
        yield line.split()[-1]
    finally:
        process.terminate()
        process.wait(timeout=TIMEOUT)
        process.stdout.close()
        process.stderr.close()


@pytest.mark.parametrize("where", ["before", "after", "between", "split"])
def test_options_go_before_or_after_the_command(served_tcp, where):
    argv = {
        "before": ["--tcp", served_tcp, "--timeout", "5", "cat", "msg"],
        "after": ["cat", "msg", "--tcp", served_tcp, "--timeout", "5"],
        "between": ["cat", "--tcp", served_tcp, "msg"],
        "split": ["--timeout", "5", "cat", "msg", "--tcp", served_tcp],
    }[where]
    result = wicket(*argv)
    assert (result.returncode, result.stdout, result.stderr) == (0, b"orlop test", b"")


class TestStandardStreams:
    def test_cat_takes_dash_for_standard_input_among_the_files(self):
        result = wicket("cat", "msg", "-", "msg", input=b"\0 between \xff")
        assert (result.returncode, result.stdout, result.stderr) == (
            0, b"orlop test\0 between \xfforlop test", b"")

    def test_get_of_a_pattern_copies_every_match_into_the_folder(self, tmp_path):
        result = wicket("get", "util/u32hex[48]", str(tmp_path))
        assert (result.returncode, result.stderr) == (0, b"")
        assert sorted(p.name for p in tmp_path.iterdir()) == ["u32hex4", "u32hex8"]
        result = wicket("get", "util/u32hex[48]", str(tmp_path / "u32hex4"))
        assert result.returncode == 1
        assert result.stderr.endswith(b"not a folder, and 2 files match util/u32hex[48]\n")
        # A folder that matches keeps its name below LOCAL.
        into = tmp_path / "both"
        into.mkdir()
        result = wicket("get", "-r", "[mu]*", str(into))
        assert result.returncode == 1  # util's two write-only files
        assert (into / "msg").read_bytes() == b"orlop test"
        assert (into / "util" / "msg").read_bytes() == b"Do not multiply objects without necessity"

    def test_put_and_write_take_dash_for_standard_input(self):
        result = session(["put", "-", "str"], ["cat", "str"], ["write", "str", "-"],
                         input=b"from stdin")
        # put read all of standard input; write then found it empty.
        assert (result.returncode, result.stdout, result.stderr) == (0, b"from stdin", b"")

    def test_get_names_the_local_file_after_the_remote_one(self, tmp_path):
        result = subprocess.run([sys.executable, "-m", "wicket", "get", "util/msg"],
                                cwd=tmp_path, capture_output=True, timeout=TIMEOUT)
        assert (result.returncode, result.stdout, result.stderr) == (0, b"", b"")
        assert (tmp_path / "msg").read_bytes() == b"Do not multiply objects without necessity"
        result = wicket("get", "msg", str(tmp_path))  # into a folder: its name there
        assert result.returncode == 0 and (tmp_path / "msg").read_bytes() == b"orlop test"

    def test_get_r_copies_a_folder_and_reports_what_it_cannot_read(self, tmp_path):
        result = wicket("get", "-r", "/util", str(tmp_path / "copy"))
        copied = sorted(p.name for p in (tmp_path / "copy").iterdir())
        refused = sorted(line.split(b": ")[1].decode() for line in result.stderr.splitlines())
        assert result.returncode == 1
        assert refused == ["/util/boolr", "/util/boolw"]  # write-only on this device
        assert copied == sorted(set(UTIL_NAMES.decode().split()) - {"boolr", "boolw"})
        assert (tmp_path / "copy" / "msg").read_bytes() == wicket("cat", "util/msg").stdout

    def test_put_r_writes_each_file_to_the_same_name_below_remote(self, tmp_path):
        (tmp_path / "tree" / "util").mkdir(parents=True)
        (tmp_path / "tree" / "str").write_bytes(b"from a tree")
        (tmp_path / "tree" / "util" / "u32").write_bytes(b"99")
        (tmp_path / "tree" / "nosuch").write_bytes(b"")
        result = session(["put", "-r", str(tmp_path / "tree"), "/"], ["cat", "/str", "/util/u32"])
        assert result.stderr == b"wicket: /nosuch: path not found\n"
        # The failed file fails the command; the others were written.
        assert result.returncode == 1
        result = session(["put", "-r", str(tmp_path / "tree" / "util"), "/util"],
                         ["put", str(tmp_path / "tree" / "str"), "str"], ["cat", "str", "util/u32"])
        assert (result.returncode, result.stdout, result.stderr) == (0, b"from a tree99", b"")

    def test_put_streams_many_pieces(self, tmp_path):
        import zlib

        import wicket as package
        from wicket import cli

        data = bytes((i * 7919 >> 3) & 0xFF for i in range(300000))
        source = tmp_path / "blob"
        source.write_bytes(data)
        args = cli.build_parser().parse_args(["put", str(source), "lg/datain"])
        with package.Client(package.LocalConnection()) as client:
            assert args.run(client, args, None) is False
            crc = client.readAll("lg/dataincrc")
        assert crc[:8].decode() == "%08X" % zlib.crc32(data)

    def test_put_into_a_folder_keeps_the_name_and_too_much_is_reported(self, tmp_path):
        source = tmp_path / "str"
        source.write_bytes(b"x" * 100)  # "str" holds 64 bytes
        result = session(["put", str(source), "/"], ["cat", "str"])
        assert result.returncode == 1
        assert result.stdout == b""
        assert result.stderr == b"wicket: /str: the device took 64 of 100 bytes\n"

    def test_get_streams_an_endless_file_into_a_pipe(self):
        wanted = 300000
        expected = wicket_prefix(["cat", "lg/dataout"], wanted)
        assert wicket_prefix(["get", "lg/dataout", "-"], wanted) == expected
        assert len(expected) == wanted


def wicket_prefix(argv, count):
    """The first count bytes the command writes; the reader then leaves."""
    process = subprocess.Popen([sys.executable, "-m", "wicket", *argv],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        data = process.stdout.read(count)
        process.stdout.close()
        assert process.wait(timeout=TIMEOUT) == 0
        assert process.stderr.read() == b""
        return data
    finally:
        process.kill()
        process.wait()
        process.stderr.close()


def on_terminal(argv, stream, columns=80, cwd=None):
    """Runs the command with stdout or stderr on a pseudo-terminal; returns
    (status, what the terminal showed, the other stream)."""
    import fcntl
    import pty
    import struct
    import termios

    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
    env = dict(os.environ, COLUMNS=str(columns), LINES="24")
    streams = {"stdout": subprocess.PIPE, "stderr": subprocess.PIPE}
    streams[stream] = slave
    process = subprocess.Popen([sys.executable, "-m", "wicket", *argv], env=env, cwd=cwd,
                               stdin=subprocess.DEVNULL, **streams)
    os.close(slave)
    shown = b""
    while True:
        try:
            piece = os.read(master, 65536)
        except OSError:  # EIO once the last writer has gone
            break
        if not piece:
            break
        shown += piece
    os.close(master)
    other = process.communicate(timeout=TIMEOUT)[0 if stream == "stderr" else 1]
    return process.returncode, shown.replace(b"\r\n", b"\n"), other


class TestTerminal:
    @pytest.mark.parametrize("columns, shown", [
        (80, b"inc  lg  msg  no_open  str  util\n"),
        (20, b"inc  msg      str\nlg   no_open  util\n"),
        (5, ROOT_NAMES),
    ])
    def test_ls_prints_columns_on_a_terminal(self, columns, shown):
        assert on_terminal(["ls"], "stdout", columns) == (0, shown, b"")

    def test_transfers_show_progress_only_on_a_terminal(self, tmp_path):
        status, shown, out = on_terminal(["get", "util/msg", str(tmp_path / "a")], "stderr")
        assert (status, out) == (0, b"")
        assert b"util/msg" in shown and b"/41.0" in shown
        source = tmp_path / "a"
        status, shown, out = on_terminal(["put", str(source), "str"], "stderr")
        assert (status, out) == (0, b"")
        assert b"\ra:" in shown and b"/41" in shown
        # Into a pipe: nothing on standard error.
        result = wicket("get", "util/msg", str(tmp_path / "b"))
        assert (result.returncode, result.stderr) == (0, b"")

    def test_cat_shows_no_progress_even_on_a_terminal(self):
        assert on_terminal(["cat", "msg"], "stderr")[1] == b""


@pytest.fixture
def hostile(tmp_path):
    """A device whose names and error texts carry terminal escapes, and whose
    folder "loop" holds itself."""
    from hostile_server import Server, Tree

    tree = Tree(names=["plain", "\x1b[2Jclear\n", "bell\x07\x9b1m"], data=b"hostile data\x1b[0m",
                not_found="\x1b]0;owned\x07no such file", loop="loop", uid="nobody", gid="nobody")
    with Server(tree, unix=str(tmp_path / "escaping.sock")) as server:
        yield server.address


def hostile_record(name, directory=False):
    mode = (0x80000000 | 0o755) if directory else 0o644
    return {"name": name, "path": "/" + name, "type": "directory" if directory else "file",
            "mode": mode, "permissions": "drwxr-xr-x" if directory else "-rw-r--r--",
            "size": 0 if directory else 16, "uid": "nobody", "gid": "nobody",
            "mtime": 1700000000}


class TestHostileDevice:
    @pytest.mark.parametrize("argv, stdout", [
        (["ls"], b"\\033[2Jclear\\n\nbell\\a\\2331m\nloop\nplain\n"),
        (["ls", "-U"], b"plain\n\\033[2Jclear\\n\nbell\\a\\2331m\nloop\n"),
        # Its entries have times: a date column, the year for one that old.
        (["ls", "-l"], b"-rw-r--r-- nobody nobody 16       Nov 14  2023 \\033[2Jclear\\n\n"
                       b"-rw-r--r-- nobody nobody 16       Nov 14  2023 bell\\a\\2331m\n"
                       b"drwxr-xr-x nobody nobody 0        Nov 14  2023 loop\n"
                       b"-rw-r--r-- nobody nobody 16       Nov 14  2023 plain\n"),
        (["stat", "\x1b[2Jclear\n"], b"name: \\033[2Jclear\\n\nmode: -rw-r--r--\nsize: 16\n"),
    ], ids=argv_id)
    def test_names_are_escaped(self, hostile, argv, stdout):
        result = wicket(*argv, "--unix", hostile)
        assert (result.returncode, result.stdout, result.stderr) == (0, stdout, b"")

    def test_json_escapes_every_control_character(self, hostile):
        result = wicket("ls", "--json", "--unix", hostile)
        assert (result.returncode, result.stderr) == (0, b"")
        assert all(32 <= byte < 127 for byte in result.stdout[:-1])
        assert json.loads(result.stdout) == [hostile_record(n) for n in
                                             ["\x1b[2Jclear\n", "bell\x07\x9b1m"]] + [
            hostile_record("loop", directory=True), hostile_record("plain")]

    def test_server_error_texts_are_escaped(self, hostile):
        result = wicket("--unix", hostile, "cat", "nosuch")
        assert (result.returncode, result.stdout) == (1, b"")
        assert result.stderr == b"wicket: nosuch: \\033]0;owned\\ano such file\n"

    def test_file_contents_stay_raw(self, hostile):
        result = wicket("--unix", hostile, "cat", "plain")
        assert (result.returncode, result.stdout) == (0, b"hostile data\x1b[0m")

    @pytest.mark.parametrize("argv", [["ls", "-R", "/loop"], ["get", "-r", "/loop"]],
                             ids=argv_id)
    def test_a_folder_inside_itself_is_not_entered(self, hostile, argv, tmp_path):
        result = subprocess.run([sys.executable, "-m", "wicket", *argv, "--unix", hostile],
                                cwd=tmp_path, capture_output=True, timeout=TIMEOUT)
        assert result.returncode == 1
        assert result.stderr == b"wicket: /loop/loop: a folder seen before (a loop), not entered\n"
        if argv[0] == "ls":
            assert result.stdout == b"/loop:\nloop\n"
        else:
            assert sorted(os.listdir(tmp_path / "loop")) == []


@pytest.mark.parametrize("argv", [["cat", "msg"], ["ls"], ["ls", "--json"], ["stat", "msg"],
                                  ["get", "msg", "-"], ["--help"]], ids=argv_id)
def test_output_error_is_one_line_not_a_traceback(argv):
    with open("/dev/full", "wb") as full:
        result = subprocess.run([sys.executable, "-m", "wicket", *argv], stdout=full,
                                stderr=subprocess.PIPE, timeout=TIMEOUT)
    assert (result.returncode, result.stderr) == (
        1, b"wicket: write error: No space left on device\n")


@pytest.mark.parametrize("size, shown", [
    (0, "0"), (1023, "1023"), (1024, "1.0K"), (1025, "1.1K"), (1536, "1.5K"),
    (10 * 1024 - 1, "10K"), (1024 * 1024 - 1, "1.0M"), (5 * 1024 ** 3, "5.0G"),
    (2 ** 64 - 1, "16E"),
])
def test_human_sizes_round_up_as_ls_does(size, shown):
    from wicket._clitext import human_size

    assert human_size(size) == shown


def test_closed_standard_output_is_one_line_too():
    result = subprocess.run([sys.executable, "-m", "wicket", "ls"], stderr=subprocess.PIPE,
                            preexec_fn=lambda: os.close(1), timeout=TIMEOUT)
    assert (result.returncode, result.stderr) == (
        1, b"wicket: write error: standard output is closed\n")


# The times ls -l shows: hours and minutes within half a year before now,
# the year for older ones and for any in the future.
NOW = 1766620800  # 2025-12-25 00:00 UTC


@pytest.mark.parametrize("seconds, shown", [
    (NOW - 3600, "Dec 24 23:00"),
    (NOW - 150 * 86400, "Jul 28 00:00"),
    (NOW - 200 * 86400, "Jun  8  2025"),
    (NOW + 86400, "Dec 26  2025"),
    (0, "Jan  1  1970"),
])
def test_listing_dates_as_ls_shows_them(monkeypatch, seconds, shown):
    import time

    from wicket._clitext import listing_date

    monkeypatch.setenv("TZ", "UTC")
    time.tzset()
    try:
        assert listing_date(seconds, NOW) == shown
    finally:
        monkeypatch.undo()
        time.tzset()


class TestCompletion:
    def test_bash_completes_commands_and_options(self):
        script = wicket("completion", "bash")
        assert (script.returncode, script.stderr) == (0, b"")
        typed = [("wicket l", "ls"), ("wicket ls --t", "--tcp --timeout --trace"),
                 ("wicket serve --", None), ("wicket completion ", "bash zsh")]
        probe = "source /dev/stdin\n" + "".join(
            'COMP_WORDS=(%s); COMP_CWORD=%d; _shtab_wicket; echo "${COMPREPLY[*]}"\n'
            % (line + ("''" if line.endswith(" ") else ""), len(line.split()) - (
                0 if line.endswith(" ") else 1)) for line, _ in typed)
        done = subprocess.run(["bash", "-c", probe], input=script.stdout, capture_output=True,
                              timeout=TIMEOUT)
        assert done.returncode == 0, done.stderr
        answers = done.stdout.decode().splitlines()
        for (line, expected), answer in zip(typed, answers):
            if expected is not None:
                assert answer == expected, line
        # serve offers only what it takes.
        serve = answers[2].split()
        assert "--tcp" in serve and "--usb" not in serve and "--serial" not in serve

    def test_zsh_script_is_a_completion_function(self):
        script = wicket("completion", "zsh")
        assert script.returncode == 0
        assert script.stdout.startswith(b"#compdef wicket")
        assert b"--handshake-timeout" in script.stdout
