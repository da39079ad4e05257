"""What the test peers share: the record file, the stop flag, and the
listening loop that prints "READY <port>" and hands each connection to a
thread of its own."""

import json
import os
import selectors
import signal
import socket
import sys
import threading
import time

# How long a stopping peer waits for its connection threads.
JOIN_TIMEOUT = 3.0


def dump(obj):
    return json.dumps(obj, ensure_ascii=False, separators=(",", ":"))


class Recorder:
    """Appends JSON lines, flushed after each, from any thread."""

    def __init__(self, path):
        self._lock = threading.Lock()
        self._file = open(path, "a", encoding="utf-8") if path else None

    def write(self, obj):
        line = dump(obj)
        with self._lock:
            if self._file:
                self._file.write(line + "\n")
                self._file.flush()
        return line

    def close(self):
        with self._lock:
            if self._file:
                self._file.close()
                self._file = None


class Stop:
    """A stop flag that every selector can wait on: a pipe whose write end is
    closed on stop, so its read end stays readable."""

    def __init__(self):
        self.r, self._w = os.pipe()
        os.set_blocking(self.r, False)
        self._done = False

    def set(self):
        # Runs in a signal handler: no lock, closing twice is harmless.
        if not self._done:
            self._done = True
            try:
                os.close(self._w)
            except OSError:
                pass

    def is_set(self):
        return self._done


def serve(stop, handle, log):
    """Listens on 127.0.0.1 port 0, prints the READY line and runs
    handle(sock, addr, number) on a thread per connection until stop; SIGTERM
    and SIGINT set stop."""
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    lsock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    lsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    lsock.bind(("127.0.0.1", 0))
    lsock.listen(128)
    lsock.setblocking(False)
    sys.stdout.write("READY %d\n" % lsock.getsockname()[1])
    sys.stdout.flush()
    sel = selectors.DefaultSelector()
    sel.register(lsock, selectors.EVENT_READ)
    sel.register(stop.r, selectors.EVENT_READ)
    threads = []
    count = 0
    while not stop.is_set():
        for key, _ in sel.select(1.0):
            if key.fileobj is not lsock:
                continue
            try:
                sock, addr = lsock.accept()
            except (BlockingIOError, InterruptedError):
                continue
            except OSError as e:
                log("accept failed: %s" % e)
                continue
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            count += 1
            t = threading.Thread(target=handle, args=(sock, addr, count), name="conn-%d" % count, daemon=True)
            threads = [x for x in threads if x.is_alive()]
            threads.append(t)
            t.start()
    sel.close()
    lsock.close()
    deadline = time.monotonic() + JOIN_TIMEOUT
    for t in threads:
        t.join(max(0.0, deadline - time.monotonic()))
    log("stopped")
