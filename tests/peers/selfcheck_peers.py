#!/usr/bin/python3
"""Self-check of the test peers h2_peer.py and proxy_peer.py.

Starts each peer the way the C++ tests do (port 0, READY line), drives every
path and mode with a client on python3-h2 and the ssl module, and checks both
the answers and the record files. Exits 0 when every check passes.
"""

import base64
import gzip
import ipaddress
import json
import os
import select
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import threading
import time
import traceback
import zlib

import h2.config
import h2.connection
import h2.events
import h2.exceptions
import h2.settings
import hyperframe.frame

HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON = "/usr/bin/python3"
TEXT = "Grüße, €uro ✓"
WAIT = 20.0  # bound on every single wait of this script (generous: CI machines may be loaded)


class CheckFailed(Exception):
    pass


def expect(cond, what):
    if not cond:
        raise CheckFailed(what)


def expect_eq(got, want, what):
    if got != want:
        raise CheckFailed("%s: got %r, want %r" % (what, got, want))


def run(argv):
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30)


def make_pki(d):
    """A CA, a server certificate for localhost/127.0.0.1 and a client one."""

    def key(path):
        run(["openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", path])

    ca_key, ca = os.path.join(d, "ca.key"), os.path.join(d, "ca.pem")
    key(ca_key)
    run(["openssl", "req", "-x509", "-new", "-key", ca_key, "-out", ca, "-days", "2", "-subj", "/CN=Selfcheck CA",
         "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"])

    def issue(name, ext):
        k, csr, crt, extf = (os.path.join(d, name + s) for s in (".key", ".csr", ".pem", ".ext"))
        key(k)
        run(["openssl", "req", "-new", "-key", k, "-out", csr, "-subj", "/CN=" + name])
        with open(extf, "w") as f:
            f.write(ext)
        run(["openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-out", crt,
             "-days", "2", "-extfile", extf])
        return crt, k

    server = issue("localhost", "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\n"
                   "extendedKeyUsage=serverAuth\nsubjectAltName=DNS:localhost,IP:127.0.0.1\n")
    client = issue("selfcheck-client", "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\n"
                   "extendedKeyUsage=clientAuth\n")
    return ca, server, client


class Peer:
    """A peer process started on port 0; waits for its READY line."""

    def __init__(self, script, args, logdir):
        self.log_path = os.path.join(logdir, "%s-%d.log" % (script, time.monotonic_ns()))
        self.log = open(self.log_path, "wb")
        self.proc = subprocess.Popen([PYTHON, os.path.join(HERE, script)] + args, stdout=subprocess.PIPE,
                                     stderr=self.log, stdin=subprocess.DEVNULL)
        ready, _, _ = select.select([self.proc.stdout], [], [], 20)
        line = self.proc.stdout.readline().decode() if ready else ""
        if not line.startswith("READY "):
            self.stop()
            raise CheckFailed("%s did not become ready: %r\n%s" % (script, line, self.log_text()))
        self.port = int(line.split()[1])

    def log_text(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode(errors="replace")

    def stop(self):
        """SIGTERM; returns (exit code, seconds it took)."""
        if self.proc.poll() is not None:
            return self.proc.returncode, 0.0
        t = time.monotonic()
        self.proc.send_signal(signal.SIGTERM)
        try:
            rc = self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            rc = self.proc.wait()
        self.log.close()
        return rc, time.monotonic() - t


def read_records(path):
    if not os.path.exists(path):
        return []
    with open(path, encoding="utf-8") as f:
        return [json.loads(line) for line in f if line.strip()]


def wait_records(path, pred, what):
    """Records are written by the peer's own threads: wait for the one wanted."""
    deadline = time.monotonic() + WAIT
    while True:
        recs = [r for r in read_records(path) if pred(r)]
        if recs:
            return recs
        if time.monotonic() > deadline:
            raise CheckFailed("no record for " + what)
        time.sleep(0.01)


class Response:
    def __init__(self):
        self.status = None
        self.headers = []
        self.body = bytearray()
        self.done = False
        self.reset = None  # error code of a RST_STREAM from the server
        self.pushes = {}  # promised stream id -> Response, with .request_headers

    def header(self, name):
        for k, v in self.headers:
            if k == name:
                return v
        return None


class Client:
    """A small HTTP/2 client on python3-h2 over TLS, for driving the peer."""

    def __init__(self, port, ca, alpn=("h2",), cert=None, sock=None, enable_push=True, sni="localhost"):
        ctx = ssl.create_default_context(cafile=ca)
        ctx.set_alpn_protocols(list(alpn))
        if cert:
            ctx.load_cert_chain(*cert)
        raw = sock or socket.create_connection(("127.0.0.1", port), timeout=WAIT)
        raw.settimeout(WAIT)
        raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.sock = ctx.wrap_socket(raw, server_hostname=sni)
        self.alpn = self.sock.selected_alpn_protocol()
        self.h2 = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True, header_encoding="utf-8"))
        self.h2.local_settings = h2.settings.Settings(
            client=True, initial_values={h2.settings.SettingCodes.ENABLE_PUSH: int(enable_push)})
        self.h2.initiate_connection()
        self.responses = {}
        self.terminated = None  # ConnectionTerminated event
        self.eof = False
        self.pings = 0
        self.send()

    def send(self):
        data = self.h2.data_to_send()
        if data:
            try:
                self.sock.sendall(data)
            except (ssl.SSLError, OSError):
                # The peer ended the connection (on command): nothing more goes.
                self.eof = True

    def request(self, method, path, headers=(), body=None, frames=None, content_length=True):
        sid = self.h2.get_next_available_stream_id()
        hdrs = [(":method", method), (":path", path), (":scheme", "https"), (":authority", "localhost")]
        if body is not None and content_length:
            hdrs.append(("content-length", str(len(body))))
        hdrs += list(headers)
        self.h2.send_headers(sid, hdrs, end_stream=body is None)
        self.responses[sid] = Response()
        self.send()
        if body is not None:
            sizes = frames or [len(body)]
            pos = 0
            for i, n in enumerate(sizes):
                chunk = body[pos:pos + n]
                pos += n
                def room():
                    return min(self.h2.local_flow_control_window(sid), self.h2.max_outbound_frame_size)

                if not self.pump(lambda: room() >= len(chunk), WAIT):
                    raise CheckFailed("no window for a frame of %d bytes" % len(chunk))
                self.h2.send_data(sid, chunk, end_stream=(i == len(sizes) - 1))
                self.send()
        return sid

    def get(self, path, headers=()):
        sid = self.request("GET", path, headers)
        return self.wait(sid)

    def wait(self, sid, timeout=WAIT):
        r = self.responses[sid]
        self.pump(lambda: r.done or r.reset is not None or self.terminated is not None or self.eof, timeout)
        return r

    def pump(self, until, timeout):
        deadline = time.monotonic() + timeout
        while not until():
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            if not self.sock.pending():
                ready, _, _ = select.select([self.sock], [], [], left)
                if not ready:
                    return False
            try:
                data = self.sock.recv(65536)
            except (ssl.SSLError, OSError):
                data = b""
            if not data:
                self.eof = True
                return until()
            for ev in self.h2.receive_data(data):
                self.on_event(ev)
            self.send()
        return True

    def on_event(self, ev):
        if isinstance(ev, h2.events.ResponseReceived):
            r = self.responses.setdefault(ev.stream_id, Response())
            r.headers = list(ev.headers)
            r.status = int(r.header(":status"))
        elif isinstance(ev, h2.events.DataReceived):
            self.responses.setdefault(ev.stream_id, Response()).body += ev.data
            self.h2.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
        elif isinstance(ev, h2.events.StreamEnded):
            self.responses.setdefault(ev.stream_id, Response()).done = True
        elif isinstance(ev, h2.events.StreamReset):
            self.responses.setdefault(ev.stream_id, Response()).reset = int(ev.error_code)
        elif isinstance(ev, h2.events.PushedStreamReceived):
            p = Response()
            p.request_headers = list(ev.headers)
            self.responses[ev.pushed_stream_id] = p
            self.responses[ev.parent_stream_id].pushes[ev.pushed_stream_id] = p
        elif isinstance(ev, h2.events.ConnectionTerminated):
            self.terminated = ev
        elif isinstance(ev, h2.events.PingAckReceived):
            self.pings += 1

    def close(self):
        try:
            self.h2.close_connection()
            self.send()
        except (OSError, h2.exceptions.ProtocolError):
            pass
        self.sock.close()


def json_body(r):
    return json.loads(bytes(r.body).decode("utf-8"))


# --- checks on the HTTP/2 peer ------------------------------------------------------


def check_h2_paths(env):
    rec = env["rec"]
    c = Client(env["port"], env["ca"])
    expect_eq(c.alpn, "h2", "negotiated protocol")

    r = c.get("/echo?x=1", [("x-first", "a"), ("x-second", "b")])
    expect_eq(r.status, 200, "/echo status")
    expect_eq(r.header("content-type"), "application/json; charset=utf-8", "/echo content-type")
    echoed = json_body(r)
    recorded = wait_records(rec, lambda x: x.get("event") == "request" and x.get("stream") == 1, "echo request")
    expect_eq(echoed, recorded[-1], "/echo body equals the record line")
    expect_eq([h[0] for h in echoed["headers"]],
              [":method", ":path", ":scheme", ":authority", "x-first", "x-second"], "header order")
    expect_eq((echoed["method"], echoed["path"], echoed["scheme"], echoed["authority"]),
              ("GET", "/echo?x=1", "https", "localhost"), "pseudo-header fields")
    expect_eq((echoed["end_stream_on_headers"], echoed["data_frames"], echoed["body_b64"], echoed["content_length"]),
              (True, [], "", None), "bodiless request fields")

    body = bytes(range(256)) * 4
    sid = c.request("POST", "/echo", [("content-type", "application/octet-stream")], body, frames=[100, 900, 24])
    e = json_body(c.wait(sid))
    expect_eq(e["data_frames"], [100, 900, 24], "DATA frame sizes")
    expect_eq(base64.b64decode(e["body_b64"]), body, "request body")
    expect_eq((e["end_stream_on_headers"], e["content_length"], e["method"]), (False, "1024", "POST"),
              "request with body")

    big = os.urandom(300000)  # beyond the initial windows: needs the peer's WINDOW_UPDATEs
    sid = c.request("PUT", "/echo", body=big, frames=[16384] * (len(big) // 16384) + [len(big) % 16384])
    e = json_body(c.wait(sid))
    expect_eq(base64.b64decode(e["body_b64"]), big, "large request body")

    cases = [
        ("/status/418", 418, "text/plain; charset=utf-8", b"status 418"),
        ("/status/503", 503, "text/plain; charset=utf-8", b"status 503"),
        ("/status/204", 204, "text/plain; charset=utf-8", b""),
        ("/redirect", 302, "text/plain; charset=utf-8", b"moved"),
        ("/nowhere", 404, "text/plain; charset=utf-8", b"not found"),
        ("/status/abc", 404, "text/plain; charset=utf-8", b"not found"),
        ("/text/klingon", 404, "text/plain; charset=utf-8", b"not found"),
        ("/text/none", 200, "text/plain", TEXT.encode("iso-8859-1", "replace")),
    ]
    for cs in ("utf-8", "utf-16le", "utf-16be", "us-ascii", "iso-8859-1", "utf-7"):
        cases.append(("/text/" + cs, 200, "text/plain; charset=" + cs, TEXT.encode(cs, "replace")))
    for path, status, ctype, want in cases:
        r = c.get(path)
        expect_eq((r.status, r.header("content-type"), bytes(r.body)), (status, ctype, want), path)
        expect_eq(r.header("content-length"), str(len(want)), path + " content-length")
    expect_eq(TEXT.encode("us-ascii", "replace"), b"Gr??e, ?uro ?", "us-ascii stand-ins")
    expect_eq(c.get("/redirect").header("location"), "/echo", "redirect location")
    r = c.wait(c.request("HEAD", "/status/418"))
    expect_eq((r.status, r.header("content-length"), bytes(r.body)), (418, "10", b""), "HEAD has no body")

    want_json = {"compressed": True, "text": "Grüße"}
    r = c.get("/gzip")
    expect_eq((r.status, r.header("content-encoding")), (200, "gzip"), "/gzip headers")
    expect_eq(json.loads(gzip.decompress(bytes(r.body))), want_json, "/gzip body")
    r = c.get("/deflate")
    expect_eq((r.status, r.header("content-encoding")), (200, "deflate"), "/deflate headers")
    expect_eq(json.loads(zlib.decompress(bytes(r.body))), want_json, "/deflate body is zlib-wrapped")

    n = 200001
    r = c.get("/big/%d" % n)
    expect_eq((r.status, len(r.body)), (200, n), "/big length")
    expect_eq(bytes(r.body), (b"0123456789" * 20001)[:n], "/big content")

    t = time.monotonic()
    r = c.get("/slow/300")
    took = time.monotonic() - t
    expect(r.status == 200 and took >= 0.3, "/slow/300 answered after %.3f s" % took)
    expect_eq(json_body(r)["path"], "/slow/300", "/slow echoes")

    r = c.get("/rst/8")
    expect_eq((r.reset, r.status), (8, None), "/rst/8")
    r = c.get("/rst/99")
    expect_eq(r.reset, 99, "/rst with a code beyond the table")

    r = c.get("/auth401")
    expect_eq((r.status, r.header("www-authenticate"), bytes(r.body)), (401, 'Bearer realm="peer"', b"unauthorized"),
              "/auth401 default")
    r = c.get("/auth401?scheme=Basic%20realm%3D%22x%22")
    expect_eq(r.header("www-authenticate"), 'Basic realm="x"', "/auth401 scheme parameter")
    r = c.get("/auth401?scheme=Bearer%0d%0aset-cookie:%20x")
    expect("\r" not in r.header("www-authenticate") and "\n" not in r.header("www-authenticate"),
           "/auth401 keeps line breaks out of the header")
    r = c.get("/auth401", [("authorization", "Bearer t0k")])
    expect_eq((r.status, json_body(r)["path"]), (200, "/auth401"), "/auth401 with authorization")

    # Stall, then the client cancels it; and a PING.
    sid = c.request("GET", "/stall")
    c.wait(sid, 0.3)
    expect(not c.responses[sid].done and c.responses[sid].status is None, "/stall answered")
    c.h2.reset_stream(sid, 8)
    c.h2.ping(b"selfchek")
    c.send()
    c.pump(lambda: c.pings == 1, WAIT)
    expect_eq(c.pings, 1, "PING acknowledged")
    wait_records(rec, lambda x: x.get("event") == "rst" and x.get("stream") == sid and x.get("error_code") == 8,
                 "client RST_STREAM")
    conn = recorded[-1]["conn"]
    wait_records(rec, lambda x: x.get("event") == "ping" and x.get("conn") == conn, "client PING")
    settings = wait_records(rec, lambda x: x.get("event") == "settings" and x.get("conn") == conn, "client SETTINGS")
    expect_eq(settings[0]["settings"].get("ENABLE_PUSH"), 1, "recorded client SETTINGS")
    # The connection still serves after all of that.
    expect_eq(c.get("/echo").status, 200, "echo after reset and ping")
    c.close()
    connects = wait_records(rec, lambda x: x.get("event") == "connect" and x.get("conn") == conn, "connect")
    expect_eq((connects[0]["alpn"], connects[0]["sni"]), ("h2", "localhost"), "connect record")
    wait_records(rec, lambda x: x.get("event") == "close" and x.get("conn") == conn, "close")


def check_h2_push(env):
    c = Client(env["port"], env["ca"])
    r = c.get("/push")
    expect_eq((r.status, json_body(r)["path"]), (200, "/push"), "/push answers like /echo")
    expect_eq(len(r.pushes), 1, "one push promise")
    (pid, p), = r.pushes.items()
    c.wait(pid)
    expect_eq(dict(p.request_headers).get(":path"), "/pushed", "promised path")
    expect_eq((p.status, bytes(p.body)), (200, b"pushed body"), "pushed response")
    # A refusal that arrives after the pushed stream ended is still recorded,
    # and the connection goes on.
    rst = hyperframe.frame.RstStreamFrame(pid)
    rst.error_code = 7
    c.sock.sendall(rst.serialize())
    expect_eq(c.get("/echo").status, 200, "echo after a late RST_STREAM")
    conn = json_body(r)["conn"]
    wait_records(env["rec"], lambda x: x.get("event") == "rst" and x.get("conn") == conn and x.get("stream") == pid
                 and x.get("error_code") == 7, "late RST_STREAM on the pushed stream")
    c.close()
    # A client that disabled push gets no promise.
    c = Client(env["port"], env["ca"], enable_push=False)
    r = c.get("/push")
    expect_eq((r.status, len(r.pushes)), (200, 0), "/push with push disabled")
    c.close()


def check_h2_goaway(env):
    c = Client(env["port"], env["ca"])
    expect_eq(c.get("/echo").status, 200, "first request")
    sid = c.request("GET", "/goaway/11")
    c.wait(sid)
    expect(c.terminated is not None, "GOAWAY received")
    expect_eq((c.terminated.error_code, c.terminated.last_stream_id), (11, 1), "GOAWAY code and last stream")
    # Answer like the real client does; the peer then closes.
    c.h2.close_connection(error_code=0, additional_data=b"bye")
    c.send()
    c.pump(lambda: c.eof, WAIT)
    expect(c.eof, "connection closed after GOAWAY")
    c.sock.close()
    conn = wait_records(env["rec"], lambda x: x.get("event") == "request" and x.get("path") == "/goaway/11",
                        "goaway request")[0]["conn"]
    g = wait_records(env["rec"], lambda x: x.get("event") == "goaway" and x.get("conn") == conn, "client GOAWAY")
    expect_eq((g[0]["error_code"], g[0]["debug_data"]), (0, "bye"), "recorded client GOAWAY")
    # GOAWAY as the first request: nothing processed before it.
    c = Client(env["port"], env["ca"])
    c.wait(c.request("GET", "/goaway/0"))
    expect(c.terminated is not None and c.terminated.last_stream_id == 0, "GOAWAY last stream 0")
    c.sock.close()


def check_h2_drop(env):
    c = Client(env["port"], env["ca"])
    sid = c.request("GET", "/drop")
    r = c.wait(sid)
    c.pump(lambda: c.eof, WAIT)
    expect_eq((r.status, r.header("content-length"), len(r.body), r.done), (200, "1000", 500, False), "/drop")
    expect(c.eof and c.terminated is None, "/drop closes without GOAWAY")
    c.sock.close()


def check_h2_abrupt_ends(env):
    for path in ("/reset", "/fin"):
        c = Client(env["port"], env["ca"])
        r = c.wait(c.request("GET", path))
        c.pump(lambda: c.eof, WAIT)
        expect(c.eof and c.terminated is None and not r.done, "%s ends without GOAWAY" % path)
        c.sock.close()
    # The kept connection is closed after its answer, without GOAWAY.
    c = Client(env["port"], env["ca"])
    r = c.get("/idle-close/50")
    expect_eq((r.status, r.done), (200, True), "/idle-close answered")
    c.pump(lambda: c.eof, WAIT)
    expect(c.eof and c.terminated is None, "/idle-close closes without GOAWAY")
    c.sock.close()
    # The answer and the GOAWAY that lets it finish.
    c = Client(env["port"], env["ca"])
    r = c.get("/echo-goaway")
    c.pump(lambda: c.terminated is not None, WAIT)
    expect_eq(r.status, 200, "/echo-goaway answered")
    expect(c.terminated is not None and c.terminated.last_stream_id == 1 and c.terminated.error_code == 0,
           "/echo-goaway sends GOAWAY NO_ERROR with its stream as the last")
    c.sock.close()


def check_h2_closing_modes(env):
    # The answer, then no more requests taken, then GOAWAY with the answered
    # stream the last: a request sent meanwhile is recorded unprocessed.
    c = Client(env["port"], env["ca"])
    r = c.get("/reply-then-goaway/50?sc")
    expect_eq(r.status, 200, "/reply-then-goaway answered")
    late = c.request("GET", "/echo?sc-late")
    c.pump(lambda: c.terminated is not None, WAIT)
    expect(c.terminated is not None and (c.terminated.error_code, c.terminated.last_stream_id) == (0, 1),
           "/reply-then-goaway sends GOAWAY NO_ERROR with its stream the last")
    expect(not c.responses[late].done, "the later request is not answered")
    c.close()
    wait_records(env["rec"], lambda x: x.get("event") == "unprocessed" and x.get("path") == "/echo?sc-late",
                 "unprocessed request")
    # ENHANCE_YOUR_CALM that covers the stream, and its answer after it.
    c = Client(env["port"], env["ca"])
    sid = c.request("GET", "/calm-then-reply/20")
    c.pump(lambda: c.terminated is not None, WAIT)
    expect(c.terminated is not None and c.terminated.error_code == 11 and c.terminated.last_stream_id == sid
           and c.terminated.additional_data == b"too_many_pings", "/calm-then-reply sends ENHANCE_YOUR_CALM first")
    c.sock.close()
    # Refused once (GOAWAY below it), taken the next time.
    c = Client(env["port"], env["ca"])
    r = c.get("/calm-once?sc")
    expect(c.terminated is not None and c.terminated.error_code == 11 and c.terminated.last_stream_id == 0
           and not r.done, "/calm-once refuses the first time")
    c.sock.close()
    c = Client(env["port"], env["ca"])
    expect_eq(c.get("/calm-once?sc").status, 200, "/calm-once takes it the second time")
    c.close()


def check_h2_many(env):
    errors = []

    def worker(i):
        try:
            c = Client(env["port"], env["ca"])
            sids = [c.request("GET", "/echo?w=%d&k=%d" % (i, k)) for k in range(5)]
            for sid in sids:
                r = c.wait(sid)
                if r.status != 200 or json_body(r)["stream"] != sid:
                    errors.append("worker %d stream %d" % (i, sid))
            c.close()
        except Exception as e:
            errors.append("worker %d: %r" % (i, e))

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(16)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(WAIT * 2)
    expect(not errors and not any(t.is_alive() for t in threads), "parallel connections: %s" % errors)


def check_h2_misbehaving_clients(env):
    port = env["port"]
    for _ in range(5):
        socket.create_connection(("127.0.0.1", port), timeout=WAIT).close()
    s = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
    s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")  # plain HTTP on the TLS port
    try:
        s.recv(100)
    except OSError:
        pass
    s.close()
    s = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
    s.sendall(b"\x16\x03\x01\x00")  # half a ClientHello, then gone
    s.close()
    # A protocol error: DATA on stream 0 right after the preface.
    c = Client(port, env["ca"])
    c.sock.sendall(b"\x00\x00\x01\x00\x00\x00\x00\x00\x00x")
    c.pump(lambda: c.terminated is not None or c.eof, WAIT)
    expect(c.terminated is not None and c.terminated.error_code == 1, "GOAWAY PROTOCOL_ERROR for DATA on stream 0")
    c.sock.close()
    # A client that leaves in the middle of a large response.
    c = Client(port, env["ca"])
    c.request("GET", "/big/1000000")
    c.sock.close()
    # The peer still serves.
    c = Client(port, env["ca"])
    expect_eq(c.get("/echo").status, 200, "echo after misbehaving clients")
    c.close()


def check_h2_sigterm(env, peer):
    c = Client(env["port"], env["ca"])
    sid = c.request("GET", "/stall")
    c.wait(sid, 0.1)
    rc, took = peer.stop()
    expect_eq(rc, 0, "exit code on SIGTERM")
    expect(took < 10.0, "SIGTERM exit took %.2f s" % took)
    c.pump(lambda: c.eof, WAIT)
    expect(c.terminated is not None and c.terminated.error_code == 0, "GOAWAY NO_ERROR on stop")
    c.sock.close()
    recs = read_records(env["rec"])
    opened = {r["conn"] for r in recs if r["event"] == "connect"}
    closed = {r["conn"] for r in recs if r["event"] == "close"}
    expect_eq(opened - closed, set(), "every connect has its close")


def check_h2_alpn_http11(env):
    c = Client(env["port"], env["ca"], alpn=("h2", "http/1.1"))
    expect_eq(c.alpn, "http/1.1", "ALPN when the server offers only http/1.1")
    c.sock.close()
    c = Client(env["port"], env["ca"], alpn=("h2",))
    expect_eq(c.alpn, None, "no ALPN agreed")
    c.sock.close()
    recs = wait_records(env["rec"], lambda x: x.get("event") == "connect" and x.get("conn") == 2, "second connect")
    expect_eq(recs[0]["alpn"], None, "recorded ALPN")
    recs = wait_records(env["rec"], lambda x: x.get("event") == "connect" and x.get("conn") == 1, "first connect")
    expect_eq(recs[0]["alpn"], "http/1.1", "recorded ALPN http/1.1")


def check_h2_first_frame_ping(env):
    ctx = ssl.create_default_context(cafile=env["ca"])
    ctx.set_alpn_protocols(["h2"])
    s = ctx.wrap_socket(socket.create_connection(("127.0.0.1", env["port"]), timeout=WAIT),
                        server_hostname="localhost")
    s.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + b"\x00\x00\x00\x04\x00\x00\x00\x00\x00")
    buf = b""
    while len(buf) < 9 + 8 + 9:
        data = s.recv(4096)
        if not data:
            break
        buf += data
    first_type = buf[3] if len(buf) > 3 else None
    second_type = buf[9 + 8 + 3] if len(buf) > 20 else None
    expect_eq((first_type, second_type), (6, 4), "first frame PING, then SETTINGS")
    s.close()


def check_h2_client_cert(env):
    c = Client(env["port"], env["ca"], cert=env["client"])
    expect_eq(c.get("/echo").status, 200, "request with a client certificate")
    c.close()
    recs = wait_records(env["rec"], lambda x: x.get("event") == "connect", "connect")
    expect_eq(recs[0].get("client_cn"), "selfcheck-client", "recorded client certificate")
    failed = False
    try:
        c = Client(env["port"], env["ca"])
        # With TLS 1.3 the refusal arrives after the handshake.
        r = c.get("/echo")
        failed = r.status is None
    except (ssl.SSLError, OSError):
        failed = True
    expect(failed, "a client without a certificate is refused")


# --- checks on the proxy --------------------------------------------------------------


def recv_exact(s, n):
    buf = b""
    while len(buf) < n:
        data = s.recv(n - len(buf))
        if not data:
            raise CheckFailed("proxy closed after %d of %d bytes" % (len(buf), n))
        buf += data
    return buf


def http_connect(port, target, auth=None):
    s = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
    req = "CONNECT %s HTTP/1.1\r\nHost: %s\r\n" % (target, target)
    if auth:
        req += "Proxy-Authorization: Basic %s\r\n" % base64.b64encode(("%s:%s" % auth).encode()).decode()
    s.sendall((req + "\r\n").encode())
    head = b""
    while b"\r\n\r\n" not in head:
        data = s.recv(1)
        if not data:
            break
        head += data
    status = int(head.split(b" ")[1]) if head else None
    return s, status, head.decode("latin-1")


def socks4(port, host, tport, user="", four_a=False):
    s = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
    ip = b"\x00\x00\x00\x01" if four_a else socket.inet_aton(host)
    msg = struct.pack("!BBH", 4, 1, tport) + ip + user.encode() + b"\x00"
    if four_a:
        msg += host.encode() + b"\x00"
    s.sendall(msg)
    reply = recv_exact(s, 8)
    return s, reply[1]


def socks5(port, host, tport, auth=None, methods=None):
    s = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
    methods = methods if methods is not None else ([0, 2] if auth else [0])
    s.sendall(bytes([5, len(methods)] + methods))
    ver, method = recv_exact(s, 2)
    if method == 0xFF:
        return s, "no method"
    if method == 2:
        user, pw = auth or ("", "")
        s.sendall(bytes([1, len(user)]) + user.encode() + bytes([len(pw)]) + pw.encode())
        if recv_exact(s, 2)[1] != 0:
            return s, "auth failed"
    try:
        addr = b"\x01" + ipaddress.IPv4Address(host).packed
    except ValueError:
        try:
            addr = b"\x04" + ipaddress.IPv6Address(host).packed
        except ValueError:
            addr = b"\x03" + bytes([len(host)]) + host.encode()
    s.sendall(b"\x05\x01\x00" + addr + struct.pack("!H", tport))
    head = recv_exact(s, 4)
    rest = {1: 4, 4: 16}.get(head[3])
    recv_exact(s, (rest if rest else recv_exact(s, 1)[0]) + 2)
    return s, head[1]


def closed_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def tunnel_echo(env, sock):
    """TLS and HTTP/2 through an open tunnel to the HTTP/2 peer."""
    c = Client(None, env["ca"], sock=sock)
    r = c.get("/echo?via=proxy")
    expect_eq((r.status, json_body(r)["path"]), (200, "/echo?via=proxy"), "request through the tunnel")
    c.close()


def open_tunnel(mode, port, host, tport, auth=None):
    """Returns (socket or None, True when the proxy granted the tunnel)."""
    if mode == "connect":
        target = ("[%s]" % host if ":" in host else host) + ":%d" % tport
        s, status, _ = http_connect(port, target, auth)
        return s, status == 200
    if mode in ("socks4", "socks4a"):
        # A name goes as SOCKS 4A; only the socks4a proxy takes it.
        s, code = socks4(port, host, tport, auth[0] if auth else "", four_a=not host[0].isdigit())
        return s, code == 0x5A
    s, code = socks5(port, host, tport, auth)
    return s, code == 0


def check_proxy_mode(env, mode, logdir):
    h2port = env["port"]
    recf = os.path.join(logdir, "proxy-%s.jsonl" % mode)
    peer = Peer("proxy_peer.py", ["--mode", mode, "--record", recf], logdir)
    try:
        hosts = ["127.0.0.1", "localhost"] if mode != "socks4" else ["127.0.0.1"]
        for host in hosts:
            s, ok = open_tunnel(mode, peer.port, host, h2port)
            expect(ok, "%s tunnel to %s" % (mode, host))
            tunnel_echo(env, s)
        if mode == "socks4":
            # A 4A request is not SOCKS 4.
            s, code = socks4(peer.port, "localhost", h2port, four_a=True)
            expect_eq(code, 0x5B, "SOCKS 4 refuses a 4A name")
            s.close()
        # Targets off the loopback host are refused without a connection.
        far = "192.0.2.1" if mode == "socks4" else "example.invalid"
        s, ok = open_tunnel(mode, peer.port, far, 443)
        expect(not ok, "%s refuses %s" % (mode, far))
        s.close()
        s, ok = open_tunnel(mode, peer.port, "127.0.0.1", closed_port())
        expect(not ok, "%s reports a refused target" % mode)
        s.close()
        recs = read_records(recf)
        want = [("127.0.0.1", "ok")] + ([("localhost", "ok")] if mode != "socks4" else [("localhost", "unsupported")])
        want += [(far, "forbidden"), ("127.0.0.1", "unreachable")]
        # The peer's threads may write in any order: compare as sets of lines.
        expect_eq(sorted((r["target_host"], r["result"]) for r in recs), sorted(want), "%s records" % mode)
        expect(all(r["mode"] == mode and r["auth_ok"] for r in recs), "%s record fields" % mode)
        expect_eq({r["target_port"] for r in recs if r["result"] == "ok"}, {h2port}, "recorded target port")
        # A client that connects and leaves, or sends rubbish, does no harm.
        socket.create_connection(("127.0.0.1", peer.port), timeout=WAIT).close()
        s = socket.create_connection(("127.0.0.1", peer.port), timeout=WAIT)
        s.sendall(b"\x07garbage\r\n\r\n")
        s.settimeout(WAIT)
        try:
            s.recv(100)
        except OSError:
            pass
        s.close()
        s, ok = open_tunnel(mode, peer.port, "127.0.0.1", h2port)
        expect(ok, "%s after bad clients" % mode)
        # SIGTERM with a tunnel open.
        rc, took = peer.stop()
        expect(rc == 0 and took < 10.0, "%s SIGTERM: rc %s after %.2f s" % (mode, rc, took))
        s.close()
    finally:
        peer.stop()


def check_proxy_auth(env, mode, logdir):
    h2port = env["port"]
    recf = os.path.join(logdir, "proxy-auth-%s.jsonl" % mode)
    secret = "s3cret-pw"
    peer = Peer("proxy_peer.py", ["--mode", mode, "--username", "alice", "--password", secret, "--record", recf],
                logdir)
    try:
        if mode == "connect":
            s, status, head = http_connect(peer.port, "127.0.0.1:%d" % h2port)
            expect_eq(status, 407, "CONNECT without credentials")
            expect("Proxy-Authenticate: Basic" in head, "407 carries a Basic challenge")
            s.close()
            s, status, _ = http_connect(peer.port, "127.0.0.1:%d" % h2port, ("alice", "wrong"))
            expect_eq(status, 407, "CONNECT with a wrong password")
            s.close()
        elif mode == "socks5":
            s, res = socks5(peer.port, "127.0.0.1", h2port, methods=[0])
            expect_eq(res, "no method", "SOCKS 5 without the password method")
            s.close()
            s, res = socks5(peer.port, "127.0.0.1", h2port, auth=("alice", "wrong"))
            expect_eq(res, "auth failed", "SOCKS 5 with a wrong password")
            s.close()
        else:
            s, code = socks4(peer.port, "127.0.0.1", h2port, user="mallory")
            expect_eq(code, 0x5D, "%s with a wrong user id" % mode)
            s.close()
        s, ok = open_tunnel(mode, peer.port, "127.0.0.1", h2port, ("alice", secret))
        expect(ok, "%s with the right credentials" % mode)
        tunnel_echo(env, s)
        # Matched by content, not by position: the peer's connection threads
        # write their records in whatever order they are scheduled.
        recs = read_records(recf)
        granted = [r for r in recs if r["auth_ok"]]
        refused = [r for r in recs if not r["auth_ok"]]
        expect_eq([(r["auth_user"], r["result"]) for r in granted], [("alice", "ok")], "%s granted record" % mode)
        want_refused = {"connect": [None, "alice"], "socks5": [None, "alice"]}.get(mode, ["mallory"])
        expect_eq(sorted((r["auth_user"] or "", r["result"]) for r in refused),
                  sorted((u or "", "auth_failed") for u in want_refused), "%s auth_ok flags" % mode)
        with open(recf, encoding="utf-8") as f:
            expect(secret not in f.read(), "the password stays out of the record")
        expect(secret not in peer.log_text(), "the password stays out of the log")
    finally:
        peer.stop()


def check_proxy_latency(env, logdir):
    """Bytes from the target come late; the tunnel still carries HTTP/2."""
    peer = Peer("proxy_peer.py", ["--mode", "connect", "--latency", "200"], logdir)
    try:
        s, status, _ = http_connect(peer.port, "127.0.0.1:%d" % env["port"])
        expect_eq(status, 200, "CONNECT through the slow proxy")
        c = Client(None, env["ca"], sock=s)
        t = time.monotonic()
        r = c.get("/echo?via=slow")
        took = time.monotonic() - t
        expect_eq((r.status, json_body(r)["path"]), (200, "/echo?via=slow"), "request through the slow tunnel")
        # A lower bound only: a loaded machine may add to it, never take away.
        expect(took >= 0.2, "reply through the slow tunnel after %.3f s" % took)
        c.close()
    finally:
        rc, took = peer.stop()
        expect(rc == 0, "slow proxy SIGTERM: rc %s" % rc)


def main():
    t0 = time.monotonic()
    work = tempfile.mkdtemp(prefix="peers-selfcheck-")
    passed, failed = 0, 0

    def check(name, fn, *args):
        nonlocal passed, failed
        t = time.monotonic()
        try:
            fn(*args)
            passed += 1
            print("ok   %s (%.2f s)" % (name, time.monotonic() - t), flush=True)
        except Exception as e:
            failed += 1
            detail = str(e) if isinstance(e, CheckFailed) else traceback.format_exc()
            print("FAIL %s: %s" % (name, detail), flush=True)

    try:
        ca, server, client = make_pki(work)

        def h2peer(name, *extra):
            rec = os.path.join(work, name + ".jsonl")
            peer = Peer("h2_peer.py", ["--cert", server[0], "--key", server[1], "--record", rec] + list(extra), work)
            return peer, {"port": peer.port, "ca": ca, "rec": rec, "client": client}

        peer, env = h2peer("main")
        try:
            check("h2 paths", check_h2_paths, env)
            check("h2 push", check_h2_push, env)
            check("h2 goaway", check_h2_goaway, env)
            check("h2 drop", check_h2_drop, env)
            check("h2 abrupt ends", check_h2_abrupt_ends, env)
            check("h2 closing modes", check_h2_closing_modes, env)
            check("h2 many connections", check_h2_many, env)
            check("h2 misbehaving clients", check_h2_misbehaving_clients, env)
            for mode in ("connect", "socks4", "socks4a", "socks5"):
                check("proxy %s" % mode, check_proxy_mode, env, mode, work)
                check("proxy %s auth" % mode, check_proxy_auth, env, mode, work)
            check("proxy latency", check_proxy_latency, env, work)
            check("h2 sigterm", check_h2_sigterm, env, peer)
        finally:
            peer.stop()
        for name, extra, fn in [
            ("h2 alpn http/1.1", ["--alpn", "http/1.1"], check_h2_alpn_http11),
            ("h2 first frame ping", ["--first-frame", "ping"], check_h2_first_frame_ping),
            ("h2 client certificate", ["--client-ca", ca], check_h2_client_cert),
        ]:
            peer, env = h2peer(name.replace(" ", "_").replace("/", "_"), *extra)
            try:
                check(name, fn, env)
            finally:
                rc, _ = peer.stop()
                if rc != 0:
                    failed += 1
                    print("FAIL %s: exit code %s" % (name, rc))
    finally:
        if failed:
            print("peer logs kept in %s" % work)
        else:
            shutil.rmtree(work, ignore_errors=True)
    print("selfcheck took %.1f s" % (time.monotonic() - t0))
    print("%d passed, %d failed" % (passed, failed))
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
