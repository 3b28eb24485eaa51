"""How the command line shows what a device sends: escaped names, sizes,
columns and JSON records.

Names and error texts come from the device, which may be hostile: a raw
escape sequence would reach the user's terminal. Everything printed goes
through escaped() first.
"""

import json
import math
import time

from wicket._modes import modeStr

DIRECTORY_BIT = 0x80000000

_NAMED = {"\a": "\\a", "\b": "\\b", "\f": "\\f", "\n": "\\n", "\r": "\\r", "\t": "\\t",
          "\v": "\\v", "\\": "\\\\"}


def _escape(char):
    named = _NAMED.get(char)
    if named is not None:
        return named
    code = ord(char)
    if 0xDC80 <= code <= 0xDCFF:  # an undecodable byte, kept by surrogateescape
        return "\\%03o" % (code - 0xDC00)
    if code < 0x20 or 0x7F <= code <= 0x9F:
        return "\\%03o" % code if code < 0x100 else "\\u%04x" % code
    return char


def _needs_escape(char):
    code = ord(char)
    return (code < 0x20 or 0x7F <= code <= 0x9F or char == "\\"
            or 0xDC80 <= code <= 0xDCFF)


def escaped(text):
    """text with control characters, backslashes and undecodable bytes
    written as C escapes, as ls -b shows names."""
    if not any(_needs_escape(c) for c in text):
        return text
    return "".join(_escape(c) for c in text)


def is_directory(mode):
    return mode & DIRECTORY_BIT != 0


def human_size(size):
    """Sizes as ls -h gives them: 999, 1.0K, 9.9K, 10K, 1.5M; rounded up."""
    if size < 1024:
        return str(size)
    value = float(size)
    for unit in "KMGTPE":
        value /= 1024
        if value < 10:
            shown = math.ceil(value * 10) / 10
            if shown < 10:
                return "%.1f%s" % (shown, unit)
        shown = math.ceil(value)
        if shown < 1024 or unit == "E":
            return "%d%s" % (shown, unit)
    raise AssertionError("unreachable")


def columns(names, width):
    """Names in columns down then across, as ls -C lays them out."""
    if not names:
        return []
    cells = [len(n) for n in names]
    for rows in range(1, len(names) + 1):
        cols = math.ceil(len(names) / rows)
        widths = [max(cells[c * rows:(c + 1) * rows]) for c in range(cols)]
        if sum(widths) + 2 * (cols - 1) <= width or rows == len(names):
            break
    lines = []
    for r in range(rows):
        parts = []
        for c in range(cols):
            i = c * rows + r
            if i >= len(names):
                break
            last = c == cols - 1 or (c + 1) * rows + r >= len(names)
            parts.append(names[i] if last else names[i].ljust(widths[c] + 2))
        lines.append("".join(parts))
    return lines


def entry_record(entry, path):
    """One entry as a JSON object; path is where it was found."""
    mode = entry.mode() & 0xFFFFFFFF
    return {
        "name": entry.name(),
        "path": path,
        "type": "directory" if is_directory(mode) else "file",
        "mode": mode,
        "permissions": modeStr(mode),
        "size": entry.size(),
        "uid": entry.uid(),
        "gid": entry.gid(),
        "mtime": entry.mtime(),
    }


def dumps(value):
    # ASCII only: every control character and odd byte becomes a JSON escape.
    return json.dumps(value, ensure_ascii=True)


# ls's threshold for a recent date: half a Gregorian year.
_RECENT = 365.2425 * 24 * 3600 / 2


def listing_date(seconds, now):
    """A time as ls -l shows it, in local time: "Mar  5 14:02" within half a
    year before now (and not in the future), "Mar  5  2019" otherwise. The
    month names are English whatever the locale, as in the C locale."""
    when = time.localtime(seconds)
    month = _MONTHS[when.tm_mon - 1]
    if now - _RECENT < seconds <= now + 60:
        return "%s %2d %02d:%02d" % (month, when.tm_mday, when.tm_hour, when.tm_min)
    return "%s %2d  %d" % (month, when.tm_mday, when.tm_year)


_MONTHS = ("Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec")
