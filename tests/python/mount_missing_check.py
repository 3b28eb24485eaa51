"""Run against a package built with -DWICKET_MOUNT=OFF (tools/test-all.sh does): mounting, from
Python and from the command line, says that FUSE support is missing and why."""

import subprocess
import sys

import pytest

import wicket


def test_mount_names_the_missing_library(tmp_path):
    with pytest.raises(wicket.StyxError, match="libfuse3"):
        wicket.mount(wicket.LocalConnection(), tmp_path)


def test_the_command_line_says_so_in_one_line(tmp_path):
    done = subprocess.run([sys.executable, "-m", "wicket", "mount", str(tmp_path)],
                          capture_output=True, timeout=60)
    assert done.returncode == 1
    lines = done.stderr.decode().splitlines()
    assert len(lines) == 1 and "libfuse3" in lines[0], lines
