"""The ``wicket`` command: list, read, write, copy and stat files on a Styx
device, list USB devices, serve the test device.

Meant for a person at a device and for shell scripts. Without a connection
option it talks to the built-in test device, so ``wicket ls`` works straight
after installation.
"""

import argparse
import errno
import fnmatch
import logging
import os
import posixpath
import re
import shutil
import sys
import time

import wicket
from wicket import _logging, _mountcli, _webcli
from wicket._client import _limited
from wicket._sockets import with_styx_port
from wicket._clitext import (columns, dumps, entry_record, escaped, human_size, listing_date,
                             is_directory)

PROG = "wicket"

# Pieces of a transfer: the data of one full-sized Rread or Twrite on USB
# and the test device; on sockets the client cuts them to the negotiated size.
READ_PIECE = 65535 - 11
WRITE_PIECE = 65535 - 23

EXIT_OK, EXIT_FAILED, EXIT_USAGE, EXIT_INTERRUPTED = 0, 1, 2, 130

DESCRIPTION = """\
Work with the files of a device that serves Styx (9P2000): list directories,
print, copy and write files, and show what an entry is.

Without a connection option the built-in test device is used, a simulated
device inside this process; it is rebuilt for every run, so what one run
writes is gone for the next. Paths on the device are taken from the root
"/"; "." and ".." work as usual. Options may come before or after the
command."""

EPILOG = """\
commands:
  ls [-l] [-h] [-R] [-U] [--json] [PATH...]
                      list directories (default "/") and files, by name:
                      one name a line into a pipe, columns on a terminal;
                      -l long form, -h human sizes, -R every folder below,
                      -U the device's order, --json one JSON array
  cat PATH...         write the files' bytes, unchanged, to standard output
                      (- copies standard input)
  get [-r] REMOTE [LOCAL|-]
                      copy a file (-r: a folder) from the device; LOCAL
                      defaults to its name here, - is standard output
  put [-r] LOCAL|- REMOTE
                      copy a local file (-r: a folder's files; - standard
                      input) to the device; REMOTE may be a folder
  write PATH [TEXT|-] write TEXT (or standard input) to the file from its
                      start; prints nothing on success
  stat [--json] PATH...
                      show name, mode and size of each entry
  usb list [--json]   the USB devices on the bus: ids, bus and address,
                      serial number, whether you can open them
  serve               serve the test device to other processes over TCP (by
                      default on 127.0.0.1:5640) or, with --unix, a Unix
                      socket, until Ctrl-C or SIGTERM
  mount [--daemon] MOUNTPOINT
                      the device as a directory for every program (FUSE),
                      until Ctrl-C, SIGTERM or fusermount3 -u
  web [--listen HOST:PORT] [--open]
                      the device in a web browser: tree, values, plots, logs
  completion bash|zsh print the shell's completion script

Paths on the device given to ls, cat, get and stat may be patterns (*, ?,
[...]), quoted so that the shell leaves them alone: they are matched
against the device's names, as the shell matches local ones.

Transfers show a progress bar when standard error is a terminal. Names and
texts from the device are printed with control characters escaped (\\n,
\\033, ...), never raw.

examples:
  wicket ls -l
  wicket ls util | wc -l
  wicket cat msg util/msg
  wicket ls -l 'util/u32*'
  wicket get util/msg - | head -c 16
  wicket get -r /util saved-util
  printf 'hello' | wicket put - str
  wicket write util/u32 7
  wicket stat --json util/u32
  wicket usb list
  wicket ls --usb 1209:0001:A1B2C3
  wicket ls util --serial /dev/ttyACM0:115200
  wicket serve --tcp 127.0.0.1:5640 &
  wicket cat msg --tcp 127.0.0.1:5640
  eval "$(wicket completion bash)"

exit status:
  0    every operation succeeded (also when a reader such as head closed
       the pipe early)
  1    an operation failed; each failure is one line "wicket: ..." on
       standard error
  2    the command line was wrong
  130  interrupted (Ctrl-C)"""


class CommandError(Exception):
    """A failure reported to the user as one line on standard error."""

    status = EXIT_FAILED


class UsageError(CommandError):
    status = EXIT_USAGE


class _Parser(argparse.ArgumentParser):
    """Reports usage problems in the same form as every other failure."""

    def error(self, message):
        raise UsageError("%s (see '%s --help')" % (message, self.prog))

    def _print_message(self, message, file=None):
        # argparse drops write errors; --help into a full disk must fail.
        if message:
            (file if file is not None else sys.stderr).write(message)


# ---- Transports: each is one option naming where the device is. ----

def usb_address(text):
    """Parses VID:PID[:SERIAL], ids in 1 to 4 hexadecimal digits."""
    match = re.fullmatch(
        r"(?:0[xX])?([0-9a-fA-F]{1,4}):(?:0[xX])?([0-9a-fA-F]{1,4})(?::(.+))?", text)
    if match is None:
        raise argparse.ArgumentTypeError(
            "bad USB id %r: expected VID:PID[:SERIAL] with hexadecimal ids, e.g. 1234:abcd"
            % text)
    return int(match.group(1), 16), int(match.group(2), 16), match.group(3)


def open_usb(value, timeout_ms):
    vid, pid, serial = value
    connection = wicket.USBConnection()
    try:
        found = connection.search(vid, pid, serial)
    except BaseException:
        connection.close()
        raise
    if not found:
        connection.close()
        wanted = "%04x:%04x" % (vid, pid) + (" with serial number %s" % serial if serial else "")
        raise CommandError("no USB device %s (see '%s usb list')" % (escaped(wanted), PROG))
    return connection


def tcp_address(text):
    """HOST[:PORT], with 9P's port 564 where none is given."""
    if not text or text.startswith(":"):
        raise argparse.ArgumentTypeError("bad TCP address %r: expected HOST[:PORT]" % text)
    return with_styx_port(text)


def open_tcp(address, timeout_ms):
    return wicket.SocketConnection(address, timeout_ms)


def unix_path(text):
    # SocketConnection takes a name without "/" for HOST:PORT.
    return text if "/" in text else "./" + text


def open_unix(address, timeout_ms):
    return wicket.SocketConnection(unix_path(address), timeout_ms)


def serial_line(text):
    """Parses PATH[:BAUD] into the path and the baud rate (115200 by default).
    A path that exists is taken whole: names under /dev/serial/by-path hold
    colons."""
    path, colon, baud = text.rpartition(":")
    if not colon or os.path.exists(text):
        path, baud = text, "115200"
    elif not baud.isdigit():
        raise argparse.ArgumentTypeError(
            "bad baud rate %r in %r: expected PATH[:BAUD] with a decimal baud rate, "
            "e.g. /dev/ttyACM0:115200" % (baud, text))
    if not path:
        raise argparse.ArgumentTypeError(
            "bad serial line %r: expected PATH or PATH:BAUD, e.g. /dev/ttyACM0:115200" % text)
    return path, int(baud)


def open_serial(value, timeout_ms):
    path, baud = value
    return wicket.SerialConnection(path, baud, timeout_ms)


class Transport:
    """A connection option: its flag, the form of its value, how it opens."""

    def __init__(self, name, metavar, parse, help, open, serves=False):
        self.name, self.metavar, self.parse, self.help = name, metavar, parse, help
        self.open, self.serves = open, serves


TRANSPORTS = [
    Transport("usb", "VID:PID[:SERIAL]", usb_address,
              "the USB device with these vendor and product ids (hexadecimal) and, if "
              "given, this serial number", open_usb),
    Transport("serial", "PATH[:BAUD]", serial_line,
              "a device on a serial line: a tty, USB CDC-ACM port or pseudo-terminal "
              "(baud 115200 unless given)", open_serial),
    Transport("tcp", "HOST[:PORT]", tcp_address,
              "a Styx server over TCP, port 564 unless given (for serve: where to listen)",
              open_tcp, serves=True),
    Transport("unix", "PATH", str,
              "a Styx server on a Unix socket (for serve: where to listen)", open_unix,
              serves=True),
]


def add_global_options(parser, defaults, serving=False):
    """The options every command takes, before or after its name; for
    serve (serving) only the addresses it can listen on.

    The command's parser must not overwrite what was given before the
    command, so only the top-level parser has defaults."""
    default = {} if defaults else {"default": argparse.SUPPRESS}
    title = ("where to listen (default: TCP on 127.0.0.1:5640)" if serving
             else "connection (default: the built-in test device)")
    group = parser.add_argument_group(title)
    for transport in TRANSPORTS:
        if serving and not transport.serves:
            continue
        group.add_argument("--" + transport.name, metavar=transport.metavar,
                           type=transport.parse, help=transport.help, **default)
    if not serving:
        group.add_argument("--timeout", metavar="SECONDS", type=float,
                           help="how long to wait for a socket peer or serial device "
                                "(default 10)", **default)
        watching = parser.add_argument_group("seeing the conversation")
        flag = dict(default) if not defaults else {"default": False}
        watching.add_argument("-v", "--verbose", action="store_true",
                              help="tell of the connection on standard error", **flag)
        watching.add_argument("--trace", action="store_true",
                              help="every message, decoded, on standard error "
                                   "(also WICKET_TRACE=1 in the environment)", **flag)
        watching.add_argument("--capture", metavar="FILE",
                              help="write every message to FILE as pcapng, which "
                                   "Wireshark and tshark decode as 9P", **default)
        watching.add_argument("--stats", action="store_true",
                              help="messages, bytes, errors and round trips on "
                                   "standard error at the end", **flag)


def chosen_transport(args):
    given = [t for t in TRANSPORTS if getattr(args, t.name, None) is not None]
    if len(given) > 1:
        raise UsageError("only one of %s may be given" % ", ".join("--" + t.name for t in given))
    return given[0] if given else None


def timeout_ms(args):
    if args.timeout is None:
        return 10000
    if not 0 < args.timeout <= 2147483:
        raise UsageError("--timeout must be above 0 and at most 2147483 seconds")
    return int(args.timeout * 1000)


def open_connection(args):
    """Opens the connection the options ask for."""
    transport = chosen_transport(args)
    wait = timeout_ms(args)
    if transport is None:
        return wicket.LocalConnection()
    return transport.open(getattr(args, transport.name), wait)


def connect(args):
    """Makes the client for the connection the options ask for."""
    if getattr(args, "verbose", False):
        _logging.to_stderr(_logging.log, logging.INFO)
    if getattr(args, "trace", False):
        _logging.to_stderr(_logging.trace_log, logging.DEBUG)
    connection = open_connection(args)
    if getattr(args, "capture", None):
        try:
            connection.capture(args.capture)
        except wicket.Error as error:
            raise CommandError(str(error.message))
    if getattr(args, "stats", False):
        connection.stats()  # starts the counts before the session's first message
    args.connection = connection
    return wicket.Client(connection)


def stats_text(stats):
    """--stats's report: one line of counts, one of round trips."""
    rtt = stats["rtt"]
    ms = lambda seconds: "%.3f" % (seconds * 1e3)  # noqa: E731
    return ("%d requests (%d bytes), %d replies (%d bytes), %d errors, "
            "at most %d in flight\n"
            "round trip ms: min %s p50 %s p90 %s p99 %s max %s\n" % (
                stats["requests"], stats["bytes_sent"], stats["replies"],
                stats["bytes_received"], stats["errors"], stats["max_in_flight"],
                ms(rtt["min"]), ms(rtt["p50"]), ms(rtt["p90"]), ms(rtt["p99"]),
                ms(rtt["max"])))


# ---- The parser ----

def build_parser():
    parser = _Parser(
        prog=PROG, description=DESCRIPTION, epilog=EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--version", action="version", version="%s %s" % (PROG, wicket.__version__))
    add_global_options(parser, defaults=True)
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", parser_class=_Parser)
    commands.required = True

    def command(name, run, help, description=None, serving=False):
        # -h is a command option (ls -h); help is --help, as in coreutils.
        sub = commands.add_parser(name, help=help, description=description or help,
                                  add_help=False)
        sub.add_argument("--help", action="help", help="show this help and exit")
        add_global_options(sub, defaults=False, serving=serving)
        sub.set_defaults(run=run)
        return sub

    ls = command("ls", run_ls, "list directories",
                 'List directories (default "/") and files, sorted by name: one name a line '
                 'when standard output is not a terminal, columns when it is. A PATH may be '
                 'a pattern (*, ?, [...]; quote it), matched on the device.')
    ls.add_argument("-l", dest="long", action="store_true",
                    help="long listing: mode, owner, group, size, date (when the device "
                         "gives times), name")
    ls.add_argument("-U", dest="unsorted", action="store_true",
                    help="entries in the order the device lists them, not by name")
    ls.add_argument("-h", dest="human", action="store_true",
                    help="with -l, sizes as 1.5K, 12M")
    ls.add_argument("-R", dest="recursive", action="store_true",
                    help="list every directory below as well")
    ls.add_argument("--json", action="store_true",
                    help="one JSON array of entries (name, path, type, mode, permissions, size)")
    ls.add_argument("paths", metavar="PATH", nargs="*",
                    help='directory, file or pattern (default "/")')

    cat = command("cat", run_cat, "print files",
                  "Write the files' bytes to standard output; - is standard input. A PATH "
                  "may be a pattern, matched on the device.")
    cat.add_argument("paths", metavar="PATH", nargs="+")

    get = command("get", run_get, "copy from the device",
                  "Copy REMOTE from the device to LOCAL (default: its name, here); - is "
                  "standard output. REMOTE may be a pattern, matched on the device; several "
                  "matches go into the folder LOCAL. A progress bar is shown when standard "
                  "error is a terminal.")
    get.add_argument("-r", dest="recursive", action="store_true",
                     help="copy a directory and everything below it; its contents go into "
                          "LOCAL, which is made if missing")
    get.add_argument("remote", metavar="REMOTE")
    get.add_argument("local", metavar="LOCAL", nargs="?")

    put = command("put", run_put, "copy to the device",
                  "Copy LOCAL (- for standard input) to REMOTE on the device, from the "
                  "file's start. When REMOTE is a directory the file keeps its name. A "
                  "progress bar is shown when standard error is a terminal.")
    put.add_argument("-r", dest="recursive", action="store_true",
                     help="copy the files of the local directory LOCAL to the same names "
                          "below REMOTE (the device's files must exist: Styx devices rarely "
                          "create files)")
    put.add_argument("local", metavar="LOCAL")
    put.add_argument("remote", metavar="REMOTE")

    write = command("write", run_write, "write a file",
                    "Write TEXT, or standard input when TEXT is absent or -, to the file "
                    "from its start. Prints nothing on success.")
    write.add_argument("path", metavar="PATH")
    write.add_argument("text", metavar="TEXT", nargs="?")

    stat = command("stat", run_stat, "show entries",
                   "Show name, mode and size of each entry. A PATH may be a pattern, "
                   "matched on the device.")
    stat.add_argument("--json", action="store_true",
                      help="as one JSON object (an array of them for several PATHs or a "
                           "pattern)")
    stat.add_argument("paths", metavar="PATH", nargs="+")

    _mountcli.add_parser(command).set_defaults(
        run=lambda args, out: _mountcli.run_mount(args, out, open_connection))

    _webcli.add_parser(command).set_defaults(
        run=lambda args, out: _webcli.run_web(args, out, open_connection, UsageError,
                                           CommandError))

    usb = command("usb", None, "USB devices", "Work with the USB bus.")
    usb_commands = usb.add_subparsers(dest="usb_command", metavar="COMMAND", parser_class=_Parser)
    usb_commands.required = True
    usb_list = usb_commands.add_parser(
        "list", add_help=False, help="list the devices on the bus",
        description="List the USB devices on the bus: vendor and product id, bus and "
                    "address, serial number, and whether you can open them (and why not).")
    usb_list.add_argument("--help", action="help", help="show this help and exit")
    usb_list.add_argument("--json", action="store_true", help="as one JSON array")
    usb_list.set_defaults(run=run_usb_list, device=False)

    serve = command(
        "serve", None, "serve the test device, or share a device, over a socket",
        "Serve over TCP (--tcp, default 127.0.0.1:5640) or a Unix socket (--unix, made "
        "owner-only) until interrupted; prints the address once clients can connect. "
        "Given a USB or serial device (before the command) or --upstream, every client "
        "shares that one device, each "
        "with a session of its own; while it is unplugged requests fail with 'device "
        "gone', and when it returns every client's open files carry on. Without them, "
        "each connection gets a test device of its own; its process-wide values "
        "(counter, typed values, string buffer) are shared by all of them.", serving=True)
    serve.add_argument("--upstream", metavar="HOST:PORT|PATH", default=None,
                       help="share the 9P2000 server at this TCP address or Unix socket")
    serve.add_argument("--read-only", action="store_true",
                       help="refuse writes, wstat, create, remove and opens for writing")
    serve.add_argument("--fid-limit", metavar="N", type=int, default=None,
                       help="device fids one client may hold (default: 256)")
    serve.add_argument("--group", metavar="GROUP", default=None,
                       help="give this group read and write access to the Unix socket")
    serve.add_argument("--idle-timeout", metavar="SECONDS", type=float, default=None,
                       help="close connections silent this long (default: never, so that "
                            "idle mounts live on)")
    serve.add_argument("--handshake-timeout", metavar="SECONDS", type=float, default=None,
                       help="close connections whose Tversion is not whole this long after "
                            "its first byte (default: 10); a peer may connect long before "
                            "it speaks, as a booting guest's virtio port does")
    serve.add_argument("--frame-timeout", metavar="SECONDS", type=float, default=None,
                       help="close connections that leave a request half sent this long "
                            "(default: 10)")
    serve.add_argument("--max-connections", metavar="N", type=int, default=None,
                       help="connections served at once; later ones are closed on arrival "
                            "(default: 16384; the open-file limit is raised to allow them, "
                            "up to its hard limit)")
    serve.add_argument("--loops", metavar="N", type=int, default=1,
                       help="event loops, each on a thread of its own (default: 1; 0: one "
                            "per core)")
    serve.add_argument("--trace", action="store_true", default=argparse.SUPPRESS,
                       help="every message of every session, decoded, on standard error")
    serve.add_argument("--stats", action="store_true", default=argparse.SUPPRESS,
                       help="counts per session and in all on standard error, on SIGUSR1 "
                            "and at exit")
    serve.set_defaults(run=None)

    completion = commands.add_parser(
        "completion", add_help=False, help="print a shell completion script",
        description="Print the completion script for bash or zsh. Load it in the running "
                    "shell with eval \"$(wicket completion bash)\", or install it: "
                    "wicket completion bash > ~/.local/share/bash-completion/completions/wicket; "
                    "wicket completion zsh > ~/.zfunc/_wicket (with ~/.zfunc in fpath).")
    completion.add_argument("--help", action="help", help="show this help and exit")
    completion.add_argument("shell", metavar="SHELL", choices=["bash", "zsh"],
                            help="bash or zsh")
    completion.set_defaults(run=run_completion, device=False)
    return parser


# ---- Output ----

class Output:
    """Standard output for one command, in text or in bytes."""

    def __init__(self, stream):
        self.stream = stream
        self.terminal = _isatty(stream)

    def line(self, text=""):
        self.stream.write(text + "\n")

    def raw(self):
        self.stream.flush()
        return self.stream.buffer


def _isatty(stream):
    try:
        return stream.isatty()
    except (AttributeError, ValueError):
        return False


def report(path, text):
    """Prints one failure; returns True, the command's failed flag."""
    print("%s: %s: %s" % (PROG, escaped(str(path)), escaped(text)), file=sys.stderr)
    return True


def device_path(text):
    """The path as the module takes it; bytes keep what the shell passed."""
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:
        return os.fsencode(text)
    return text


def join(directory, name):
    return directory.rstrip("/") + "/" + name if directory != "/" else "/" + name


def progress(total, label):
    """A progress bar on standard error when it is a terminal; else None."""
    if not _isatty(sys.stderr):
        return None
    from tqdm import tqdm

    return tqdm(total=total or None, desc=escaped(label), unit="B", unit_scale=True,
                unit_divisor=1024, leave=False, file=sys.stderr, dynamic_ncols=True)


# ---- Remote patterns ----

_PATTERN = re.compile(r"[*?[]")


def expand(client, text):
    """The paths on the device that the pattern text matches, in name
    order, as the shell expands local ones: each part with *, ? or [...] is
    matched against its folder's names, a leading dot only by a pattern
    that starts with one. Without a pattern, or when nothing matches, the
    text itself, for the command to report."""
    if not _PATTERN.search(text):
        return [text]
    found = ["/" if text.startswith("/") else ""]
    parts = [p for p in text.split("/") if p]
    for part in parts:
        matched = []
        for base in found:
            if not _PATTERN.search(part):
                matched.append(base + part)
                continue
            try:
                listing = client.ls(device_path(base or "."))
            except wicket.Error:
                continue  # not a folder, or not there: no match below it
            names = sorted(e.name() for e in listing
                           if fnmatch.fnmatchcase(e.name(), part)
                           and (part.startswith(".") or not e.name().startswith(".")))
            matched.extend(base + name for name in names)
        found = [path + "/" for path in matched]
    found = [path.rstrip("/") or "/" for path in found]
    if text.endswith("/"):
        found = [path for path in found if is_folder(client, path)]
    elif not _PATTERN.search(parts[-1]):
        # Names after the last pattern were not matched against a listing.
        found = [path for path in found if is_folder(client, path) is not None]
    return found or [text]


def is_folder(client, path):
    """Whether path is a folder; None when it is not there at all."""
    try:
        return client.stat(device_path(path)).is_dir()
    except wicket.Error:
        return None


def expand_all(client, texts):
    return [path for text in texts for path in expand(client, text)]


def has_pattern(texts):
    return any(_PATTERN.search(text) for text in texts)


# ---- Commands ----

def name_order(entries, args):
    return entries if args.unsorted else sorted(entries, key=lambda e: e.name())


def run_ls(client, args, out):
    paths = expand_all(client, args.paths or ["/"])
    if not args.unsorted:
        paths.sort()
    failed = False
    files, folders = [], []
    # As ls does: files are shown as entries first, then each folder's contents.
    for path in paths:
        try:
            entry = client.stat(device_path(path))
        except wicket.Error as error:
            failed = report(path, error.message)
            continue
        (folders if entry.is_dir() else files).append((path, entry))
    records = []
    shown = 0
    if files:
        if args.json:
            records.extend(entry_record(e, path) for path, e in files)
        else:
            print_listing([e for _, e in files], args, out, [path for path, _ in files])
            shown += 1
    headed = len(files) + len(folders) > 1 or args.recursive
    pending = [(path, Descent(client, path)) for path, _ in folders]
    while pending:
        path, descent = pending.pop(0)
        try:
            listing = wicket.Directory(client, device_path(path))
        except wicket.Error as error:
            failed = report(path, error.message)
            continue
        entries = name_order(list(listing), args)
        if args.recursive:
            below = []
            for e in entries:
                deeper = descent.into(e, join(path, e.name()))
                if deeper is not None:
                    below.append((join(path, e.name()), deeper))
            failed = descent.failed or failed
            pending[0:0] = below
        if args.json:
            records.extend(entry_record(e, join(path, e.name())) for e in entries)
            continue
        if headed:
            if shown:
                out.line()
            out.line("%s:" % escaped(path))
        shown += 1
        print_listing(entries, args, out)
    if args.json:
        out.line(dumps(records))
    return failed


def print_listing(entries, args, out, names=None):
    """One listing; names, if given, are shown in place of the entries'
    own (the paths of files named on the command line)."""
    shown = [escaped(n) for n in names] if names is not None else [escaped(e.name())
                                                                   for e in entries]
    if args.long:
        # The device gives no times when every one is 0: no date column then.
        dated = any(e.mtime() for e in entries)
        now = time.time()
        for e, name in zip(entries, shown):
            size = human_size(e.size()) if args.human else str(e.size())
            date = " " + listing_date(e.mtime(), now) if dated else ""
            out.line("%s %s %s %-8s%s %s" % (wicket.modeStr(e.mode()), escaped(e.uid()),
                                             escaped(e.gid()), size, date, name))
    elif out.terminal:
        width = shutil.get_terminal_size().columns
        for row in columns(shown, width):
            out.line(row)
    else:
        for name in shown:
            out.line(name)


def run_cat(client, args, out):
    failed = False
    raw = out.raw()
    for path in expand_all(client, args.paths):
        if path == "-":
            raw.flush()
            shutil.copyfileobj(sys.stdin.buffer, raw)
            continue
        try:
            copy_from(client, device_path(path), raw, path, with_progress=False)
        except wicket.Error as error:
            raw.flush()
            failed = report(path, error.message)
        except IsADirectoryError:
            failed = report(path, "is a directory")
    raw.flush()
    return failed


# A file of no length may be a stream whose read waits for news (an events
# file): its reads are flushed and sent again after this long, before the
# connection's own time-out would give the connection up, and each piece is
# passed on as it comes.
STREAM_WAIT = 5.0


def read_piece(file, streaming):
    if not streaming:
        return file.read(READ_PIECE)
    while True:
        try:
            with _limited(STREAM_WAIT):
                return file.read(READ_PIECE)
        except TimeoutError:
            continue


def copy_from(client, path, sink, label, with_progress=True):
    """Streams one remote file into sink, piece by piece."""
    entry = client.stat(path)
    if is_directory(entry.mode()):
        raise IsADirectoryError(label)
    streaming = entry.size() == 0
    bar = progress(entry.size(), label) if with_progress else None
    try:
        with client.open(path, "rb", buffering=0) as file:
            while True:
                data = read_piece(file, streaming)
                if not data:
                    break
                sink.write(data)
                if streaming:
                    sink.flush()
                if bar is not None:
                    bar.update(len(data))
    finally:
        if bar is not None:
            bar.close()


def run_get(client, args, out):
    remotes = expand(client, args.remote)
    if len(remotes) == 1:
        return get_one(client, remotes[0], args.local, args, out)
    # Several matches: into the folder LOCAL (here by default), or all to -.
    local = args.local if args.local is not None else "."
    if local != "-" and not os.path.isdir(local):
        return report(local, "not a folder, and %d files match %s"
                      % (len(remotes), args.remote))
    failed = False
    for remote in remotes:
        target = local if local == "-" else os.path.join(local, posixpath.basename(remote))
        failed = get_one(client, remote, target, args, out) or failed
    return failed


def get_one(client, remote, local, args, out):
    if local == "-":
        if args.recursive:
            raise UsageError("get -r needs a LOCAL folder, not -")
        raw = out.raw()
        try:
            copy_from(client, device_path(remote), raw, remote)
        except IsADirectoryError:
            return report(remote, "is a directory (get -r copies folders)")
        except wicket.Error as error:
            return report(remote, error.message)
        finally:
            raw.flush()
        return False
    if local is None:
        local = posixpath.basename(remote.rstrip("/")) or "root"
    try:
        entry = client.stat(device_path(remote))
    except wicket.Error as error:
        return report(remote, error.message)
    if is_directory(entry.mode()):
        if not args.recursive:
            return report(remote, "is a directory (get -r copies folders)")
        return get_tree(client, remote, local)
    if os.path.isdir(local):
        local = os.path.join(local, posixpath.basename(remote))
    return get_file(client, remote, local)


def get_file(client, remote, local):
    try:
        with open(local, "wb") as sink:
            try:
                copy_from(client, device_path(remote), sink, remote)
            except wicket.Error:
                # Nothing half-copied is left to be taken for the file.
                sink.close()
                os.unlink(local)
                raise
    except wicket.Error as error:
        return report(remote, error.message)
    except OSError as error:
        return report(local, error.strerror or str(error))
    return False


class Descent:
    """Which folders a walk of the tree goes into: a hostile or broken
    device may list a folder inside itself, and the walk must end."""

    MAX_DEPTH = 64

    def __init__(self, client, top, depth=0, seen=None):
        self.depth = depth
        self.seen = seen if seen is not None else set()
        self.failed = False
        if seen is None:
            try:
                self.seen.add(client.stat(device_path(top)).qid())
            except wicket.Error:
                pass  # listing it will say what is wrong

    def into(self, entry, path):
        """The Descent for a subfolder, or None for a file or a folder not
        to be entered (reported)."""
        if not is_directory(entry.mode()):
            return None
        qid = entry.qid()
        if qid in self.seen:
            self.failed = report(path, "a folder seen before (a loop), not entered")
            return None
        if self.depth + 1 > self.MAX_DEPTH:
            self.failed = report(path, "more than %d folders deep, not entered" % self.MAX_DEPTH)
            return None
        self.seen.add(qid)
        child = Descent(None, path, self.depth + 1, self.seen)
        return child


def get_tree(client, remote, local, descent=None):
    failed = False
    if descent is None:
        descent = Descent(client, remote)
    try:
        os.makedirs(local, exist_ok=True)
    except OSError as error:
        return report(local, error.strerror or str(error))
    try:
        listing = wicket.Directory(client, device_path(remote))
    except wicket.Error as error:
        return report(remote, error.message)
    for entry in listing:
        name = entry.name()
        if name in ("", ".", "..") or "/" in name:
            failed = report(join(remote, name), "unsafe name, not copied")
            continue
        source, target = join(remote, name), os.path.join(local, name)
        if is_directory(entry.mode()):
            deeper = descent.into(entry, source)
            failed = descent.failed or failed
            if deeper is not None:
                failed = get_tree(client, source, target, deeper) or failed
        else:
            failed = get_file(client, source, target) or failed
    return failed


def run_put(client, args, out):
    local, remote = args.local, args.remote
    if local == "-":
        if args.recursive:
            raise UsageError("put -r needs a LOCAL folder, not -")
        return put_stream(client, sys.stdin.buffer, None, remote, "stdin")
    if os.path.isdir(local):
        if not args.recursive:
            return report(local, "is a directory (put -r copies folders)")
        return put_tree(client, local, remote)
    target = remote
    try:
        if is_directory(client.stat(device_path(remote)).mode()):
            target = join(remote, os.path.basename(local))
    except wicket.Error:
        pass  # not there: the write below says so
    return put_file(client, local, target)


def put_file(client, local, remote):
    try:
        with open(local, "rb") as source:
            return put_stream(client, source, os.fstat(source.fileno()).st_size, remote,
                              os.path.basename(local))
    except OSError as error:
        return report(local, error.strerror or str(error))


def put_tree(client, local, remote):
    failed = False
    for top, folders, files in os.walk(local):
        folders.sort()
        for name in sorted(files):
            source = os.path.join(top, name)
            relative = os.path.relpath(source, local).replace(os.sep, "/")
            failed = put_file(client, source, join(remote, relative)) or failed
    return failed


def put_stream(client, source, total, remote, label):
    """Writes everything source holds to remote, from its start."""
    path = device_path(remote)
    bar = progress(total, label)
    sent = 0
    try:
        first = source.read(WRITE_PIECE)
        second = source.read(WRITE_PIECE) if len(first) == WRITE_PIECE else b""
        if not second:
            # One piece: a single write, which also truncates the file.
            sent = client.write(path, first)
            if bar is not None:
                bar.update(sent)
            if sent != len(first):
                return report(remote, "the device took %d of %d bytes" % (sent, len(first)))
            return False
        # "wb" empties the file as it opens it.
        with client.open(path, "wb", buffering=0) as file:
            piece = first
            pieces = iter([second])
            while piece:
                taken = file.write(piece)
                sent += taken
                if bar is not None:
                    bar.update(taken)
                if taken != len(piece):
                    return report(remote, "the device took %d bytes, then stopped" % sent)
                piece = next(pieces, None)
                if piece is None:
                    piece = source.read(WRITE_PIECE)
    except wicket.Error as error:
        return report(remote, error.message)
    finally:
        if bar is not None:
            bar.close()
    return False


def run_write(client, args, out):
    if args.text is None or args.text == "-":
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
    failed = False
    records = []
    for path in expand_all(client, args.paths):
        try:
            entry = client.stat(device_path(path))
        except wicket.Error as error:
            failed = report(path, error.message)
            continue
        if args.json:
            records.append(entry_record(entry, path))
            continue
        out.line("name: %s" % escaped(entry.name()))
        out.line("mode: %s" % wicket.modeStr(entry.mode()))
        out.line("size: %d" % entry.size())
    if args.json:
        # One PATH that is no pattern keeps the single object it always gave.
        several = len(args.paths) > 1 or has_pattern(args.paths)
        if several:
            out.line(dumps(records))
        elif records:
            out.line(dumps(records[0]))
    return failed


def run_completion(args, out):
    import shtab

    # Remote paths are not completed: that would connect at every Tab.
    out.stream.write(shtab.complete(build_parser(), shell=args.shell, root_prefix=PROG))
    return False


def run_usb_list(args, out):
    if chosen_transport(args) is not None:
        raise UsageError("usb list takes no connection option")
    devices = wicket.usbDevices()
    if args.json:
        out.line(dumps([device._asdict() for device in devices]))
        return False
    if not devices:
        print("%s: no USB devices found" % PROG, file=sys.stderr)
        return False
    out.line("BUS ADDR ID        SERIAL            ACCESS")
    hinted = False
    for d in devices:
        # The udev hint is long and the same for each device: once, below.
        problem, _, hint = d.problem.partition("; ")
        hinted = hinted or bool(hint)
        out.line("%03d %03d  %04x:%04x %-17s %s" % (
            d.bus, d.address, d.vid, d.pid, escaped(d.serial or "-"),
            "ok" if d.openable else "no: " + escaped(problem)))
    if hinted:
        print("%s: a udev rule can give you access to a device; '%s usb list --json' shows "
              "the rule for each" % (PROG, PROG), file=sys.stderr)
    return False


def serve_device(args):
    """The connection serve re-serves, its description and how to make it
    again; None for the test device."""
    given = [t for t in TRANSPORTS if not t.serves and getattr(args, t.name, None) is not None]
    if args.upstream is not None:
        given.append(None)
    if len(given) > 1:
        raise UsageError("serve takes one of --usb, --serial and --upstream")
    if not given:
        return None
    wait = timeout_ms(args)
    if args.upstream is not None:
        upstream = args.upstream
        address = upstream if ":" in upstream and "/" not in upstream else unix_path(upstream)

        def make():
            return wicket.SocketConnection(address, wait)
        what = "the 9P2000 server at %s" % escaped(upstream)
    else:
        transport = given[0]
        value = getattr(args, transport.name)

        def make():
            return transport.open(value, wait)
        what = "the device at --%s %s" % (transport.name, escaped(str(
            "%04x:%04x" % value[:2] if transport.name == "usb" else value[0])))

    def reconnect():
        # Called while the device is away: not there yet is no failure.
        try:
            return make()
        except (wicket.Error, CommandError, OSError):
            return None
    return make(), what, reconnect


def run_serve(args, out):
    listen = [t for t in TRANSPORTS if t.serves and getattr(args, t.name, None) is not None]
    if len(listen) > 1:
        raise UsageError("serve listens on one of --tcp and --unix")
    if not listen:
        address = "127.0.0.1:5640"
    else:
        address = getattr(args, listen[0].name)
        if listen[0].name == "unix":
            address = unix_path(address)
    timeouts = {}
    for option in ("idle", "handshake", "frame"):
        seconds = getattr(args, option + "_timeout")
        if seconds is None:
            timeouts[option] = 0
            continue
        # Whole milliseconds, at least one, within what the server's int holds.
        if not 0 < seconds <= 2147483:
            raise UsageError("--%s-timeout must be above 0 and at most 2147483 seconds" % option)
        timeouts[option] = max(1, int(seconds * 1000))
    if args.max_connections is not None and not 1 <= args.max_connections <= 1000000:
        raise UsageError("--max-connections must be 1 to 1000000")
    if not 0 <= args.loops <= 1024:
        raise UsageError("--loops must be 0 (one per core) to 1024")
    if args.fid_limit is not None and not 1 <= args.fid_limit <= 1000000:
        raise UsageError("--fid-limit must be 1 to 1000000")
    group = None
    if args.group is not None:
        import grp
        try:
            group = int(args.group) if args.group.isdigit() else grp.getgrnam(args.group).gr_gid
        except KeyError:
            raise UsageError("no group %s" % escaped(args.group))
    device = serve_device(args)
    extra = {}
    what = "the test device"
    if device is not None:
        connection, what, reconnect = device
        extra = dict(reconnect=reconnect, read_only=args.read_only,
                     fid_limit=args.fid_limit or 0)
    elif args.read_only or args.fid_limit is not None:
        raise UsageError("--read-only and --fid-limit are for serving a device "
                         "(a USB or serial device, or --upstream)")

    def ready(bound):
        out.line("serving %s on %s" % (what, escaped(bound)))
        out.stream.flush()

    def stats(report):
        sys.stderr.write(report)
        sys.stderr.flush()

    wicket.serve(connection if device is not None else None,
                 address=address, idle_timeout_ms=timeouts["idle"],
                 frame_timeout_ms=timeouts["frame"], ready=ready,
                 handshake_timeout_ms=timeouts["handshake"],
                 max_connections=args.max_connections or 0, loops=args.loops,
                 unix_mode=0o660 if group is not None else 0o600, unix_group=group,
                 trace=getattr(args, "trace", False),
                 stats=stats if getattr(args, "stats", False) else None, **extra)
    return False


# ---- The program ----

def _quiet_stdout():
    # The reader has gone: send whatever is still buffered nowhere, so that
    # the interpreter's final flush cannot fail a second time.
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
    except (OSError, ValueError, AttributeError):
        pass


def _run(args, out):
    if args.command == "serve":
        return run_serve(args, out)
    if not getattr(args, "device", True):
        return args.run(args, out)
    try:
        with connect(args) as client:
            return args.run(client, args, out)
    finally:
        if getattr(args, "stats", False) and getattr(args, "connection", None) is not None:
            sys.stdout.flush()
            try:
                sys.stderr.write(stats_text(args.connection.stats()))
            except wicket.Error:
                pass  # closed with the client


def main(argv=None):
    """Runs one command; returns the exit status."""
    if sys.stdout is None:  # started with standard output closed
        print("%s: write error: standard output is closed" % PROG, file=sys.stderr)
        return EXIT_FAILED
    out = Output(sys.stdout)
    # Names from the device and paths from the shell may hold undecodable
    # bytes (surrogateescape); escaped() shows them, and nothing else may
    # stop the program halfway through a line.
    for stream in (sys.stdout, sys.stderr):
        if hasattr(stream, "reconfigure"):
            stream.reconfigure(errors="surrogateescape")
    try:
        try:
            args = build_parser().parse_args(argv)
        except SystemExit as done:  # --help and --version have printed
            sys.stdout.flush()
            return done.code if isinstance(done.code, int) else EXIT_OK
        failed = _run(args, out)
        sys.stdout.flush()
        return EXIT_FAILED if failed else EXIT_OK
    except CommandError as error:
        print("%s: %s" % (PROG, escaped(str(error))), file=sys.stderr)
        return error.status
    except wicket.Error as error:
        print("%s: %s" % (PROG, escaped(str(error.message))), file=sys.stderr)
        return EXIT_FAILED
    except BrokenPipeError:
        _quiet_stdout()
        return EXIT_OK
    except OSError as error:
        if error.errno == errno.EPIPE:
            _quiet_stdout()
            return EXIT_OK
        print("%s: write error: %s" % (PROG, error.strerror or error), file=sys.stderr)
        _quiet_stdout()
        return EXIT_FAILED
    except KeyboardInterrupt:
        return EXIT_INTERRUPTED
