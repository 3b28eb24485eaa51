"""Print a device's whole tree with modes and sizes.

    python walk_tree.py                    # the built-in test device
    python walk_tree.py 127.0.0.1:5640     # a 9P2000 server (e.g. wicket serve)
"""

import sys

import wicket

DIRECTORY = 0x80000000


def walk(client: wicket.Client, path: str, depth: int = 0) -> None:
    for entry in client.ls(path):
        print("%s%s %8d %s" % ("  " * depth, wicket.modeStr(entry.mode()), entry.size(),
                               entry.name()))
        if entry.mode() & DIRECTORY:
            walk(client, path.rstrip("/") + "/" + entry.name(), depth + 1)


connection: wicket.Connection
if len(sys.argv) > 1:
    connection = wicket.SocketConnection(sys.argv[1])
else:
    connection = wicket.LocalConnection()
with connection, wicket.Client(connection) as client:
    walk(client, "/")
