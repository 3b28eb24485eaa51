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
    """Runs `python -m wicket ARGS`; args may be str or bytes."""
    return subprocess.run([sys.executable, "-m", "wicket", *args], input=input,
                          capture_output=True, timeout=TIMEOUT)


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


ROOT_LONG = lines(("dr-xr-xr-x", 0, "util"), ("dr-xr-xr-x", 0, "lg"),
                  ("----------", 0, "no_open"), ("-rw-rw-rw-", 0, "str"),
                  ("-r--r--r--", 0, "inc"), ("-r--r--r--", 10, "msg"))
LG_LONG = lines(("-r--r--r--", 8, "dataoutcrc"), ("-r--r--r--", 0, "dataout"),
                ("-r--r--r--", 8, "dataincrc"), ("--w--w--w-", 0, "datain"))
UTIL_NAMES = (b"float\nenumstr\nenum\nboolw\nboolr\nu32hex9\nu32hex8\nu32hex6\nu32hex4\n"
              b"u32hex2\nu32hex\nu32\ns32\ndata\nmsg\nbool\n")
ROOT_NAMES = b"util\nlg\nno_open\nstr\ninc\nmsg\n"


@pytest.mark.parametrize("args, stdout", [
    (["ls"], ROOT_NAMES),
    (["ls", "/"], ROOT_NAMES),
    (["ls", "util"], UTIL_NAMES),
    (["ls", "-l"], ROOT_LONG),
    (["ls", "-l", "/lg"], LG_LONG),
    (["ls", "lg", "-l"], LG_LONG),
    (["ls", "/", "util"], b"/:\n" + ROOT_NAMES + b"\nutil:\n" + UTIL_NAMES),
    (["ls", "-R", "lg"], b"lg:\ndataoutcrc\ndataout\ndataincrc\ndatain\n"),
    (["ls", "-R", "/"], b"/:\n" + ROOT_NAMES + b"\n/util:\n" + UTIL_NAMES + b"\n/lg:\n"
     b"dataoutcrc\ndataout\ndataincrc\ndatain\n"),
    (["ls", "-lh", "/lg"], LG_LONG),
    (["ls", "-l", "/", "lg"], b"/:\n" + ROOT_LONG + b"\nlg:\n" + LG_LONG),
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
    (["ls", "msg"], FAILED, b"wicket: msg: not a directory\n"),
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
    (["serve", "--usb", "1:2"], USAGE, b"wicket: serve needs --tcp or --unix, not --usb\n"),
    (["--tcp", "x:1", "usb", "list"], USAGE, b"wicket: usb list takes no connection option\n"),
    (["get", "-r", "util", "-"], USAGE, b"wicket: get -r needs a LOCAL folder, not -\n"),
    (["put", "-r", "-", "str"], USAGE, b"wicket: put -r needs a LOCAL folder, not -\n"),
    ([], USAGE, b"wicket: the following arguments are required: COMMAND"),
    (["frob"], USAGE, b"wicket: argument COMMAND: invalid choice: 'frob'"),
    (["usb"], USAGE, b"wicket: the following arguments are required: COMMAND"),
    (["cat"], USAGE, b"wicket: the following arguments are required: PATH"),
    (["stat", "msg", "util"], USAGE, b"wicket: unrecognized arguments: util"),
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
    (["ls", "-l", "nosuch", "lg"], b"lg:\n" + LG_LONG, b"wicket: nosuch: path not found\n"),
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
        for word in ("ls [-l] [-h] [-R] [--json] [PATH...]", "cat PATH...",
                     "get [-r] REMOTE [LOCAL|-]", "put [-r] LOCAL|- REMOTE",
                     "write PATH [TEXT|-]", "stat [--json] PATH", "usb list [--json]",
                     "--usb VID:PID[:SERIAL]", "--version", "examples:", "exit status:"):
            assert word in text

    @pytest.mark.parametrize("command", [["ls"], ["cat"], ["get"], ["put"], ["write"],
                                         ["stat"], ["usb", "list"], ["serve"]], ids=argv_id)
    def test_each_command_has_help(self, command):
        result = wicket(*command, "--help")
        assert result.returncode == 0
        assert result.stdout.startswith(b"usage: wicket " + " ".join(command).encode())
        assert b"--tcp HOST:PORT" in result.stdout or command == ["usb", "list"]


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
