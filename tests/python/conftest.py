"""Fixtures that several test files share."""

import glob
import os
import shutil
import socket
import subprocess
import time
import uuid

import pytest

import wicket

# Flags of the compiled Client._open, on which Client.open builds Python's
# file objects.
_FLAGS = {"r": 1, "w": 2, "rw": 3}


@pytest.fixture
def open_file():
    """Opens the compiled File (read(n), write(s), stat) without the io
    layer: open_file(client, path, mode) with mode "r", "w" or "rw"."""
    return lambda client, path, mode="r": client._open(path, _FLAGS[mode])


def _py9p_python():
    """A Python 2 with py9p 1.0.8, which is Python 2 code
    (tools/test-all.sh installs it)."""
    candidates = [os.environ.get("WICKET_PY9P_PYTHON", "")]
    pyenv = os.environ.get("PYENV_ROOT", os.path.expanduser("~/.pyenv"))
    candidates += sorted(glob.glob(os.path.join(pyenv, "versions/2.7*/bin/python2.7")))
    candidates += [shutil.which("python2.7") or "", shutil.which("python2") or ""]
    for candidate in filter(None, candidates):
        found = subprocess.run([candidate, "-c", "from py9p import py9p"],
                               capture_output=True, timeout=60)
        if found.returncode == 0:
            return candidate
    pytest.fail("no Python 2 with py9p found: install it (tools/test-all.sh does) or set "
                "WICKET_PY9P_PYTHON")


class Py9pServer:
    """py9p's 9pfs serving a folder on 127.0.0.1."""

    def __init__(self, root, address, process):
        self.root = root
        self.address = address
        self.process = process

    def client(self):
        return wicket.Client(wicket.SocketConnection(self.address, 5000))


@pytest.fixture(scope="session")
def py9p(tmp_path_factory):
    python = _py9p_python()
    script = subprocess.run(
        [python, "-c", "import sysconfig; print(sysconfig.get_path('scripts'))"],
        capture_output=True, text=True, timeout=60, check=True).stdout.strip() + "/9pfs"
    root = tmp_path_factory.mktemp("py9p-export")
    with socket.socket() as probe:  # a port free a moment ago; 9pfs binds it next
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    log = open(root.parent / "9pfs.log", "wb")
    process = subprocess.Popen([python, script, "-w", "-a", "127.0.0.1", "-p", str(port),
                                "-r", str(root)], stdout=log, stderr=subprocess.STDOUT)
    server = Py9pServer(root, "127.0.0.1:%d" % port, process)
    try:
        deadline = time.monotonic() + 20
        while True:
            try:
                server.client().close()
                break
            except ConnectionError:
                if process.poll() is not None or time.monotonic() > deadline:
                    pytest.fail("9pfs did not start: %s"
                                % (root.parent / "9pfs.log").read_text(errors="replace"))
                time.sleep(0.05)
        yield server
    finally:
        process.terminate()
        try:
            process.wait(10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
        log.close()


@pytest.fixture
def py9p_folder(py9p):
    """A fresh folder in the folder py9p serves: its path on disk and on
    the device."""
    name = "t-" + uuid.uuid4().hex[:8]
    local = py9p.root / name
    local.mkdir()
    yield local, "/" + name
    shutil.rmtree(local, ignore_errors=True)
