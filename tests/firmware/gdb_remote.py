"""Just enough of GDB's remote protocol to push an emulated board into a
fault through QEMU's gdbstub: stop it, set registers, write memory, and let
it run on."""

import socket

PC, SP = 15, 13


class GdbRemote:
    def __init__(self, path, timeout=5):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(timeout)
        self.sock.connect(path)
        self.pending = b""
        # QEMU stops the board when a debugger attaches, and says so unasked;
        # it takes single registers only from a debugger that read the
        # target's description.
        self._send("qXfer:features:read:target.xml:0,fff")
        while not self._packet().startswith(("l", "m")):
            pass

    def _send(self, payload):
        checksum = sum(payload.encode()) % 256
        self.sock.sendall(b"$%s#%02x" % (payload.encode(), checksum))

    def _packet(self):
        while True:
            start = self.pending.find(b"$")
            end = self.pending.find(b"#", start)
            if start >= 0 and end >= 0 and len(self.pending) >= end + 3:
                body = self.pending[start + 1:end]
                self.pending = self.pending[end + 3:]
                self.sock.sendall(b"+")
                return body.decode()
            chunk = self.sock.recv(4096)
            if not chunk:
                raise ConnectionError("the gdbstub closed the connection")
            self.pending += chunk

    def command(self, payload):
        self._send(payload)
        return self._packet()

    def set_register(self, number, value):
        reply = self.command("P%x=%s" % (number, value.to_bytes(4, "little").hex()))
        if reply != "OK":
            raise RuntimeError("setting register %d: %r" % (number, reply))

    def write(self, address, data):
        reply = self.command("M%x,%x:%s" % (address, len(data), data.hex()))
        if reply != "OK":
            raise RuntimeError("writing at 0x%x: %r" % (address, reply))

    def resume_and_detach(self):
        self.command("D")
        self.sock.close()
