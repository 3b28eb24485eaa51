"""The stubs and annotations hold: mypy --strict and pyright pass on the
examples (tools/package-check.sh runs them) and on the typed modules."""

import pathlib
import subprocess
import sys

import pytest

import wicket

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"
PACKAGE = pathlib.Path(wicket.__file__).parent
# The modules written with annotations throughout.
MODULES = ["wicket._errors", "wicket._files", "wicket._client", "wicket.fsspec",
           "wicket._modes", "wicket._signatures", "wicket.aio",
           "wicket.web._board", "wicket.web._watch", "wicket.web._app"]


def run(*args):
    done = subprocess.run([sys.executable, *args], capture_output=True, text=True,
                          timeout=300, cwd=EXAMPLES)
    assert done.returncode == 0, done.stdout + done.stderr
    return done.stdout


@pytest.mark.parametrize("targets", [["."], [arg for m in MODULES for arg in ("-p", m)]],
                         ids=["examples", "modules"])
def test_mypy_strict(targets):
    run("-m", "mypy", "--strict", "--no-incremental", "--cache-dir", "/dev/null", *targets)


def test_pyright():
    modules = [str(PACKAGE.joinpath(*m.split(".")[1:]).with_suffix(".py")) for m in MODULES]
    out = run("-m", "pyright", "--pythonpath", sys.executable, ".", *modules)
    assert "0 errors" in out
