"""The stubs and annotations hold: the typed example programs run, and
mypy --strict and pyright pass on them and on the typed modules."""

import pathlib
import subprocess
import sys

import pytest

import wicket

TYPED = pathlib.Path(__file__).parent / "typed"
PACKAGE = pathlib.Path(wicket.__file__).parent
# The modules written with annotations throughout.
MODULES = ["wicket._errors", "wicket._files", "wicket._client", "wicket.fsspec",
           "wicket._modes"]


def run(*args):
    done = subprocess.run([sys.executable, *args], capture_output=True, text=True,
                          timeout=300, cwd=TYPED)
    assert done.returncode == 0, done.stdout + done.stderr
    return done.stdout


@pytest.mark.parametrize("program", sorted(p.name for p in TYPED.glob("*.py")))
def test_the_examples_run(program):
    run(program)


@pytest.mark.parametrize("targets", [["."], [arg for m in MODULES for arg in ("-p", m)]],
                         ids=["examples", "modules"])
def test_mypy_strict(targets):
    run("-m", "mypy", "--strict", "--no-incremental", "--cache-dir", "/dev/null", *targets)


def test_pyright():
    modules = [str(PACKAGE.joinpath(*m.split(".")[1:]).with_suffix(".py")) for m in MODULES]
    out = run("-m", "pyright", "--pythonpath", sys.executable, ".", *modules)
    assert "0 errors" in out
