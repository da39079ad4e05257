#!/usr/bin/python3
"""A small tunnelling proxy for tests: HTTP CONNECT, SOCKS 4, 4A and 5.

It tunnels only to the loopback host (127.0.0.1, localhost, ::1) and refuses
every other target. With --username the proxy demands credentials. One JSON
line per tunnel request goes to --record. See README.md beside this file.

Prints "READY <port>" once it listens on 127.0.0.1; runs until SIGTERM.
"""

import argparse
import base64
import binascii
import collections
import ipaddress
import selectors
import socket
import struct
import sys
import threading
import time
import traceback

from peer_common import Recorder, Stop, serve

LOCAL_NAMES = ("127.0.0.1", "localhost", "::1")
# Bounds on a client that stalls while it negotiates the tunnel.
NEGOTIATE_TIMEOUT = 10.0
CONNECT_TIMEOUT = 5.0
# A tunnel with no traffic in either direction for this long is dropped.
IDLE_TIMEOUT = 300.0
MAX_HEAD = 16384


def log(msg):
    sys.stderr.write("proxy_peer: %s\n" % msg)
    sys.stderr.flush()


class Refused(Exception):
    """The tunnel request is answered with a refusal."""


def is_local(host):
    return host in LOCAL_NAMES


def open_target(host, port):
    """Connects to a loopback target; None when nothing listens there.

    Only loopback addresses are ever dialled, whatever the caller checked."""
    addrs = {"localhost": ["127.0.0.1", "::1"], "127.0.0.1": ["127.0.0.1"], "::1": ["::1"]}.get(host, [])
    for a in addrs:
        fam = socket.AF_INET6 if ":" in a else socket.AF_INET
        s = socket.socket(fam, socket.SOCK_STREAM)
        s.settimeout(CONNECT_TIMEOUT)
        try:
            s.connect((a, port))
            s.settimeout(None)
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            return s
        except OSError:
            s.close()
    return None


class Session:
    def __init__(self, server, sock, number):
        self.server = server
        self.sock = sock
        self.n = number
        self.buf = bytearray()
        self.deadline = time.monotonic() + NEGOTIATE_TIMEOUT
        self.rec = None

    # --- reading while negotiating -------------------------------------------

    def fill(self):
        """Reads more bytes within the negotiation bound; False on EOF."""
        if self.server.stop.is_set():
            return False
        sel = selectors.DefaultSelector()
        try:
            sel.register(self.sock, selectors.EVENT_READ)
            sel.register(self.server.stop.r, selectors.EVENT_READ)
            left = self.deadline - time.monotonic()
            if left <= 0:
                raise Refused("client too slow")
            ready = sel.select(left)
        finally:
            sel.close()
        if not any(k.fileobj is self.sock for k, _ in ready):
            if self.server.stop.is_set():
                return False
            raise Refused("client too slow")
        data = self.sock.recv(65536)
        if not data:
            return False
        self.buf += data
        return True

    def take(self, n):
        while len(self.buf) < n:
            if not self.fill():
                raise EOFError()
        out = bytes(self.buf[:n])
        del self.buf[:n]
        return out

    def take_until(self, sep, limit):
        while True:
            i = self.buf.find(sep)
            if i >= 0:
                out = bytes(self.buf[:i])
                del self.buf[: i + len(sep)]
                return out
            if len(self.buf) > limit:
                raise Refused("request too long")
            if not self.fill():
                raise EOFError()

    def record(self, **kw):
        rec = {"mode": self.server.args.mode, "target_host": None, "target_port": None, "auth_user": None}
        rec.update(kw)
        self.server.rec.write(rec)

    # --- modes -------------------------------------------------------------------

    def run(self):
        try:
            handler = {
                "connect": self.http_connect,
                "socks4": self.socks4,
                "socks4a": self.socks4,
                "socks5": self.socks5,
            }[self.server.args.mode]
            target = handler()
            if target is not None:
                self.relay(target)
        except EOFError:
            pass
        except Refused as e:
            log("conn %d: refused: %s" % (self.n, e))
        except OSError as e:
            log("conn %d: %s" % (self.n, e))
        except Exception:
            log("conn %d: unexpected error:\n%s" % (self.n, traceback.format_exc()))
        finally:
            try:
                self.sock.close()
            except OSError:
                pass

    def http_connect(self):
        args = self.server.args
        while True:
            head = self.take_until(b"\r\n\r\n", MAX_HEAD).decode("latin-1")
            lines = head.split("\r\n")
            parts = lines[0].split(" ")
            headers = {}
            for line in lines[1:]:
                name, sep, value = line.partition(":")
                if sep:
                    headers[name.strip().lower()] = value.strip()
            if len(parts) != 3 or not parts[2].startswith("HTTP/1."):
                self.reply_http(400, "Bad Request")
                raise Refused("malformed request line")
            if parts[0] != "CONNECT":
                self.reply_http(405, "Method Not Allowed", [("Allow", "CONNECT")])
                raise Refused("method %s" % parts[0])
            host, port = split_authority(parts[1])
            user, password = None, None
            cred = headers.get("proxy-authorization", "")
            scheme, _, token = cred.partition(" ")
            if scheme.lower() == "basic":
                try:
                    user, _, password = base64.b64decode(token.strip(), validate=True).decode("utf-8").partition(":")
                except (binascii.Error, UnicodeDecodeError):
                    user = None
            auth_ok = args.username is None or (user == args.username and password == args.password)
            if port is None:
                self.record(target_host=host, auth_user=user, auth_ok=auth_ok, result="bad_target")
                self.reply_http(400, "Bad Request")
                raise Refused("bad target %r" % parts[1])
            if not auth_ok:
                self.record(target_host=host, target_port=port, auth_user=user, auth_ok=False, result="auth_failed")
                # The client may retry with credentials on the same connection.
                self.reply_http(
                    407, "Proxy Authentication Required", [("Proxy-Authenticate", 'Basic realm="proxy"')], keep=True
                )
                continue
            if not is_local(host):
                self.record(target_host=host, target_port=port, auth_user=user, auth_ok=True, result="forbidden")
                self.reply_http(403, "Forbidden")
                raise Refused("target %s not allowed" % host)
            target = open_target(host, port)
            if target is None:
                self.record(target_host=host, target_port=port, auth_user=user, auth_ok=True, result="unreachable")
                self.reply_http(502, "Bad Gateway")
                raise Refused("cannot reach %s:%d" % (host, port))
            self.record(target_host=host, target_port=port, auth_user=user, auth_ok=True, result="ok")
            self.sock.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            return target

    def reply_http(self, code, reason, extra=(), keep=False):
        lines = ["HTTP/1.1 %d %s" % (code, reason)]
        lines += ["%s: %s" % kv for kv in extra]
        lines += ["Content-Length: 0", "Connection: " + ("keep-alive" if keep else "close"), "", ""]
        self.sock.sendall("\r\n".join(lines).encode("latin-1"))

    def socks4(self):
        args = self.server.args
        ver, cmd, port = struct.unpack("!BBH", self.take(4))
        if ver != 4:
            raise Refused("SOCKS version %d" % ver)
        ip = self.take(4)
        user = self.take_until(b"\x00", 1024).decode("utf-8", errors="replace")
        host = socket.inet_ntoa(ip)
        # SOCKS 4 carries no password: the user id is the credential.
        auth_ok = args.username is None or user == args.username
        if ip[:3] == b"\x00\x00\x00" and ip[3] != 0:
            # SOCKS 4A: the name follows the user id.
            name = self.take_until(b"\x00", 1024).decode("utf-8", errors="replace")
            if args.mode != "socks4a":
                self.record(target_host=name, target_port=port, auth_user=user or None, auth_ok=auth_ok,
                            result="unsupported")
                self.reply_socks4(0x5B)
                raise Refused("SOCKS 4A request to a SOCKS 4 proxy")
            host = name
        if cmd != 1:
            self.record(target_host=host, target_port=port, auth_user=user or None, auth_ok=auth_ok,
                        result="unsupported")
            self.reply_socks4(0x5B)
            raise Refused("SOCKS 4 command %d" % cmd)
        if not auth_ok:
            self.record(target_host=host, target_port=port, auth_user=user or None, auth_ok=False,
                        result="auth_failed")
            self.reply_socks4(0x5D)
            raise Refused("wrong SOCKS 4 user id")
        if not is_local(host):
            self.record(target_host=host, target_port=port, auth_user=user or None, auth_ok=True, result="forbidden")
            self.reply_socks4(0x5B)
            raise Refused("target %s not allowed" % host)
        target = open_target(host, port)
        if target is None:
            self.record(target_host=host, target_port=port, auth_user=user or None, auth_ok=True,
                        result="unreachable")
            self.reply_socks4(0x5B)
            raise Refused("cannot reach %s:%d" % (host, port))
        self.record(target_host=host, target_port=port, auth_user=user or None, auth_ok=True, result="ok")
        self.reply_socks4(0x5A, target)
        return target

    def reply_socks4(self, code, target=None):
        port, ip = 0, b"\x00\x00\x00\x00"
        if target is not None and target.family == socket.AF_INET:
            a, port = target.getsockname()[:2]
            ip = socket.inet_aton(a)
        self.sock.sendall(struct.pack("!BBH", 0, code, port) + ip)

    def socks5(self):
        args = self.server.args
        ver, nmethods = struct.unpack("!BB", self.take(2))
        if ver != 5:
            raise Refused("SOCKS version %d" % ver)
        methods = self.take(nmethods)
        user = None
        if args.username is not None:
            if 2 not in methods:
                self.record(auth_ok=False, result="auth_failed")
                self.sock.sendall(b"\x05\xff")
                raise Refused("client offers no username/password method")
            method = 2
        elif 0 in methods:
            method = 0
        elif 2 in methods:
            # Credentials that nobody asked for are accepted as they come.
            method = 2
        else:
            self.sock.sendall(b"\x05\xff")
            raise Refused("no acceptable SOCKS 5 method")
        self.sock.sendall(bytes([5, method]))
        auth_ok = True
        if method == 2:
            sub, ulen = struct.unpack("!BB", self.take(2))
            user = self.take(ulen).decode("utf-8", errors="replace")
            (plen,) = struct.unpack("!B", self.take(1))
            password = self.take(plen).decode("utf-8", errors="replace")
            auth_ok = sub == 1 and (args.username is None or (user == args.username and password == args.password))
            if not auth_ok:
                # Recorded before the answer, like every refusal: a client
                # that has its answer finds the record written.
                self.record(auth_user=user, auth_ok=False, result="auth_failed")
                self.sock.sendall(b"\x01\x01")
                raise Refused("wrong SOCKS 5 credentials")
            self.sock.sendall(b"\x01\x00")
        ver, cmd, _, atyp = struct.unpack("!BBBB", self.take(4))
        if atyp == 1:
            host = socket.inet_ntoa(self.take(4))
        elif atyp == 3:
            (length,) = struct.unpack("!B", self.take(1))
            host = self.take(length).decode("utf-8", errors="replace")
        elif atyp == 4:
            host = str(ipaddress.IPv6Address(self.take(16)))
        else:
            self.reply_socks5(0x08)
            raise Refused("address type %d" % atyp)
        (port,) = struct.unpack("!H", self.take(2))
        if ver != 5 or cmd != 1:
            self.record(target_host=host, target_port=port, auth_user=user, auth_ok=auth_ok, result="unsupported")
            self.reply_socks5(0x07)
            raise Refused("SOCKS 5 command %d" % cmd)
        if not is_local(host):
            self.record(target_host=host, target_port=port, auth_user=user, auth_ok=auth_ok, result="forbidden")
            self.reply_socks5(0x02)
            raise Refused("target %s not allowed" % host)
        target = open_target(host, port)
        if target is None:
            self.record(target_host=host, target_port=port, auth_user=user, auth_ok=auth_ok, result="unreachable")
            self.reply_socks5(0x05)
            raise Refused("cannot reach %s:%d" % (host, port))
        self.record(target_host=host, target_port=port, auth_user=user, auth_ok=auth_ok, result="ok")
        self.reply_socks5(0x00, target)
        return target

    def reply_socks5(self, code, target=None):
        addr = b"\x01\x00\x00\x00\x00\x00\x00"
        if target is not None:
            a, port = target.getsockname()[:2]
            if target.family == socket.AF_INET6:
                addr = b"\x04" + ipaddress.IPv6Address(a).packed + struct.pack("!H", port)
            else:
                addr = b"\x01" + socket.inet_aton(a) + struct.pack("!H", port)
        self.sock.sendall(bytes([5, code, 0]) + addr)

    # --- the tunnel ---------------------------------------------------------------

    def relay(self, target):
        """Copies bytes both ways until both sides have closed."""
        late = None
        if self.server.args.latency > 0:
            late = Delayed(self.sock, self.server.args.latency / 1000.0)
        try:
            if self.buf:
                target.sendall(bytes(self.buf))
                self.buf.clear()
            peers = {self.sock: target, target: self.sock}
            open_in = {self.sock, target}
            sel = selectors.DefaultSelector()
            for s in open_in:
                sel.register(s, selectors.EVENT_READ)
            sel.register(self.server.stop.r, selectors.EVENT_READ)
            last = time.monotonic()
            while open_in and not self.server.stop.is_set():
                ready = sel.select(5.0)
                if not ready and time.monotonic() - last > IDLE_TIMEOUT:
                    break
                for key, _ in ready:
                    src = key.fileobj
                    if src not in open_in:
                        continue
                    try:
                        data = src.recv(65536)
                    except OSError:
                        data = b""
                    dst = peers[src]
                    if data:
                        last = time.monotonic()
                        if late is not None and src is target:
                            late.put(data)
                            continue
                        try:
                            dst.sendall(data)
                        except OSError:
                            open_in.clear()
                            break
                    else:
                        # Pass the half-close on.
                        open_in.discard(src)
                        sel.unregister(src)
                        if late is not None and src is target:
                            late.put(None)
                            continue
                        try:
                            dst.shutdown(socket.SHUT_WR)
                        except OSError:
                            pass
            sel.close()
        finally:
            if late is not None:
                late.finish(self.server.stop)
            target.close()


class Delayed:
    """Hands bytes on to a socket a fixed time after they came: a slow way
    back from the target. None in the queue passes the half-close on."""

    def __init__(self, sock, delay):
        self.sock = sock
        self.delay = delay
        self.queue = collections.deque()
        self.cv = threading.Condition()
        self.closed = False
        self.thread = threading.Thread(target=self.run, name="delayed", daemon=True)
        self.thread.start()

    def put(self, data):
        with self.cv:
            self.queue.append((time.monotonic() + self.delay, data))
            self.cv.notify()

    def finish(self, stop):
        """Lets what is queued go out (at once on stop), then ends the thread."""
        with self.cv:
            if stop.is_set():
                self.queue.clear()
            self.closed = True
            self.cv.notify()
        self.thread.join(self.delay + 5.0)

    def run(self):
        while True:
            with self.cv:
                if not self.queue:
                    if self.closed:
                        return
                    self.cv.wait(1.0)
                    continue
                due, data = self.queue[0]
                left = due - time.monotonic()
                if left > 0:
                    self.cv.wait(left)
                    continue
                self.queue.popleft()
            try:
                if data is None:
                    self.sock.shutdown(socket.SHUT_WR)
                else:
                    self.sock.sendall(data)
            except OSError:
                with self.cv:
                    self.queue.clear()
                    self.closed = True
                return


def split_authority(text):
    """"host:port" or "[v6]:port" -> (host, port or None)."""
    if text.startswith("["):
        host, _, rest = text[1:].partition("]")
        port = rest[1:] if rest.startswith(":") else ""
    else:
        host, _, port = text.rpartition(":")
    if not port.isdigit() or not 0 < int(port) < 65536:
        return text, None
    return host, int(port)


class Server:
    def __init__(self, args):
        self.args = args
        self.rec = Recorder(args.record)
        self.stop = Stop()

    def handle(self, sock, addr, number):
        sock.setblocking(True)
        Session(self, sock, number).run()


def main():
    p = argparse.ArgumentParser(description="tunnelling test proxy")
    p.add_argument("--mode", required=True, choices=("connect", "socks4", "socks4a", "socks5"))
    p.add_argument("--username")
    p.add_argument("--password", default="")
    p.add_argument("--record")
    p.add_argument("--latency", type=int, default=0, help="ms by which bytes from the target reach the client late")
    args = p.parse_args()
    server = Server(args)
    serve(server.stop, server.handle, log)
    server.rec.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
