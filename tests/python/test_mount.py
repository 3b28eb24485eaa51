"""wicket.mount and `wicket mount`: the shell's idioms on a mounted device
(the built-in test device and its Python model), the ways a mount ends, and
hostile servers and lost devices through it. Mounting needs root and
/dev/fuse; without them these tests fail rather than skip."""

import errno
import json
import os
import pathlib
import pwd
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import zlib

import pytest

import wicket
from hostile_server import DMDIR, ENDLESS, Server, Tree, content

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "examples"))
import testdevice  # noqa: E402

WICKET = [sys.executable, "-m", "wicket"]
BOUND = 30  # seconds any one shell command may take


@pytest.fixture(scope="module", autouse=True)
def fuse_usable():
    assert os.path.exists("/dev/fuse"), "mount tests need /dev/fuse"
    assert os.geteuid() == 0 or subprocess.run(["which", "fusermount3"]).returncode == 0, \
        "mount tests need root or fusermount3"
    assert wicket._wicket._mount_available(), "this wicket was built without libfuse3"


# The system's tools, without the sanitizer runtime that a sanitized test run
# preloads for the interpreter (dd's aligned allocations abort under it).
TOOLS = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}


def sh(command, cwd, check=True):
    done = subprocess.run(["bash", "-c", command], cwd=cwd, capture_output=True,
                          timeout=BOUND, env=TOOLS)
    if check:
        assert done.returncode == 0, (command, done.stderr.decode())
    return done


def is_mounted(path):
    with open("/proc/self/mountinfo") as table:
        return any(line.split()[4] == str(path) for line in table)


@pytest.fixture
def point(tmp_path):
    where = tmp_path / "mnt"
    where.mkdir()
    yield where
    if is_mounted(where):  # a failed test must not leave a mount behind
        subprocess.run(["umount", "-l", str(where)])


DEVICES = {
    "builtin": lambda: wicket.LocalConnection(),
    "python": lambda: wicket.LocalConnection(testdevice.build()),
}


@pytest.fixture(params=sorted(DEVICES))
def mounted(request, point):
    connection = DEVICES[request.param]()
    client = wicket.Client(connection)
    with wicket.mount(connection, point) as m:
        yield str(point), client, m
    assert not is_mounted(point)


class TestShellIdioms:
    def test_listing_and_stat_show_the_devices_entries(self, mounted):
        where, client, _ = mounted
        names = sh("ls -A", where).stdout.decode().split()
        assert sorted(names) == sorted(e.name() for e in client.ls("/"))
        long = sh("ls -l util", where).stdout.decode().splitlines()
        assert len(long) == 1 + len(client.ls("util"))
        me = pwd.getpwuid(os.getuid()).pw_name
        assert sh("stat -c '%F %a %s %U' msg util", where).stdout.decode().splitlines() == [
            "regular file 444 10 " + me, "directory 555 0 " + me]
        files = sh("find . -type f | sort", where).stdout.decode().split()
        expected = sorted("./" + d + e.name() for d in ("", "lg/", "util/")
                          for e in client.ls(d or "/") if not e.mode() & DMDIR)
        assert files == expected

    @pytest.mark.parametrize("command, shown", [
        ("cat msg", b"orlop test"),
        ("tail -c 4 msg", b"test"),
        ("echo 42 > util/u32; cat util/u32", b"42"),
        ("printf 7 > util/s32; cat util/s32", b"7"),
        ("echo -5 > util/s32 && cat util/s32", b"-5"),
        ("echo 1 > util/bool; cat util/bool", b"1"),
        # The string ends where a write ends, as the device keeps it.
        ("printf hello > str; printf XY | dd of=str bs=1 seek=1 conv=notrunc status=none; "
         "cat str", b"hXY"),
        ("printf abc > str; cp str ../copy && cat ../copy", b"abc"),
        ("printf 'from a file' > ../local; cp ../local str && cat str", b"from a file"),
    ])
    def test_commands_show_the_devices_text(self, mounted, command, shown):
        where, _, _ = mounted
        assert sh(command, where).stdout == shown

    @pytest.mark.parametrize("path, value", [
        ("util/u32hex", "255"), ("util/u32hex4", "255"), ("util/u32hex9", "0x1f"),
        ("util/enum", "pear"), ("util/enumstr", "4"), ("util/float", "-0.25"),
    ])
    def test_typed_files_read_back_as_the_device_prints_them(self, mounted, path, value):
        where, client, _ = mounted
        sh("echo %s > %s" % (value, path), where)
        assert sh("cat " + path, where).stdout == client.readAll(path)

    @pytest.mark.parametrize("path, bad", [("util/bool", "maybe"), ("util/s32", "abc"),
                                           ("util/float", "x")])
    def test_a_refused_write_fails_with_its_errno_and_changes_nothing(self, mounted, path,
                                                                      bad):
        where, client, _ = mounted
        before = client.readAll(path)
        done = sh("echo %s > %s" % (bad, path), where, check=False)
        assert done.returncode != 0
        assert b"Invalid argument" in done.stderr
        assert client.readAll(path) == before
        fd = os.open(os.path.join(where, path), os.O_WRONLY | os.O_TRUNC)
        try:
            with pytest.raises(OSError) as caught:
                os.write(fd, bad.encode())
        finally:
            os.close(fd)
        assert caught.value.errno == errno.EINVAL

    def test_files_that_cannot_be_opened_or_found_give_their_errno(self, mounted):
        where, _, _ = mounted
        for path, number in [("no_open", errno.EACCES), ("missing", errno.ENOENT),
                             ("msg/below", errno.ENOTDIR)]:
            with pytest.raises(OSError) as caught:
                open(os.path.join(where, path), "rb").close()
            assert caught.value.errno == number, path

    def test_a_counter_advances_on_every_cat(self, mounted):
        where, _, _ = mounted
        values = [int(sh("cat inc", where).stdout) for _ in range(3)]
        assert values[1] == values[0] + 1 and values[2] == values[1] + 1

    def test_a_stream_is_never_replayed(self, mounted):
        where, client, _ = mounted
        first = sh("head -c 64 lg/dataout", where).stdout
        second = sh("head -c 64 lg/dataout", where).stdout
        assert len(first) == len(second) == 64 and first != second
        # Every byte the device sent reached the reader once: the device's
        # own CRC of what it served covers exactly what dd read.
        client.readAll("lg/dataoutcrc")
        before = int(client.readAll("lg/dataoutcrc")[:8], 16)
        read = sh("dd if=lg/dataout bs=1000 count=40 status=none", where).stdout
        assert len(read) == 40000
        assert int(client.readAll("lg/dataoutcrc")[:8], 16) == zlib.crc32(read, before)

    def test_a_large_write_arrives_whole(self, mounted):
        where, client, _ = mounted
        payload = os.urandom(3 << 20)
        with open(os.path.join(where, "../payload"), "wb") as f:
            f.write(payload)
        before = int(client.readAll("lg/dataincrc")[:8], 16)
        sh("cp ../payload lg/datain", where)
        assert int(client.readAll("lg/dataincrc")[:8], 16) == zlib.crc32(payload, before)

    def test_several_processes_read_at_once(self, mounted):
        where, _, _ = mounted
        readers = [subprocess.Popen(["cat", "msg", "util/msg", "msg"], cwd=where,
                                    stdout=subprocess.PIPE, env=TOOLS) for _ in range(8)]
        outputs = [r.communicate(timeout=BOUND)[0] for r in readers]
        assert set(outputs) == {b"orlop testDo not multiply objects without necessityorlop test"}

    def test_read_only_refuses_writes(self, point):
        with wicket.mount(wicket.LocalConnection(), point, read_only=True):
            done = sh("echo 1 > util/bool", str(point), check=False)
            assert b"Read-only file system" in done.stderr
            assert sh("cat msg", str(point)).stdout == b"orlop test"


class TestListings:
    def test_a_listing_longer_than_one_kernel_buffer_is_whole(self, point):
        device = wicket.Device()
        folder = device.directory("many")
        names = ["entry-%04d-%s" % (i, "x" * (i % 40)) for i in range(700)]
        for i, name in enumerate(names):
            folder.text(name, "value %d" % i)
        with wicket.mount(wicket.LocalConnection(device), point):
            listed = sh("ls -1 many", str(point)).stdout.decode().split()
            assert listed == sorted(names)
            long = sh("ls -l many", str(point)).stdout.decode().splitlines()[1:]
            assert [line.split()[4] for line in long] == [
                str(len("value %d" % names.index(n))) for n in sorted(names)]
            assert sh("cat many/" + names[699], str(point)).stdout == b"value 699"


class TestMountPoint:
    def test_a_second_mount_on_the_same_point_is_refused(self, point):
        with wicket.mount(wicket.LocalConnection(), point):
            with pytest.raises(wicket.StyxError, match="already a mount point"):
                wicket.mount(wicket.LocalConnection(), point)
            done = subprocess.run(WICKET + ["mount", str(point)], capture_output=True,
                                  timeout=BOUND)
            assert done.returncode == 1
            assert b"already a mount point" in done.stderr
            assert sh("cat msg", str(point)).stdout == b"orlop test"

    @pytest.mark.parametrize("make, said", [
        (lambda p: p / "absent", "No such file or directory"),
        (lambda p: (p / "file").write_text("") or p / "file", "not a directory"),
    ])
    def test_a_point_that_is_no_directory_is_refused(self, tmp_path, make, said):
        with pytest.raises(wicket.StyxError, match=said):
            wicket.mount(wicket.LocalConnection(), make(tmp_path))

    def test_a_mount_ended_from_outside_says_so(self, point):
        m = wicket.mount(wicket.LocalConnection(), point)
        subprocess.run(["fusermount3", "-u", str(point)], check=True, timeout=BOUND)
        assert m.wait(10)
        assert not m.mounted
        m.unmount()
        assert not is_mounted(point)


def daemons(point):
    """The processes of `wicket mount --daemon point`."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                words = f.read().split(b"\0")
        except OSError:
            continue
        if b"--daemon" in words and point.encode() in words:
            found.append(int(pid))
    return found


def start_cli(point, *extra):
    process = subprocess.Popen(WICKET + ["mount", str(point)] + list(extra),
                               stderr=subprocess.PIPE, start_new_session=True)
    deadline = time.monotonic() + BOUND
    while not is_mounted(point):
        assert process.poll() is None, process.stderr.read().decode()
        assert time.monotonic() < deadline, "the mount never came"
        time.sleep(0.05)
    return process


class TestCommand:
    @pytest.mark.parametrize("end", ["SIGINT", "SIGTERM", "SIGHUP", "fusermount3"])
    def test_the_foreground_mount_ends_cleanly(self, point, end):
        process = start_cli(point)
        assert sh("cat msg", str(point)).stdout == b"orlop test"
        if end == "fusermount3":
            subprocess.run(["fusermount3", "-u", str(point)], check=True, timeout=BOUND)
        else:
            os.killpg(process.pid, getattr(signal, end))
        _, said = process.communicate(timeout=BOUND)
        assert process.returncode == 0, said.decode()
        assert not is_mounted(point)

    def test_a_process_inside_does_not_hold_the_unmount(self, point):
        process = start_cli(point)
        inside = subprocess.Popen(["bash", "-c", "exec 3<msg; sleep 60"], cwd=str(point),
                                  env=TOOLS)
        try:
            time.sleep(0.2)
            started = time.monotonic()
            os.killpg(process.pid, signal.SIGTERM)
            _, said = process.communicate(timeout=BOUND)
            assert process.returncode == 0, said.decode()
            assert time.monotonic() - started < 10
            assert not is_mounted(point)
        finally:
            inside.kill()
            inside.wait()

    def test_daemon_returns_once_mounted_and_the_mount_outlives_it(self, point):
        done = subprocess.run(WICKET + ["mount", "--daemon", str(point)], capture_output=True,
                              timeout=BOUND)
        assert done.returncode == 0, done.stderr.decode()
        try:
            assert sh("cat msg", str(point)).stdout == b"orlop test"
        finally:
            subprocess.run(["fusermount3", "-u", str(point)], timeout=BOUND)
        deadline = time.monotonic() + BOUND
        while daemons(str(point)):
            assert time.monotonic() < deadline, "the daemon outlived its mount"
            time.sleep(0.05)

    def test_a_user_other_than_root_mounts_and_unmounts(self):
        nobody = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
        # pytest's own temporary folders are root's alone.
        base = pathlib.Path(tempfile.mkdtemp(prefix="wicket-mount-"))
        os.chmod(base, 0o755)
        point = base / "mnt"
        point.mkdir()
        os.chown(point, 65534, 65534)
        done = subprocess.run(nobody + WICKET + ["mount", "--daemon", str(point)],
                              capture_output=True, timeout=BOUND)
        assert done.returncode == 0, done.stderr.decode()
        try:
            listed = subprocess.run(nobody + ["stat", "-c", "%u", str(point / "msg")],
                                    capture_output=True, timeout=BOUND)
            assert listed.stdout == b"65534\n", listed.stderr
        finally:
            subprocess.run(nobody + ["fusermount3", "-u", str(point)], timeout=BOUND)
        assert not is_mounted(point)
        shutil.rmtree(base)

    def test_daemon_reports_a_failed_mount(self, tmp_path):
        done = subprocess.run(WICKET + ["mount", "--daemon", str(tmp_path / "absent")],
                              capture_output=True, timeout=BOUND)
        assert done.returncode == 1
        assert b"No such file or directory" in done.stderr

    def test_a_socket_device_and_options_pass_through(self, point):
        server = Server(Tree(names=["file"], length=10, uid="root"))
        try:
            process = start_cli(point, "--tcp", server.address, "-o", "allow_other,ro")
            assert sh("cat file", str(point)).stdout == content(0, 10)
            with open("/proc/self/mountinfo") as table:
                line = next(l for l in table if l.split()[4] == str(point))
            assert "allow_other" in line and " ro," in line
            os.killpg(process.pid, signal.SIGTERM)
            process.communicate(timeout=BOUND)
            assert process.returncode == 0
        finally:
            server.close()


TIMEOUT_MS = 2000


def mount_hostile(tree, point):
    server = Server(tree)
    connection = wicket.SocketConnection(server.address, TIMEOUT_MS)
    return server, wicket.mount(connection, point)


class TestHostileServers:
    @pytest.mark.parametrize("tree, command, outcome", [
        # Right data, as served.
        (Tree(length=ENDLESS), "head -c 100000 file | tail -c 10", content(99990, 10)),
        (Tree(uid="daemon", gid="staff"), "stat -c '%s %U' file", b"10 root\n"),
        (Tree(names=["x" * 200]), "ls", b"x" * 200 + b"\n"),
        (Tree(names=["x" * 600, "ok"]), "ls | wc -l; head -c 3 ok", b"2\nabc"),
        # An endless read ends at Ctrl-C, and the mount serves on.
        (Tree(length=ENDLESS), "timeout -s INT 1 cat file >/dev/null; echo $?; head -c 3 file",
         b"124\nabc"),
        # Errors, never a hang or a crash of the serving process.
        (Tree(names=["a/b"]), "ls", errno.EIO),
        (Tree(names=[".."]), "ls", errno.EIO),
        (Tree(reads_twice=True), "cat file", errno.EIO),  # the connection is closed
        (Tree(endless_listing=True), "ls", errno.EIO),
        (Tree(not_found="no such thing here"), "cat missing", errno.EIO),
        (Tree(loop="loop"), "ls loop/loop/loop", b"loop\n"),
    ])
    def test_replies_give_data_or_an_error(self, point, tree, command, outcome):
        server, m = mount_hostile(tree, point)
        try:
            done = sh(command, str(point), check=False)
            if isinstance(outcome, bytes):
                assert done.returncode == 0, done.stderr.decode()
                assert done.stdout == outcome
            else:
                assert done.returncode != 0
                assert os.strerror(outcome).encode() in done.stderr, done.stderr.decode()
            assert m.mounted
        finally:
            m.unmount()
            server.close()

    def test_owners_as_served_are_this_machines_users_or_nobody(self, point):
        server = Server(Tree(uid="daemon", gid="no-such-group-here"))
        try:
            with wicket.mount(wicket.SocketConnection(server.address, TIMEOUT_MS), point,
                              owners_as_served=True):
                shown = sh("stat -c '%u %g' file", str(point)).stdout
            assert shown == b"%d 65534\n" % pwd.getpwnam("daemon").pw_uid
        finally:
            server.close()

    @pytest.mark.parametrize("tree, said", [
        (Tree(refuse_attach="go away"), "go away"),
        (Tree(version="9P2000.L"), "9P2000.L"),
        (Tree(lerror=True), "9P2000.L"),
    ])
    def test_a_server_that_cannot_be_attached_is_not_mounted(self, point, tree, said):
        server = Server(tree)
        try:
            with pytest.raises(wicket.StyxError, match=said):
                wicket.mount(wicket.SocketConnection(server.address, TIMEOUT_MS), point)
            assert not is_mounted(point)
        finally:
            server.close()

    @pytest.mark.parametrize("gone", ["closed", "silent"])
    def test_a_device_gone_mid_read_gives_eio_and_the_mount_answers_promptly(self, point,
                                                                            gone):
        # A server in a process of its own, so that it can also fall silent.
        server = subprocess.Popen([sys.executable, os.path.join(HERE, "hostile_server.py"),
                                   json.dumps({"length": ENDLESS})], stdout=subprocess.PIPE)
        try:
            address = server.stdout.readline().decode().strip()
            m = wicket.mount(wicket.SocketConnection(address, TIMEOUT_MS), point)
            reader = subprocess.Popen(["cat", "file"], cwd=str(point), env=TOOLS,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            time.sleep(0.3)
            os.kill(server.pid, signal.SIGKILL if gone == "closed" else signal.SIGSTOP)
            started = time.monotonic()
            _, said = reader.communicate(timeout=TIMEOUT_MS / 1000 + 5)
            assert reader.returncode != 0 and b"Input/output error" in said
            assert time.monotonic() - started < TIMEOUT_MS / 1000 + 5
            started = time.monotonic()
            done = sh("ls", str(point), check=False)
            assert done.returncode != 0 and b"Input/output error" in done.stderr
            assert time.monotonic() - started < 2
            m.unmount()
            assert not is_mounted(point)
        finally:
            server.kill()
            server.wait()
            server.stdout.close()


def settled(read, expected, seconds=5.0):
    """What read() gives once it gives expected, or when time is up. py9p
    writes a file's bytes out at the clunk, and FUSE sends the release that
    clunks after close() has returned to the shell."""
    deadline = time.monotonic() + seconds
    while True:
        got = read()
        if got == expected or time.monotonic() > deadline:
            return got
        time.sleep(0.02)


class TestChangingTheTree:
    """Creating and removing on a general 9P2000 server (py9p's, which
    refuses every Twstat), checked on the folder it serves; truncating and
    the refusals of renames and mode changes on the test device."""

    def test_the_shells_tree_commands(self, point, py9p, py9p_folder):
        local, remote = py9p_folder
        connection = wicket.SocketConnection(py9p.address, 5000)
        with wicket.mount(connection, point):
            here = str(point) + remote
            steps = [
                ("mkdir sub && printf hello > sub/new", lambda: (local / "sub/new").read_bytes(),
                 b"hello"),
                ("printf abcdef > f && printf XY | dd of=f bs=1 seek=2 conv=notrunc status=none",
                 lambda: (local / "f").read_bytes(), b"abXYef"),
                ("cp f sub/copy", lambda: (local / "sub/copy").read_bytes(),
                 b"abXYef"),
                ("rm sub/new sub/copy && rmdir sub", lambda: (local / "sub").exists(), False),
            ]
            for command, on_disk, expected in steps:
                done = sh(command, here, check=False)
                assert done.returncode == 0, (command, done.stderr.decode())
                assert settled(on_disk, expected) == expected, command
            sh("mkdir full && printf x > full/f", here)
            for command, said in [("rmdir full", b"Directory not empty"),
                                  ("mkdir full", b"File exists"),
                                  ("cat nothing", b"No such file or directory")]:
                done = sh(command, here, check=False)
                assert done.returncode != 0 and said in done.stderr, (command, done.stderr)

    def test_truncating_and_refused_changes_on_the_test_device(self, mounted):
        where, client, _ = mounted
        sh("printf hello > str && truncate -s 0 str", where)
        assert client.readAll("str") == b""
        for command, said in [("mv str renamed", b"Permission denied"),
                              ("chmod 600 str", b"Permission denied"),
                              ("mv str util/str", None),  # across folders: a copy, refused
                              ("chown 12345 str", b"Operation not permitted")]:
            done = sh(command, where, check=False)
            assert done.returncode != 0, command
            if said is not None:
                assert said in done.stderr, (command, done.stderr)
        assert client.stat("str").mode() & 0o777 == 0o666
