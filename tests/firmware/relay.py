"""A faulty serial line between a host and the board: a relay from a new
pseudo-terminal (the host's end) to the board's line that corrupts bytes
and stalls inside what it forwards, as a noisy cable or a USB-serial
adapter that pauses would."""

import os
import random
import select
import threading
import time
import tty


class FaultyLine:
    def __init__(self, board_path, corrupt=0.01, pause_every=8, pause_s=0.25, seed=26):
        self.rng = random.Random(seed)
        self.corrupt = corrupt
        self.pause_every = pause_every
        self.pause_s = pause_s
        self.board = os.open(board_path, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(self.board)
        self.master, self.slave = os.openpty()
        tty.setraw(self.slave)
        self.path = os.ttyname(self.slave)
        self.corrupted = self.paused = 0
        self.faulty = False  # set once the connection's handshake is through
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _damage(self, data):
        if not self.faulty:
            return data
        data = bytearray(data)
        for i in range(len(data)):
            if self.rng.random() < self.corrupt:
                data[i] ^= 1 << self.rng.randrange(8)
                self.corrupted += 1
        return bytes(data)

    def _run(self):
        chunks = 0
        while not self.stop.is_set():
            ready, _, _ = select.select([self.master, self.board], [], [], 0.05)
            for source in ready:
                try:
                    data = os.read(source, 4096)
                except OSError:  # the host's end is closed between connections
                    time.sleep(0.01)
                    continue
                data = self._damage(data)
                if source == self.board:
                    os.write(self.master, data)
                    continue
                chunks += self.faulty
                if self.faulty and chunks % self.pause_every == 0 and len(data) > 1:
                    # A stall inside the frame, longer than the device's pause.
                    cut = self.rng.randrange(1, len(data))
                    os.write(self.board, data[:cut])
                    time.sleep(self.pause_s)
                    data = data[cut:]
                    self.paused += 1
                os.write(self.board, data)

    def close(self):
        self.stop.set()
        self.thread.join(5)
        for fd in (self.master, self.slave, self.board):
            os.close(fd)
