"""The ``wicket`` command: list, read, write and stat files on a Styx device.

Meant for a person at a device. Without a connection option it talks to the
built-in test device, so ``wicket ls`` works straight after installation.
"""

import argparse
import os
import re
import sys

import wicket

PROG = "wicket"

# One Tread per chunk; well below the largest message a device may send.
CHUNK = 32768

DIRECTORY_BIT = 0x80000000

DESCRIPTION = """\
Work with the files of a device that serves Styx (9P2000): list directories,
print files, write them and show what an entry is.

Without a connection option the built-in test device is used, a simulated
device inside this process; it is rebuilt for every run, so what one run
writes is gone for the next. Paths are taken from the root "/"; "." and
".." work as usual."""

EPILOG = """\
commands:
  ls [-l] [PATH...]   list directories (default "/"); with several PATHs each
                      listing gets a "PATH:" heading; -l gives mode, owner,
                      group, size and name, one entry a line
  cat PATH...         write the files' bytes, unchanged, to standard output
  write PATH [TEXT]   write TEXT (or, without it, all of standard input) to
                      the file from its start; prints nothing on success
  stat PATH           show name, mode and size of one entry
  serve               serve the test device to other processes over TCP (by
                      default on 127.0.0.1:5640) or, with --unix, a Unix
                      socket, until Ctrl-C or SIGTERM

examples:
  wicket ls -l
  wicket ls / util lg
  wicket cat msg util/msg
  wicket cat lg/dataout | head -c 64 | od -An -tx1
  wicket write util/u32 7
  printf 'hello' | wicket write str
  wicket stat util/u32
  wicket --usb 1234:abcd ls
  wicket --serial /dev/ttyACM0:115200 ls util
  wicket serve &
  wicket --tcp 127.0.0.1:5640 cat msg
  wicket --unix /tmp/device.sock serve

exit status:
  0  every operation succeeded (also when a reader such as head closed the
     pipe early)
  1  an operation failed or the command line was wrong; each failure is one
     line "wicket: ..." on standard error
  130  interrupted (Ctrl-C)"""


class CommandError(Exception):
    """A failure reported to the user as one line on standard error."""


class _Parser(argparse.ArgumentParser):
    """Reports usage problems in the same form as every other failure."""

    def error(self, message):
        raise CommandError("%s (see '%s --help')" % (message, self.prog))


def usb_id(text):
    """Parses VID:PID, each 1 to 4 hexadecimal digits, into two ints."""
    match = re.fullmatch(r"(?:0[xX])?([0-9a-fA-F]{1,4}):(?:0[xX])?([0-9a-fA-F]{1,4})", text)
    if match is None:
        raise argparse.ArgumentTypeError(
            "bad USB id %r: expected VID:PID in hexadecimal, e.g. 1234:abcd" % text)
    return int(match.group(1), 16), int(match.group(2), 16)


def serial_line(text):
    """Parses PATH[:BAUD] into the path and the baud rate (115200 by default)."""
    path, colon, baud = text.rpartition(":")
    if not colon or not baud.isdigit():
        path, baud = text, "115200"
    if not path:
        raise argparse.ArgumentTypeError(
            "bad serial line %r: expected PATH or PATH:BAUD, e.g. /dev/ttyACM0:115200" % text)
    return path, int(baud)


def build_parser():
    parser = _Parser(
        prog=PROG, description=DESCRIPTION, epilog=EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter)
    add_connection_options(parser)
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", parser_class=_Parser)
    commands.required = True

    ls = commands.add_parser("ls", help="list directories", description="List directories.")
    ls.add_argument("-l", dest="long", action="store_true",
                    help="long listing: mode, owner, group, size, name")
    ls.add_argument("paths", metavar="PATH", nargs="*", help='directory (default "/")')
    ls.set_defaults(run=run_ls)

    cat = commands.add_parser("cat", help="print files",
                              description="Write the files' bytes to standard output.")
    cat.add_argument("paths", metavar="PATH", nargs="+")
    cat.set_defaults(run=run_cat)

    write = commands.add_parser(
        "write", help="write a file",
        description="Write TEXT, or standard input when TEXT is absent, to the file "
                    "from its start. Prints nothing on success.")
    write.add_argument("path", metavar="PATH")
    write.add_argument("text", metavar="TEXT", nargs="?")
    write.set_defaults(run=run_write)

    stat = commands.add_parser("stat", help="show an entry",
                               description="Show name, mode and size of one entry.")
    stat.add_argument("path", metavar="PATH")
    stat.set_defaults(run=run_stat)

    serve = commands.add_parser(
        "serve", help="serve the test device over a socket",
        description="Serve the test device over TCP (--tcp, default 127.0.0.1:5640) or a "
                    "Unix socket (--unix) until interrupted. Each connection gets a device "
                    "of its own. Prints the address once clients can connect.")
    serve.add_argument("--idle-timeout", metavar="SECONDS", type=float, default=None,
                       help="close connections silent this long (default: never, so that "
                            "idle mounts live on)")
    serve.set_defaults(run=None)
    return parser


def add_connection_options(parser):
    """The options that choose a device; connect() reads them."""
    group = parser.add_argument_group("connection (default: the built-in test device)")
    choice = group.add_mutually_exclusive_group()
    choice.add_argument(
        "--usb", metavar="VID:PID", type=usb_id,
        help="the USB device with these vendor and product ids (hexadecimal)")
    choice.add_argument(
        "--serial", metavar="PATH[:BAUD]", type=serial_line,
        help="a device on a serial line: tty, USB CDC-ACM port or pseudo-terminal "
             "(baud 115200 unless given)")
    choice.add_argument(
        "--tcp", metavar="HOST:PORT",
        help="a Styx server over TCP (for serve: where to listen)")
    choice.add_argument(
        "--unix", metavar="PATH",
        help="a Styx server on a Unix socket (for serve: where to listen)")


def connect(args):
    """Makes the client for the connection the options ask for."""
    if args.usb is not None:
        vid, pid = args.usb
        connection = wicket.USBConnection()
        if not connection.search(vid, pid):
            connection.close()
            raise CommandError("no USB device %04x:%04x" % (vid, pid))
    elif args.serial is not None:
        path, baud = args.serial
        connection = wicket.SerialConnection(path, baud)
    elif args.tcp is not None or args.unix is not None:
        address = args.tcp if args.tcp is not None else args.unix
        if args.unix is not None and "/" not in address:
            address = "./" + address
        connection = wicket.SocketConnection(address)
    else:
        connection = wicket.LocalConnection()
    return wicket.Client(connection)


def device_path(text):
    """The path as the module takes it; bytes keep what the shell passed."""
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:
        return os.fsencode(text)
    return text


def is_directory(entry):
    return entry.mode() & DIRECTORY_BIT != 0


def run_ls(client, args, out):
    paths = args.paths or ["/"]
    failed = False
    shown = 0
    for path in paths:
        try:
            listing = wicket.Directory(client, device_path(path))
        except wicket.Error as error:
            failed = report(path, error.message)
            continue
        if len(paths) > 1:
            if shown:
                print(file=out)
            print("%s:" % path, file=out)
        shown += 1
        # Directory.ls prints to sys.stdout as it is at the time of the call.
        listing.ls(args.long)
    return failed


def run_cat(client, args, out):
    failed = False
    out.flush()
    raw = out.buffer
    for path in args.paths:
        target = device_path(path)
        try:
            if is_directory(client.stat(target)):
                failed = report(path, "is a directory")
                continue
            with client.open(target, "r") as file:
                while True:
                    data = file.read(CHUNK)
                    if not data:
                        break
                    raw.write(data)
        except wicket.Error as error:
            raw.flush()
            failed = report(path, error.message)
    raw.flush()
    return failed


def run_write(client, args, out):
    if args.text is None:
        data = sys.stdin.buffer.read()
    else:
        data = args.text.encode("utf-8", "surrogateescape")
    try:
        taken = client.write(device_path(args.path), data)
    except wicket.Error as error:
        return report(args.path, error.message)
    if taken != len(data):
        return report(args.path, "the device took %d of %d bytes" % (taken, len(data)))
    return False


def run_stat(client, args, out):
    try:
        entry = client.stat(device_path(args.path))
    except wicket.Error as error:
        return report(args.path, error.message)
    print("name: %s" % entry.name(), file=out)
    print("mode: %s" % wicket.modeStr(entry.mode()), file=out)
    print("size: %d" % entry.size(), file=out)
    return False


def run_serve(args, out):
    if args.usb is not None or args.serial is not None:
        raise CommandError("serve needs --tcp or --unix, not --%s"
                           % ("usb" if args.usb is not None else "serial"))
    address = args.tcp if args.tcp is not None else args.unix
    if address is None:
        address = "127.0.0.1:5640"
    elif args.unix is not None and "/" not in address:
        address = "./" + address
    idle = args.idle_timeout
    if idle is not None and not 0 < idle <= 2147483:
        raise CommandError("--idle-timeout must be above 0 and at most 2147483 seconds")

    def ready(bound):
        print("serving the test device on %s" % bound, file=out)
        out.flush()

    wicket.serve(address=address, idle_timeout_ms=int(idle * 1000) if idle is not None else 0,
                 ready=ready)
    return False


def report(path, text):
    """Prints one failure; returns True, the command's failed flag."""
    print("%s: %s: %s" % (PROG, path, text), file=sys.stderr)
    return True


def _quiet_stdout():
    # The reader has gone: send whatever is still buffered nowhere, so that
    # the interpreter's final flush cannot fail a second time.
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
    except (OSError, ValueError, AttributeError):
        pass


def main(argv=None):
    """Runs one command; returns the exit status."""
    out = sys.stdout
    # Names from the device and paths from the shell may hold undecodable
    # bytes (surrogateescape); print them back as the bytes they were.
    for stream in (out, sys.stderr):
        if hasattr(stream, "reconfigure"):
            stream.reconfigure(errors="surrogateescape")
    try:
        args = build_parser().parse_args(argv)
        if args.command == "serve":
            return 1 if run_serve(args, out) else 0
        with connect(args) as client:
            failed = args.run(client, args, out)
        out.flush()
        return 1 if failed else 0
    except CommandError as error:
        print("%s: %s" % (PROG, error), file=sys.stderr)
        return 1
    except wicket.Error as error:
        print("%s: %s" % (PROG, error.message), file=sys.stderr)
        return 1
    except BrokenPipeError:
        _quiet_stdout()
        return 0
    except KeyboardInterrupt:
        return 130
