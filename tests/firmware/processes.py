"""Ending a program started under timeout(1)."""

import os
import signal


def kill_group(process):
    """Kills process and everything in its session (it must have been started
    with start_new_session=True): killing timeout alone would orphan its
    child, which then runs on for ever."""
    try:
        os.killpg(process.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    process.wait()
