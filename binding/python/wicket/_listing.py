"""How a Directory prints: its names, its one-line form and its long listing.

The compiled Directory forwards names(), str() and ls() here, so the text of
a listing is plain Python.
"""

import wicket._modes

LONG_LINE = "%s %s %s %-8d %s"


def names(directory):
    """The entries' names, in order."""
    return [entry.name() for entry in directory]


def text(directory):
    """The names separated by blanks."""
    return " ".join(directory.names())


def ls(directory, l=False):
    """Prints the names on one line, or with l true one line per entry."""
    if not l:
        print(str(directory))
        return
    for entry in directory:
        print(LONG_LINE % (wicket._modes.modeStr(entry.mode()), entry.uid(), entry.gid(),
                           entry.size(), entry.name()))
