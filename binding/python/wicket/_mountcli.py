"""The CLI's mount command: mounts in the foreground until Ctrl-C, SIGTERM
or an unmount from outside; with --daemon, in a child that the command
leaves running once the mount is ready."""

import os
import signal
import sys

import wicket


class _Stop(Exception):
    """SIGTERM or SIGHUP arrived."""


def add_parser(command):
    mount = command("mount", None, "mount the device as a directory",
                    "Mount the device at MOUNTPOINT through FUSE, for every program on the "
                    "machine, until Ctrl-C, SIGTERM or fusermount3 -u MOUNTPOINT. File "
                    "contents are never cached; a write the device refuses fails with its "
                    "error. Files are the mounting user's.")
    mount.set_defaults(device=False)
    mount.add_argument("--daemon", action="store_true",
                       help="run in the background once the mount is ready")
    mount.add_argument("--read-only", action="store_true", help="mount read-only")
    mount.add_argument("-o", dest="options", metavar="OPTION[,OPTION...]", action="append",
                       default=[], help="FUSE mount options, e.g. allow_other (which users "
                                        "other than root need fuse.conf's user_allow_other for)")
    mount.add_argument("--owners-as-served", action="store_true",
                       help="owners and groups as the device names them (nobody when this "
                            "machine has no such user)")
    mount.add_argument("mountpoint", metavar="MOUNTPOINT")
    return mount


def _options(args):
    options = [o for given in args.options for o in given.split(",") if o]
    allow_other = "allow_other" in options
    read_only = args.read_only or "ro" in options
    rest = [o for o in options if o not in ("allow_other", "ro", "rw")]
    return dict(read_only=read_only, allow_other=allow_other,
                owners_as_served=args.owners_as_served, options=rest)


def _mounted(args, connect):
    return wicket.mount(connect(args), args.mountpoint, **_options(args))


def _serve(mounted):
    def stop(number, frame):
        raise _Stop()

    previous = {s: signal.signal(s, stop) for s in (signal.SIGTERM, signal.SIGHUP)}
    try:
        mounted.wait()
    except (KeyboardInterrupt, _Stop):
        pass
    finally:
        for number, handler in previous.items():
            signal.signal(number, handler)
        mounted.unmount()


def run_mount(args, out, connect):
    if not args.daemon:
        with _mounted(args, connect) as mounted:
            _serve(mounted)
        return False
    return _daemon(args, connect)


def _daemon(args, connect):
    # The connection is made in the child: one made before a fork is the
    # parent's alone.
    sys.stdout.flush()
    sys.stderr.flush()
    ready, told = os.pipe()
    child = os.fork()
    if child != 0:
        os.close(told)
        with os.fdopen(ready, "rb") as said:
            why = said.read().decode("utf-8", "replace")
        if why == "":
            return False
        # The child failed before it was ready, and has said why.
        os.waitpid(child, 0)
        raise wicket.Error(why, -1)
    os.close(ready)
    status = 1
    try:
        os.setsid()
        try:
            mounted = _mounted(args, connect)
        except wicket.Error as error:
            os.write(told, str(error.message).encode("utf-8", "replace") or b"cannot mount")
            return True
        except Exception as error:  # a bad option, a missing directory
            os.write(told, (str(error) or type(error).__name__).encode("utf-8", "replace"))
            return True
        devnull = os.open(os.devnull, os.O_RDWR)
        for fd in (0, 1, 2):
            os.dup2(devnull, fd)
        os.close(devnull)
        os.close(told)
        told = -1
        with mounted:
            _serve(mounted)
        status = 0
    finally:
        if told >= 0:
            os.close(told)
        os._exit(status)
