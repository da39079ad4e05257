#!/usr/bin/python3
"""HTTP/2 test server over TLS, written on python3-h2 and the ssl module.

It records what clients send (one JSON object per line) and misbehaves on
command, selected by the request path. See README.md beside this file.

Prints "READY <port>" once it listens on 127.0.0.1; runs until SIGTERM.
"""

import argparse
import base64
import gzip
import selectors
import socket
import ssl
import struct
import sys
import time
import traceback
import urllib.parse
import zlib

import h2.config
import h2.connection
import h2.errors
import h2.events
import h2.exceptions
import h2.settings
import hyperframe.frame

from peer_common import Recorder, Stop, serve

TEXT = "Grüße, €uro ✓"
TEXT_CHARSETS = ("utf-8", "utf-16le", "utf-16be", "us-ascii", "iso-8859-1", "utf-7")
COMPRESSED_JSON = '{"compressed":true,"text":"Grüße"}'.encode("utf-8")
HANDSHAKE_TIMEOUT = 10.0
# How long a closing connection waits for the client to close its side.
LINGER_TIMEOUT = 1.0
# A client that neither sends nor reads for this long is dropped.
IDLE_TIMEOUT = 120.0
MAX_BIG = 256 * 1024 * 1024
MAX_SLOW_MS = 600000
MAX_BODY = 64 * 1024 * 1024


def log(msg):
    sys.stderr.write("h2_peer: %s\n" % msg)
    sys.stderr.flush()


def to_text(b):
    if isinstance(b, str):
        return b
    return b.decode("utf-8", errors="backslashreplace")


class Stream:
    def __init__(self, stream_id):
        self.id = stream_id
        self.headers = []
        self.body = bytearray()
        self.data_frames = []
        self.end_stream_on_headers = False
        self.trailers = None
        self.too_big = False
        # /early: answered on its headers; its window is held back (bytes
        # received and not given back) until a /release-early request.
        self.early = False
        self.early_released = False
        self.held = 0


class Outgoing:
    """Response data waiting for flow-control window."""

    def __init__(self, data, end_stream=True, then=None):
        self.data = memoryview(data)
        self.end_stream = end_stream
        self.then = then  # called once all data is written


class FrameSplitter:
    """Cuts the client's byte stream at frame boundaries, so that every
    RST_STREAM, PING and GOAWAY on the wire is seen, also those the HTTP/2
    engine drops silently (a reset of a stream that already ended)."""

    PREFACE = 24
    MAX_BUFFERED = 1 << 20

    def __init__(self):
        self.buf = bytearray()
        self.preface_left = self.PREFACE
        self.passthrough = False

    def split(self, data):
        """Returns [(frame type or None, bytes)] for what is complete."""
        if self.passthrough:
            return [(None, data)]
        self.buf += data
        out = []
        if self.preface_left:
            n = min(self.preface_left, len(self.buf))
            out.append((None, bytes(self.buf[:n])))
            del self.buf[:n]
            self.preface_left -= n
        while len(self.buf) >= 9 and not self.preface_left:
            length = int.from_bytes(self.buf[:3], "big")
            if length > self.MAX_BUFFERED:
                # Oversized: the engine rejects it; stop cutting.
                self.passthrough = True
                out.append((None, bytes(self.buf)))
                self.buf.clear()
                break
            if len(self.buf) < 9 + length:
                break
            out.append((self.buf[3], bytes(self.buf[: 9 + length])))
            del self.buf[: 9 + length]
        return out


class Connection:
    def __init__(self, server, sock, addr, number):
        self.server = server
        self.sock = sock
        self.addr = addr
        self.n = number
        self.incoming = ssl.MemoryBIO()
        self.outgoing = ssl.MemoryBIO()
        self.tls = server.ctx.wrap_bio(self.incoming, self.outgoing, server_side=True)
        self.wire_out = bytearray()
        self.h2 = None
        self.streams = {}
        self.pending = {}  # stream id -> Outgoing
        self.timers = []  # (deadline, callable)
        self.highest_processed = 0
        self.closing = False
        self.connected = False
        self.eof = False
        self.last_activity = time.monotonic()
        self.splitter = FrameSplitter()
        self.dropped = False
        self.head_requests = set()
        # Set while the server holds back all it would send until the
        # client's first request arrives.
        self.silent_until_request = False
        # The socket is not read before this time (/pause-reading).
        self.read_paused_until = 0.0
        # Set by the closing modes: later requests are not processed.
        self.draining = False

    # --- wire ---------------------------------------------------------------

    def pump_tls_out(self):
        data = self.outgoing.read()
        if data:
            self.wire_out += data

    def send_wire(self):
        """Writes what the socket takes now; False when the peer is gone."""
        while self.wire_out:
            try:
                n = self.sock.send(self.wire_out)
            except (BlockingIOError, InterruptedError):
                return True
            except OSError:
                return False
            if n <= 0:
                return True
            del self.wire_out[:n]
            self.last_activity = time.monotonic()
        return True

    def recv_wire(self):
        """Reads what the socket has; returns False on EOF or error."""
        try:
            data = self.sock.recv(65536)
        except (BlockingIOError, InterruptedError):
            return True
        except OSError:
            return False
        if not data:
            self.incoming.write_eof()
            return False
        self.last_activity = time.monotonic()
        self.incoming.write(data)
        return True

    def wait(self, timeout, want_write, want_read=True):
        sel = selectors.DefaultSelector()
        try:
            events = (selectors.EVENT_READ if want_read else 0) | (selectors.EVENT_WRITE if want_write else 0)
            if events:
                sel.register(self.sock, events)
            sel.register(self.server.stop.r, selectors.EVENT_READ)
            ready = sel.select(max(0.0, timeout))
        finally:
            sel.close()
        readable = writable = False
        for key, ev in ready:
            if key.fileobj is self.sock:
                readable = readable or bool(ev & selectors.EVENT_READ)
                writable = writable or bool(ev & selectors.EVENT_WRITE)
        return readable, writable

    def tls_read_all(self):
        """Decrypted bytes available now; None once the TLS stream ended."""
        chunks = []
        while True:
            try:
                data = self.tls.read(65536)
            except ssl.SSLWantReadError:
                break
            except (ssl.SSLZeroReturnError, ssl.SSLEOFError):
                self.eof = True
                break
            if not data:
                self.eof = True
                break
            chunks.append(data)
        return b"".join(chunks)

    def tls_write(self, data):
        if data:
            self.tls.write(data)
        self.pump_tls_out()

    # --- lifecycle ----------------------------------------------------------

    def handshake(self):
        deadline = time.monotonic() + HANDSHAKE_TIMEOUT
        while True:
            try:
                self.tls.do_handshake()
                self.pump_tls_out()
                return self.send_wire()
            except ssl.SSLWantReadError:
                self.pump_tls_out()
                if not self.send_wire():
                    return False
            left = deadline - time.monotonic()
            if left <= 0 or self.server.stop.is_set():
                log("conn %d: handshake timed out" % self.n)
                return False
            readable, _ = self.wait(min(left, 0.5), bool(self.wire_out))
            if readable and not self.recv_wire():
                # Let OpenSSL see the EOF (it reports the failure).
                try:
                    self.tls.do_handshake()
                except ssl.SSLError:
                    pass
                self.pump_tls_out()
                self.send_wire()
                log("conn %d: client closed during handshake" % self.n)
                return False

    def run(self):
        try:
            self.sock.setblocking(False)
            try:
                ok = self.handshake()
            except ssl.SSLError as e:
                self.pump_tls_out()
                self.send_wire()
                log("conn %d: TLS handshake failed: %s" % (self.n, e))
                ok = False
            if not ok:
                return
            alpn = self.tls.selected_alpn_protocol()
            rec = {"event": "connect", "conn": self.n, "alpn": alpn, "sni": self.server.sni.pop(id(self.tls), None)}
            if self.server.args.client_ca:
                cert = self.tls.getpeercert()
                cn = None
                for rdn in (cert or {}).get("subject", ()):
                    for k, v in rdn:
                        if k == "commonName":
                            cn = v
                rec["client_cn"] = cn
            self.server.rec.write(rec)
            self.connected = True
            if alpn == "h2" or (alpn is None and "h2" in self.server.alpn):
                self.serve_h2()
            else:
                self.drain_until_close()
        except Exception:
            log("conn %d: unexpected error:\n%s" % (self.n, traceback.format_exc()))
        finally:
            try:
                self.sock.close()
            except OSError:
                pass
            self.server.sni.pop(id(self.tls), None)
            if self.connected:
                self.server.rec.write({"event": "close", "conn": self.n})

    def drain_until_close(self):
        # A client that did not get "h2" is expected to give up; read and
        # discard until it does.
        while not self.server.stop.is_set() and not self.eof:
            if time.monotonic() - self.last_activity > IDLE_TIMEOUT:
                return
            readable, _ = self.wait(0.5, bool(self.wire_out))
            if readable:
                alive = self.recv_wire()
                self.tls_read_all()
                if not alive:
                    return
            self.send_wire()

    def serve_h2(self):
        cfg = h2.config.H2Configuration(
            client_side=False,
            header_encoding=None,
            validate_inbound_headers=True,
            normalize_inbound_headers=False,
        )
        self.h2 = h2.connection.H2Connection(config=cfg)
        self.h2.local_settings = h2.settings.Settings(
            client=False,
            initial_values={h2.settings.SettingCodes.MAX_CONCURRENT_STREAMS: self.server.args.max_streams},
        )
        if self.server.args.first_frame == "ping":
            # Misbehaviour on command: the server's first frame is not SETTINGS.
            self.send_bad_first_frame()
        elif self.server.args.first_frame == "ping-after-request":
            # The same, but only once the client's first request is in, so
            # the client has certainly sent it on a live connection.
            self.silent_until_request = True
        self.h2.initiate_connection()
        self.flush()
        while not self.closing:
            if self.server.stop.is_set():
                self.close_gracefully(h2.errors.ErrorCodes.NO_ERROR)
                self.linger()
                return
            now = time.monotonic()
            if now - self.last_activity > IDLE_TIMEOUT:
                log("conn %d: idle, dropping" % self.n)
                return
            timeout = 0.5
            if self.timers:
                timeout = min(timeout, max(0.0, min(t[0] for t in self.timers) - now))
            paused = now < self.read_paused_until
            if paused:
                timeout = min(timeout, self.read_paused_until - now)
            readable, _ = self.wait(timeout, bool(self.wire_out), not paused)
            if readable:
                alive = self.recv_wire()
                data = self.tls_read_all()
                if data and not self.feed(data):
                    return
                if not alive or self.eof:
                    return
            self.run_timers()
            if not self.flush():
                return

    def note_frame(self, ftype, frame):
        """Records the control frames the client sent; True for GOAWAY."""
        sid = int.from_bytes(frame[5:9], "big") & 0x7FFFFFFF
        payload = frame[9:]
        if ftype == 0x3 and len(payload) == 4:
            self.server.rec.write(
                {"event": "rst", "conn": self.n, "stream": sid, "error_code": int.from_bytes(payload, "big")}
            )
        elif ftype == 0x6 and not frame[4] & 0x1:
            self.server.rec.write({"event": "ping", "conn": self.n})
        elif ftype == 0x7 and len(payload) >= 8:
            self.server.rec.write(
                {
                    "event": "goaway",
                    "conn": self.n,
                    "error_code": int.from_bytes(payload[4:8], "big"),
                    "last_stream_id": int.from_bytes(payload[:4], "big") & 0x7FFFFFFF,
                    "debug_data": to_text(payload[8:]),
                }
            )
            return True
        return False

    def feed(self, data):
        """Hands bytes to the HTTP/2 engine frame by frame; False when the
        connection ends."""
        for ftype, chunk in self.splitter.split(data):
            if ftype is not None:
                self.note_frame(ftype, chunk)
            if self.closing:
                continue  # only recorded: the engine is done
            try:
                events = self.h2.receive_data(chunk)
            except h2.exceptions.ProtocolError as e:
                log("conn %d: protocol error from client: %s" % (self.n, e))
                code = getattr(e, "error_code", h2.errors.ErrorCodes.PROTOCOL_ERROR)
                self.close_gracefully(code)
                continue
            for ev in events:
                self.on_event(ev)
                if self.closing:
                    break
        if not self.closing:
            return True
        self.flush()
        if not self.dropped:
            self.linger()
        return False

    def send_bad_first_frame(self):
        ping = hyperframe.frame.PingFrame(0)
        ping.opaque_data = b"peerping"
        self.tls_write(ping.serialize())

    def flush(self):
        if self.silent_until_request:
            # The engine keeps what it queued until the hold ends.
            return self.send_wire()
        if self.h2 is not None:
            self.push_pending()
            self.tls_write(self.h2.data_to_send())
        else:
            self.pump_tls_out()
        return self.send_wire()

    def linger(self):
        """Waits for the client to close after the server ended the
        connection, so that the last frames are read rather than reset."""
        deadline = time.monotonic() + LINGER_TIMEOUT
        while not self.eof:
            left = deadline - time.monotonic()
            if left <= 0 or self.server.stop.is_set():
                break
            readable, _ = self.wait(min(left, 0.2), bool(self.wire_out))
            if readable:
                alive = self.recv_wire()
                data = self.tls_read_all()
                if data and self.h2 is not None:
                    for ftype, chunk in self.splitter.split(data):
                        # A GOAWAY from the client: both sides are done.
                        if ftype is not None and self.note_frame(ftype, chunk):
                            alive = False
                if not alive:
                    break
            self.send_wire()
        if self.eof:
            # The client closed cleanly: answer its close_notify.
            try:
                self.tls.unwrap()
            except ssl.SSLError:
                pass
            self.pump_tls_out()
            self.send_wire()

    def close_gracefully(self, code, last_stream_id=None):
        self.closing = True
        try:
            self.h2.close_connection(error_code=code, last_stream_id=last_stream_id)
        except h2.exceptions.ProtocolError:
            pass
        self.flush()

    # --- events -------------------------------------------------------------

    def on_event(self, ev):
        if isinstance(ev, h2.events.RequestReceived):
            if self.silent_until_request:
                self.silent_until_request = False
                self.send_bad_first_frame()
            st = self.streams.setdefault(ev.stream_id, Stream(ev.stream_id))
            st.headers = [[to_text(k), to_text(v)] for k, v in ev.headers]
            st.end_stream_on_headers = ev.stream_ended is not None
            if dict(st.headers).get(":path") == "/early" and ev.stream_ended is None:
                # Answered before its body is in; the body keeps coming.
                st.early = True
                self.respond(ev.stream_id, 200, b"early")
        elif isinstance(ev, h2.events.DataReceived):
            st = self.streams.get(ev.stream_id)
            if st is not None:
                st.data_frames.append(len(ev.data))
                if len(st.body) + len(ev.data) <= MAX_BODY:
                    st.body += ev.data
                else:
                    st.too_big = True
            # Give the window back at once so large bodies keep flowing.
            if ev.flow_controlled_length and st is not None and st.early and not st.early_released:
                # The connection's window only: other streams keep flowing.
                st.held += ev.flow_controlled_length
                self.h2.increment_flow_control_window(ev.flow_controlled_length)
            elif ev.flow_controlled_length:
                try:
                    self.h2.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
                except (h2.exceptions.StreamClosedError, h2.exceptions.ProtocolError):
                    pass
        elif isinstance(ev, h2.events.TrailersReceived):
            st = self.streams.get(ev.stream_id)
            if st is not None:
                st.trailers = [[to_text(k), to_text(v)] for k, v in ev.headers]
        elif isinstance(ev, h2.events.StreamEnded):
            st = self.streams.pop(ev.stream_id, None)
            if st is not None and st.early:
                # Answered already: only recorded.
                self.server.rec.write(self.request_record(st))
            elif st is not None:
                self.on_request(st)
        elif isinstance(ev, h2.events.StreamReset):
            self.streams.pop(ev.stream_id, None)
            self.pending.pop(ev.stream_id, None)
        elif isinstance(ev, h2.events.RemoteSettingsChanged):
            values = {}
            for code, change in ev.changed_settings.items():
                name = code.name if isinstance(code, h2.settings.SettingCodes) else str(int(code))
                values[name] = change.new_value
            self.server.rec.write({"event": "settings", "conn": self.n, "settings": values})
        elif isinstance(ev, h2.events.PingAckReceived):
            self.server.rec.write({"event": "ping-ack", "conn": self.n})
        elif isinstance(ev, h2.events.ConnectionTerminated):
            # The client ends the connection; nothing more will be answered.
            self.closing = True

    def request_record(self, st):
        def field(name):
            for k, v in st.headers:
                if k == name:
                    return v
            return None

        rec = {
            "event": "request",
            "conn": self.n,
            "stream": st.id,
            "headers": st.headers,
            "method": field(":method"),
            "path": field(":path"),
            "scheme": field(":scheme"),
            "authority": field(":authority"),
            "body_b64": base64.b64encode(bytes(st.body)).decode("ascii"),
            "data_frames": st.data_frames,
            "end_stream_on_headers": st.end_stream_on_headers,
            "content_length": field("content-length"),
        }
        if st.trailers is not None:
            rec["trailers"] = st.trailers
        return rec

    # --- behaviour by path ----------------------------------------------------

    def on_request(self, st):
        if self.refuse_request(st):
            return
        rec = self.request_record(st)
        line = self.server.rec.write(rec)
        processed_before = self.highest_processed
        self.highest_processed = max(self.highest_processed, st.id)
        raw_path = rec["path"] or ""
        path, _, query = raw_path.partition("?")
        sid = st.id
        if rec["method"] == "HEAD":
            self.head_requests.add(sid)
        if st.too_big:
            self.respond(sid, 413, b"too large")
            return
        parts = path.split("/")[1:]  # "/a/b" -> ["a", "b"]
        head = parts[0] if parts else ""
        arg = parts[1] if len(parts) == 2 else None
        echo = line.encode("utf-8")

        if self.closing_mode(sid, head, arg, echo):
            pass
        elif path == "/echo" or path.startswith("/calm-once"):
            self.respond(sid, 200, echo, "application/json; charset=utf-8")
        elif head == "pause-reading" and arg is not None and arg.isdigit() and int(arg) <= MAX_SLOW_MS:
            # Like /echo; then the socket is not read for ms milliseconds,
            # so that what the client writes meanwhile fills the socket.
            self.respond(sid, 200, echo, "application/json; charset=utf-8")
            self.read_paused_until = time.monotonic() + int(arg) / 1000.0
        elif path == "/release-early":
            for other in list(self.streams.values()):
                if other.early and not other.early_released:
                    try:
                        if other.held:
                            self.h2.increment_flow_control_window(other.held, stream_id=other.id)
                    except (h2.exceptions.StreamClosedError, h2.exceptions.ProtocolError):
                        pass
                    other.held = 0
                    other.early_released = True
            self.respond(sid, 200, echo, "application/json; charset=utf-8")
        elif head == "status" and arg is not None and arg.isdigit() and 200 <= int(arg) <= 599:
            code = int(arg)
            # 204 and 304 carry no body by definition.
            body = b"" if code in (204, 304) else ("status %d" % code).encode("ascii")
            self.respond(sid, code, body)
        elif head == "text" and arg is not None and (arg.lower() in TEXT_CHARSETS or arg == "none"):
            if arg == "none":
                self.respond(sid, 200, TEXT.encode("iso-8859-1", errors="replace"), "text/plain")
            else:
                self.respond(sid, 200, TEXT.encode(arg.lower(), errors="replace"), "text/plain; charset=" + arg)
        elif path == "/gzip":
            self.respond(
                sid,
                200,
                gzip.compress(COMPRESSED_JSON),
                "application/json; charset=utf-8",
                [("content-encoding", "gzip")],
            )
        elif path == "/deflate":
            self.respond(
                sid,
                200,
                zlib.compress(COMPRESSED_JSON),
                "application/json; charset=utf-8",
                [("content-encoding", "deflate")],
            )
        elif head == "big" and arg is not None and arg.isdigit() and int(arg) <= MAX_BIG:
            n = int(arg)
            body = (b"0123456789" * (n // 10 + 1))[:n]
            self.respond(sid, 200, body, "application/octet-stream")
        elif head == "slow" and arg is not None and arg.isdigit() and int(arg) <= MAX_SLOW_MS:
            delay = int(arg) / 1000.0
            self.timers.append(
                (time.monotonic() + delay, lambda: self.respond(sid, 200, echo, "application/json; charset=utf-8"))
            )
        elif path == "/stall":
            pass
        elif head == "rst" and arg is not None and arg.isdigit() and int(arg) <= 0xFFFFFFFF:
            try:
                self.h2.reset_stream(sid, error_code=int(arg))
            except h2.exceptions.StreamClosedError:
                pass
        elif head == "goaway" and arg is not None and arg.isdigit() and int(arg) <= 0xFFFFFFFF:
            log("conn %d: GOAWAY %s on command" % (self.n, arg))
            self.close_gracefully(int(arg), last_stream_id=processed_before)
        elif path == "/drop":
            self.send_headers(sid, 200, "application/octet-stream", [], 1000)
            data = (b"0123456789" * 100)[:500]
            try:
                self.h2.send_data(sid, data)
            except (h2.exceptions.StreamClosedError, h2.exceptions.FlowControlError, h2.exceptions.ProtocolError):
                pass
            self.flush()
            self.drop()
        elif path in ("/reset", "/fin"):
            # Part of the answer, then the TCP connection ends without GOAWAY
            # or close_notify: with a reset (SO_LINGER 0) or a plain close.
            self.send_headers(sid, 200, "application/octet-stream", [], 1000)
            try:
                self.h2.send_data(sid, (b"0123456789" * 100)[:500])
            except (h2.exceptions.StreamClosedError, h2.exceptions.FlowControlError, h2.exceptions.ProtocolError):
                pass
            self.flush()
            self.abort(reset=path == "/reset")
        elif head == "idle-close" and arg is not None and arg.isdigit() and int(arg) <= MAX_SLOW_MS:
            # Like /echo; then, ms later, the kept connection is closed
            # without GOAWAY or close_notify, as idle-timing middle boxes do.
            self.respond(sid, 200, echo, "application/json; charset=utf-8")
            self.timers.append((time.monotonic() + int(arg) / 1000.0, lambda: self.abort(reset=False)))
        elif head in ("ping-later", "goaway-later") and arg is not None and arg.isdigit() and int(arg) <= MAX_SLOW_MS:
            # Like /echo; then, ms later and unasked, a PING (its ACK is
            # recorded) or a GOAWAY (NO_ERROR, this stream the last).
            self.respond(sid, 200, echo, "application/json; charset=utf-8")
            if head == "ping-later":
                later = lambda: self.h2.ping(b"peerlate")
            else:
                later = lambda: self.close_gracefully(h2.errors.ErrorCodes.NO_ERROR, last_stream_id=sid)
            self.timers.append((time.monotonic() + int(arg) / 1000.0, later))
        elif path == "/echo-goaway":
            # Like /echo, and GOAWAY (NO_ERROR, this stream the last) in the
            # same write: the next request must go to a new connection.
            if self.send_headers(sid, 200, "application/json; charset=utf-8", [], len(echo)):
                try:
                    self.h2.send_data(sid, echo, end_stream=True)
                except (h2.exceptions.StreamClosedError, h2.exceptions.FlowControlError, h2.exceptions.ProtocolError):
                    pass
            self.close_gracefully(h2.errors.ErrorCodes.NO_ERROR, last_stream_id=sid)
        elif path == "/push":
            self.push(sid, rec)
            self.respond(sid, 200, echo, "application/json; charset=utf-8")
        elif path == "/redirect":
            self.respond(sid, 302, b"moved", extra=[("location", "/echo")])
        elif path == "/auth401":
            if any(k == "authorization" for k, _ in st.headers):
                self.respond(sid, 200, echo, "application/json; charset=utf-8")
            else:
                scheme = 'Bearer realm="peer"'
                q = urllib.parse.parse_qs(query, keep_blank_values=True)
                if "scheme" in q:
                    scheme = q["scheme"][0]
                # A header value must not carry line breaks or other controls.
                scheme = "".join(c for c in scheme if c == "\t" or ord(c) >= 0x20 and ord(c) != 0x7F).strip()
                self.respond(sid, 401, b"unauthorized", extra=[("www-authenticate", scheme)])
        else:
            self.respond(sid, 404, b"not found")

    # --- closing modes: GOAWAY right after a reply, ENHANCE_YOUR_CALM ----------

    def refuse_request(self, st):
        """Requests this connection does not process: recorded as
        "unprocessed" (never as "request") and not answered; the GOAWAY that
        follows names a last stream id below theirs."""
        path = dict(st.headers).get(":path") or ""
        once = path.startswith("/calm-once")
        if not self.draining and not (once and path not in self.server.calmed):
            return False
        rec = self.request_record(st)
        rec["event"] = "unprocessed"
        self.server.rec.write(rec)
        if not self.draining:
            # A server that finds the client too busy: GOAWAY ENHANCE_YOUR_CALM
            # "too_many_pings", this request not taken (the next time it is);
            # what it took before is still answered, then it closes.
            self.server.calmed.add(path)
            self.send_calm_goaway(self.highest_processed)
            self.close_when_answered(self.highest_processed)
        return True

    def send_calm_goaway(self, last):
        """GOAWAY ENHANCE_YOUR_CALM "too_many_pings" around the engine,
        which would answer nothing after a GOAWAY of its own; later requests
        on this connection are not processed."""
        self.flush()
        frame = hyperframe.frame.GoAwayFrame(0)
        frame.last_stream_id = last
        frame.error_code = h2.errors.ErrorCodes.ENHANCE_YOUR_CALM
        frame.additional_data = b"too_many_pings"
        self.tls_write(frame.serialize())
        self.draining = True

    def close_when_answered(self, last):
        """Once every answer has gone out: GOAWAY NO_ERROR and the close."""

        def check():
            if self.timers or self.pending:
                self.timers.append((time.monotonic() + 0.01, check))
                return
            self.close_gracefully(h2.errors.ErrorCodes.NO_ERROR, last_stream_id=last)
            self.linger()

        self.timers.append((time.monotonic(), check))

    def closing_mode(self, sid, head, arg, echo):
        """The paths of this block; False for any other."""
        if arg is None or not arg.isdigit() or int(arg) > MAX_SLOW_MS:
            return False
        later = time.monotonic() + int(arg) / 1000.0
        if head == "reply-then-goaway":
            # Like /echo, the answer written at once; the connection takes no
            # more requests, and ms later (0: in a write of its own) GOAWAY
            # NO_ERROR with this stream the last.
            self.respond(sid, 200, echo, "application/json; charset=utf-8")
            self.flush()
            self.draining = True

            def goaway():
                if sid in self.pending:
                    # A long answer waits for window: the GOAWAY follows its end.
                    self.timers.append((time.monotonic() + 0.001, goaway))
                    return
                self.close_gracefully(h2.errors.ErrorCodes.NO_ERROR, last_stream_id=sid)
                self.linger()

            self.timers.append((later, goaway))
            return True
        if head == "calm-then-reply":
            # GOAWAY ENHANCE_YOUR_CALM "too_many_pings" that covers this
            # stream, and ms later its answer (like /echo); then the close.
            self.send_calm_goaway(sid)
            self.timers.append((later, lambda: self.respond(sid, 200, echo, "application/json; charset=utf-8")))
            self.close_when_answered(sid)
            return True
        return False

    def send_headers(self, sid, status, ctype, extra, length, end_stream=False):
        headers = [(":status", str(status))]
        if ctype:
            headers.append(("content-type", ctype))
        headers.extend(extra)
        headers.append(("content-length", str(length)))
        try:
            self.h2.send_headers(sid, headers, end_stream=end_stream)
            return True
        except (h2.exceptions.StreamClosedError, h2.exceptions.ProtocolError) as e:
            log("conn %d: cannot answer stream %d: %s" % (self.n, sid, e))
            return False

    def respond(self, sid, status, body, ctype="text/plain; charset=utf-8", extra=()):
        if self.closing:
            return
        if sid in self.head_requests:
            # HEAD: the fields of the answer, no body.
            self.head_requests.discard(sid)
            self.send_headers(sid, status, ctype, list(extra), len(body), end_stream=True)
            return
        if not self.send_headers(sid, status, ctype, list(extra), len(body), end_stream=not body):
            return
        if body:
            self.pending[sid] = Outgoing(body)

    def push(self, sid, rec):
        if not self.h2.remote_settings.enable_push:
            log("conn %d: client disabled push; not pushing" % self.n)
            return
        try:
            promised = self.h2.get_next_available_stream_id()
            self.h2.push_stream(
                sid,
                promised,
                [
                    (":method", "GET"),
                    (":scheme", rec["scheme"] or "https"),
                    (":authority", rec["authority"] or "localhost"),
                    (":path", "/pushed"),
                ],
            )
        except (h2.exceptions.ProtocolError, h2.exceptions.StreamClosedError) as e:
            log("conn %d: push refused by the engine: %s" % (self.n, e))
            return
        self.respond(promised, 200, b"pushed body")

    def push_pending(self):
        """Writes queued response bodies as far as flow control allows."""
        for sid in list(self.pending):
            out = self.pending[sid]
            try:
                while out.data:
                    window = self.h2.local_flow_control_window(sid)
                    size = min(window, self.h2.max_outbound_frame_size, len(out.data))
                    if size <= 0:
                        break
                    chunk = out.data[:size]
                    out.data = out.data[size:]
                    self.h2.send_data(sid, bytes(chunk), end_stream=out.end_stream and not out.data)
                if not out.data:
                    del self.pending[sid]
            except (h2.exceptions.StreamClosedError, h2.exceptions.ProtocolError, KeyError):
                self.pending.pop(sid, None)

    def run_timers(self):
        now = time.monotonic()
        due = [t for t in self.timers if t[0] <= now]
        self.timers = [t for t in self.timers if t[0] > now]
        for _, fn in due:
            fn()

    def abort(self, reset):
        """Ends the connection at once, written bytes sent, nothing drained:
        a TCP reset with reset, else a plain close (FIN); no GOAWAY, no
        close_notify."""
        self.flush()  # what is answered already goes out first
        self.closing = True
        self.dropped = True
        deadline = time.monotonic() + LINGER_TIMEOUT
        while self.wire_out and time.monotonic() < deadline:
            if not self.send_wire():
                break
            if self.wire_out:
                self.wait(0.1, True)
        if reset:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        try:
            self.sock.close()
        except OSError:
            pass

    def drop(self):
        """Ends the TCP connection abruptly: no GOAWAY, no close_notify."""
        self.closing = True
        self.dropped = True
        self.send_wire()
        deadline = time.monotonic() + LINGER_TIMEOUT
        # Let the written bytes leave before the FIN.
        while self.wire_out and time.monotonic() < deadline:
            self.wait(0.1, True)
            if not self.send_wire():
                break
        try:
            self.sock.shutdown(socket.SHUT_WR)
        except OSError:
            pass
        # Drain until the client closes, so unread input does not turn the
        # close into a reset that could discard what was sent.
        while time.monotonic() < deadline and not self.server.stop.is_set():
            readable, _ = self.wait(0.1, False)
            if readable:
                try:
                    if not self.sock.recv(65536):
                        break
                except (BlockingIOError, InterruptedError):
                    pass
                except OSError:
                    break


class Server:
    def __init__(self, args):
        self.args = args
        self.alpn = [p.strip() for p in args.alpn.split(",") if p.strip()]
        self.rec = Recorder(args.record)
        self.stop = Stop()
        self.sni = {}
        self.calmed = set()  # /calm-once paths refused once already
        self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.ctx.load_cert_chain(args.cert, args.key)
        if self.alpn:
            self.ctx.set_alpn_protocols(self.alpn)
        if args.client_ca:
            self.ctx.verify_mode = ssl.CERT_REQUIRED
            self.ctx.load_verify_locations(cafile=args.client_ca)
        self.ctx.sni_callback = self._on_sni

    def _on_sni(self, tls, name, ctx):
        self.sni[id(tls)] = name
        return None

    def handle(self, sock, addr, number):
        Connection(self, sock, addr, number).run()


def main():
    p = argparse.ArgumentParser(description="HTTP/2 test server")
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--record")
    p.add_argument("--alpn", default="h2")
    p.add_argument("--first-frame", choices=("settings", "ping", "ping-after-request"), default="settings")
    p.add_argument("--client-ca")
    p.add_argument("--max-streams", type=int, default=1000, help="SETTINGS_MAX_CONCURRENT_STREAMS it announces")
    args = p.parse_args()
    server = Server(args)
    serve(server.stop, server.handle, log)
    server.rec.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
