"""A small 9P2000 server on a loopback port or a Unix socket, in plain Python,
serving a one-level tree the way a test asks, faults included: files of any
length whose bytes are a function of their offset (or given bytes), real
owner names, names no listing should hold or that carry terminal escapes,
error texts of the server's choosing, a folder that holds itself, listings
and files without end, replies sent twice, a refused attach, another
dialect, file reads held unanswered until flushed (answered late, or
the flush never answered). It refuses a fid number already in use, as strict servers do, and
keeps every write it takes.

Run as a script (python hostile_server.py FAULT) it serves until killed and
prints its address first, so that a child process can be tested against it.
"""

import json
import socket
import struct
import sys
import threading

NOTAG = 0xFFFF
TFLUSH = 108
TVERSION, TATTACH, TWALK, TOPEN, TREAD, TWRITE, TCLUNK, TSTAT = 100, 104, 110, 112, 116, 118, 120, 124
RERROR = 107
DMDIR = 0x80000000
ENDLESS = 1 << 62


def byte_at(offset):
    """The byte at an offset of every file; offsets 2^32 apart differ."""
    return 97 + (offset + 7 * (offset >> 32)) % 26


def content(offset, n):
    return bytes(byte_at(offset + i) for i in range(n))


def text(s):
    b = s.encode() if isinstance(s, str) else s
    return struct.pack("<H", len(b)) + b


def qid(kind, path):
    return struct.pack("<BIQ", kind, 0, path)


class Tree:
    def __init__(self, names=("file",), length=10, uid="root", gid="staff", version="9P2000",
                 lerror=False, refuse_attach="", reads_twice=False, endless_listing=False,
                 data=None, not_found="file not found", loop=None, hold_reads=False,
                 late_reply=False, ignore_flush=False):
        self.names = list(names)
        self.data = data  # every file's bytes, in place of the offset function
        self.length = length if data is None else len(data)
        self.not_found = not_found
        self.loop = loop  # the name of a folder in the root whose one entry is itself
        self.uid, self.gid = uid, gid
        self.version, self.lerror = version, lerror
        self.refuse_attach = refuse_attach
        self.reads_twice = reads_twice
        self.endless_listing = endless_listing
        # Reads of files wait for a Tflush, which gets the held reply first
        # when late_reply, and no answer at all when ignore_flush.
        self.hold_reads = hold_reads
        self.late_reply = late_reply
        self.ignore_flush = ignore_flush


class Server:
    def __init__(self, tree, unix=None):
        """Listens on a free loopback port, or on the Unix socket path unix."""
        self.tree = tree
        self.writes = []
        self.attached = []
        self.flushed = []  # the oldtag of every Tflush
        self.fids = {}     # the fids of the latest session
        if unix is None:
            self._listener = socket.socket()
            self._listener.bind(("127.0.0.1", 0))
            self.address = "127.0.0.1:%d" % self._listener.getsockname()[1]
        else:
            self._listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            self._listener.bind(unix)
            self.address = unix
        self._listener.listen(4)
        self._listener.settimeout(0.05)
        self._stop = False
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def close(self):
        self._stop = True
        self._thread.join(10)
        self._listener.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def _serve(self):
        while not self._stop:
            try:
                conn, _ = self._listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            threading.Thread(target=self._session, args=(conn,), daemon=True).start()

    def _recv(self, conn, n):
        data = b""
        while len(data) < n and not self._stop:
            try:
                piece = conn.recv(n - len(data))
            except socket.timeout:
                continue
            except OSError:
                return None
            if not piece:
                return None
            data += piece
        return data if len(data) == n else None

    def _session(self, conn):
        conn.settimeout(0.05)
        fids = self.fids = {}
        held = {}
        try:
            while True:
                head = self._recv(conn, 4)
                if head is None:
                    return
                size = struct.unpack("<I", head)[0]
                if not 7 <= size <= 65535:
                    return
                body = self._recv(conn, size - 4)
                if body is None:
                    return
                kind, tag = body[0], struct.unpack_from("<H", body, 1)[0]
                if kind == TFLUSH:
                    oldtag = struct.unpack_from("<H", body, 3)[0]
                    self.flushed.append(oldtag)
                    late = held.pop(oldtag, b"")
                    if not self.tree.ignore_flush:
                        conn.sendall((late if self.tree.late_reply else b"") +
                                     self._frame(TFLUSH + 1, tag))
                    continue
                answer = self._answer(body, fids)
                if (kind == TREAD and self.tree.hold_reads and
                        not self._is_folder(fids.get(struct.unpack_from("<I", body, 3)[0]))):
                    held[tag] = answer
                    continue
                conn.sendall(answer)
        except OSError:
            pass
        finally:
            conn.close()

    @staticmethod
    def _frame(kind, tag, body=b""):
        return struct.pack("<IBH", 7 + len(body), kind, tag) + body

    def _is_folder(self, path):
        return path == "/" or (self.tree.loop is not None and path == "/" + self.tree.loop)

    def _qid(self, path):
        if path == "/":
            return qid(0x80, 1)
        return qid(0x80, 3) if self._is_folder(path) else qid(0, 2)

    def _entry(self, path):
        t = self.tree
        directory = self._is_folder(path)
        rest = struct.pack("<HI", 0, 0) + self._qid(path)
        rest += struct.pack("<IIIQ", (DMDIR | 0o755) if directory else 0o644, 1700000001,
                            1700000000, 0 if directory else t.length)
        rest += text("/" if path == "/" else path[1:]) + text(t.uid) + text(t.gid) + text("")
        return struct.pack("<H", len(rest)) + rest

    def _answer(self, body, fids):
        kind, tag = body[0], struct.unpack_from("<H", body, 1)[0]
        t = self.tree

        def error(message):
            return self._frame(RERROR, tag, text(message))

        def reply(payload=b""):
            return self._frame(kind + 1, tag, payload)

        if kind == TVERSION:
            if t.lerror:
                return struct.pack("<IBHI", 11, 7, NOTAG, 95)
            fids.clear()
            return reply(struct.pack("<I", 8192) + text(t.version))
        fid = struct.unpack_from("<I", body, 3)[0]
        if kind == TATTACH:
            if t.refuse_attach:
                return error(t.refuse_attach)
            if fid in fids:
                return error("fid in use")
            fids[fid] = "/"
            self.attached.append(fid)
            return reply(qid(0x80, 1))
        if fid not in fids:
            return error("unknown fid")
        path = fids[fid]
        if kind == TWALK:
            newfid, count = struct.unpack_from("<IH", body, 7)
            if newfid != fid and newfid in fids:
                return error("fid in use")
            at, names = 13, []
            for _ in range(count):
                n = struct.unpack_from("<H", body, at)[0]
                names.append(body[at + 2:at + 2 + n].decode())
                at += 2 + n
            walked = b""
            for i, name in enumerate(names):
                if name == t.loop and self._is_folder(path):
                    path = "/" + name
                elif path == "/" and name in t.names:
                    path = "/" + name
                else:
                    if i == 0:
                        return error(t.not_found)
                    break
                walked += self._qid(path)
            if len(walked) == 13 * len(names):
                fids[newfid] = path
            return reply(struct.pack("<H", len(walked) // 13) + walked)
        if kind == TOPEN:
            return reply(self._qid(path) + struct.pack("<I", 0))
        if kind == TCLUNK:
            del fids[fid]
            return reply()
        if kind == TSTAT:
            entry = self._entry(path)
            return reply(struct.pack("<H", len(entry)) + entry)
        if kind == TREAD:
            offset, count = struct.unpack_from("<QI", body, 7)
            if self._is_folder(path):
                data = b""
                if t.endless_listing:
                    while True:
                        entry = self._entry("/again%d" % (offset + len(data)))
                        if len(data) + len(entry) > count:
                            break
                        data += entry
                elif offset == 0:
                    names = (t.names if path == "/" else []) + ([t.loop] if t.loop else [])
                    data = b"".join(self._entry("/" + n) for n in names)
                    if len(data) > count:
                        data = b""
            elif t.data is not None:
                data = t.data[offset:offset + count]
            else:
                n = max(0, min(t.length - offset, count))
                data = content(offset, n)
            answer = reply(struct.pack("<I", len(data)) + data)
            return answer * 2 if t.reads_twice else answer
        if kind == TWRITE:
            offset, count = struct.unpack_from("<QI", body, 7)
            self.writes.append((path, offset, bytes(body[19:19 + count])))
            return reply(struct.pack("<I", count))
        return error("not supported")


if __name__ == "__main__":
    server = Server(Tree(**json.loads(sys.argv[1]) if len(sys.argv) > 1 else {}))
    print(server.address, flush=True)
    threading.Event().wait()
