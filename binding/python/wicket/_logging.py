"""The package's loggers: "wicket" tells of connections (INFO), "wicket.trace"
shows every message (DEBUG). A connection is traced only when
"wicket.trace" is enabled for DEBUG as a client attaches to it, so that an
untraced connection formats nothing.

WICKET_TRACE=1 in the environment sends the trace to standard error, for
scripts whose code or command line cannot change."""

import logging
import os
import sys

log = logging.getLogger("wicket")
trace_log = logging.getLogger("wicket.trace")


def _trace_line(line: str) -> None:
    trace_log.debug("%s", line)


def watch(connection) -> None:
    """Traces connection's messages if "wicket.trace" is enabled for DEBUG."""
    if trace_log.isEnabledFor(logging.DEBUG):
        connection._trace(_trace_line)


def to_stderr(logger: logging.Logger, level: int) -> None:
    """Shows logger's records from level on standard error, message only."""
    if any(getattr(h, "_wicket_stderr", False) for h in logger.handlers):
        logger.setLevel(min(logger.level or level, level))
        return
    handler = logging.StreamHandler(sys.stderr)
    handler.setFormatter(logging.Formatter("%(message)s"))
    handler._wicket_stderr = True  # type: ignore[attr-defined]
    logger.addHandler(handler)
    logger.setLevel(level)


def from_environment() -> None:
    if os.environ.get("WICKET_TRACE", "") not in ("", "0"):
        to_stderr(trace_log, logging.DEBUG)
