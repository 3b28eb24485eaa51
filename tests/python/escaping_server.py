"""A 9P2000 server on a Unix socket whose names and error texts carry
terminal escape sequences, as a hostile device could send them, and whose
folder "loop" holds itself.

Just enough of the protocol for the wicket client: version, attach, walk,
open, read (the root listing and file data), stat and clunk.
"""

import socket
import struct
import threading

NAMES = ["plain", "\x1b[2Jclear\n", "bell\x07\x9b1m"]
ERROR = "\x1b]0;owned\x07no such file"
DATA = b"hostile data\x1b[0m"
DIR_BIT = 0x80000000
LOOP = "loop"  # a folder whose one entry is itself, with the same qid
LOOP_PATH = 100


def _text(value):
    data = value.encode("utf-8")
    return struct.pack("<H", len(data)) + data


def _qid(path, directory):
    return struct.pack("<BIQ", 0x80 if directory else 0, 0, path)


def _stat(name, path, directory):
    size = 0 if directory else len(DATA)
    body = (struct.pack("<HI", 0, 0) + _qid(path, directory)
            + struct.pack("<IIIQ", (DIR_BIT | 0o555) if directory else 0o444, 0, 0, size)
            + _text(name) + _text("nobody") + _text("nobody") + _text("nobody"))
    return struct.pack("<H", len(body)) + body


class EscapingServer:
    def __init__(self, path):
        self.path = path
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(path)
        self.listener.listen(4)
        self.listener.settimeout(0.2)
        self.stopping = False
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def close(self):
        self.stopping = True
        self.thread.join(5)
        self.listener.close()

    def _accept(self):
        while not self.stopping:
            try:
                peer, _ = self.listener.accept()
            except socket.timeout:
                continue
            threading.Thread(target=self._serve, args=(peer,), daemon=True).start()

    def _serve(self, peer):
        fids = {}
        peer.settimeout(10)
        with peer:
            while True:
                head = _exactly(peer, 4)
                if head is None:
                    return
                size, = struct.unpack("<I", head)
                body = _exactly(peer, size - 4)
                if body is None:
                    return
                kind, tag = struct.unpack("<BH", body[:3])
                reply = self._answer(kind, body[3:], fids)
                if reply is None:
                    reply = (107, _text(ERROR))
                rkind, payload = reply
                peer.sendall(struct.pack("<IBH", 7 + len(payload), rkind, tag) + payload)

    def _answer(self, kind, body, fids):
        if kind == 100:  # Tversion
            msize, = struct.unpack("<I", body[:4])
            return 101, struct.pack("<I", min(msize, 8192)) + _text("9P2000")
        if kind == 104:  # Tattach
            fid, = struct.unpack("<I", body[:4])
            fids[fid] = None
            return 105, _qid(0, True)
        if kind == 110:  # Twalk
            fid, newfid, count = struct.unpack("<IIH", body[:10])
            if fid not in fids:
                return None
            at, names, offset = fids[fid], [], 10
            for _ in range(count):
                length, = struct.unpack("<H", body[offset:offset + 2])
                names.append(body[offset + 2:offset + 2 + length].decode("utf-8"))
                offset += 2 + length
            qids = b""
            for name in names:
                if name == LOOP and at in (None, LOOP):
                    at = LOOP
                    qids += _qid(LOOP_PATH, True)
                    continue
                if at is not None or name not in NAMES:
                    return None
                at = NAMES.index(name)
                qids += _qid(at + 1, False)
            fids[newfid] = at
            return 111, struct.pack("<H", len(names)) + qids
        if kind == 112:  # Topen
            fid, = struct.unpack("<I", body[:4])
            return 113, _node_qid(fids[fid]) + struct.pack("<I", 0)
        if kind == 116:  # Tread
            fid, offset, count = struct.unpack("<IQI", body[:16])
            at = fids.get(fid, -1)
            if at is None:
                data = b"".join(_stat(n, i + 1, False) for i, n in enumerate(NAMES))
                data += _stat(LOOP, LOOP_PATH, True)
            elif at == LOOP:
                data = _stat(LOOP, LOOP_PATH, True)
            else:
                data = DATA
            data = data[offset:offset + count]
            return 117, struct.pack("<I", len(data)) + data
        if kind == 124:  # Tstat
            fid, = struct.unpack("<I", body[:4])
            at = fids.get(fid)
            if at is None:
                entry = _stat("/", 0, True)
            elif at == LOOP:
                entry = _stat(LOOP, LOOP_PATH, True)
            else:
                entry = _stat(NAMES[at], at + 1, False)
            return 125, struct.pack("<H", len(entry)) + entry
        if kind == 120:  # Tclunk
            fid, = struct.unpack("<I", body[:4])
            fids.pop(fid, None)
            return 121, b""
        return None


def _node_qid(at):
    if at is None:
        return _qid(0, True)
    if at == LOOP:
        return _qid(LOOP_PATH, True)
    return _qid(at + 1, False)


def _exactly(peer, count):
    data = b""
    while len(data) < count:
        try:
            piece = peer.recv(count - len(data))
        except OSError:
            return None
        if not piece:
            return None
        data += piece
    return data
