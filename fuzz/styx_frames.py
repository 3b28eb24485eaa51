"""Request frames and the corpus writer shared by the fuzz targets' make_corpus.py
scripts. Each request carries tag 1 (flush: 2, version: NOTAG); the corpora are
replayed byte for byte, so a change here must leave every corpus file as it is."""
import os
import struct
import sys

NOFID = 0xFFFFFFFF


def frame(kind, tag, body):
    return struct.pack("<IBH", 7 + len(body), kind, tag) + body


def text(s):
    b = s.encode() if isinstance(s, str) else s
    return struct.pack("<H", len(b)) + b


def version(msize=8192, v="9P2000"):
    return frame(100, 0xFFFF, struct.pack("<I", msize) + text(v))


def auth(afid=5):
    return frame(102, 1, struct.pack("<I", afid) + text("nobody") + text(""))


def attach(fid=1):
    return frame(104, 1, struct.pack("<II", fid, NOFID) + text("nobody") + text(""))


def flush(oldtag=1):
    return frame(108, 2, struct.pack("<H", oldtag))


def walk(fid, newfid, *names):
    body = struct.pack("<IIH", fid, newfid, len(names))
    return frame(110, 1, body + b"".join(text(n) for n in names))


def open_(fid, mode):
    return frame(112, 1, struct.pack("<IB", fid, mode))


def create(fid, name, perm=0o644, mode=1):
    return frame(114, 1, struct.pack("<I", fid) + text(name) + struct.pack("<IB", perm, mode))


def read(fid, offset=0, count=512):
    return frame(116, 1, struct.pack("<IQI", fid, offset, count))


def write(fid, data, offset=0):
    return frame(118, 1, struct.pack("<IQI", fid, offset, len(data)) + data)


def clunk(fid):
    return frame(120, 1, struct.pack("<I", fid))


def remove(fid):
    return frame(122, 1, struct.pack("<I", fid))


def stat(fid):
    return frame(124, 1, struct.pack("<I", fid))


def wstat(fid, length=0xFFFFFFFFFFFFFFFF, mode=0xFFFFFFFF, name=""):
    body = struct.pack("<HIBIQIIIQ", 0xFFFF, 0xFFFFFFFF, 0xFF, 0xFFFFFFFF,
                       0xFFFFFFFFFFFFFFFF, mode, 0xFFFFFFFF, 0xFFFFFFFF, length)
    body += text(name) + text("") + text("") + text("")
    entry = struct.pack("<H", len(body)) + body
    return frame(126, 1, struct.pack("<IH", fid, len(entry)) + entry)


def write_corpus(script, seeds):
    """Writes each seed (name -> bytes) into the folder named on the command line,
    or else into the corpus folder beside the script. Files not named in seeds,
    such as minimised fuzz findings, are left alone."""
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(os.path.abspath(script)), "corpus")
    os.makedirs(out, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)
