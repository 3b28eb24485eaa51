"""modeStr: a mode word as ls shows it."""

__all__ = ["modeStr"]

_PERMISSIONS = ["---", "--x", "-w-", "-wx", "r--", "r-x", "rw-", "rwx"]
_DIRECTORY = 0o20000000000  # bit 31


def modeStr(mode: int) -> str:
    """The 10-character ls form of a mode word, e.g. "drwxr-xr-x": the
    directory bit (bit 31, also as a negative 32-bit int) and the nine
    permission bits; other bits are ignored."""
    kind = "d" if mode & _DIRECTORY else "-"
    return "%s%s%s%s" % (
        kind,
        _PERMISSIONS[(mode >> 6) & 7],
        _PERMISSIONS[(mode >> 3) & 7],
        _PERMISSIONS[mode & 7],
    )


modeStr.__module__ = "wicket"
