#!/usr/bin/python3
"""A client for the emulator's transport tests, on python3-h2 and Python's
ssl module: it says what it saw as one JSON object on stdout.

  requests PORT CA PATH...   one HTTP/2 connection, every PATH a POST at once;
                             events in arrival order (response, reset, goaway,
                             closed). --stop-after K ends after K responses
                             or resets; --control PORT:PATH posts to the
                             control port once all are sent; --wait-settings
                             sends after the server's SETTINGS are acked;
                             --ignore-limit opens streams past its limit.
                             A PATH may carry its body as PATH|BODY;
                             --header NAME:VALUE (repeatable) goes on each.
  pings PORT CA N            N PINGs one after the other (--open-stream first
                             opens one that is never answered)
  idle PORT CA               waits for the server to end an idle connection
  many PORT CA N CONTROL     N requests, at most 100 open at a time, on one
                             connection after 1000 to warm up; the control
                             port's /heap before and after, the connection
                             still open
  alpn PORT CA OFFER         OFFER: comma-separated protocols or "" (none)
  h1raw PORT CA BYTES        writes BYTES (Python escapes) over TLS without
                             ALPN, reads until the server closes
Every wait is bounded (--deadline seconds, default 10).
"""
import argparse
import json
import socket
import ssl
import sys
import time
import urllib.request

import h2.config
import h2.connection
import h2.events
import h2.settings


class Conn(h2.connection.H2Connection):
    """h2's connection, but it keeps reading the streams a GOAWAY covers (h2
    closes the whole connection on the first GOAWAY) and, when asked, opens
    streams past the server's limit."""
    ignore_limit = False

    @property
    def open_outbound_streams(self):
        return 0 if self.ignore_limit else super().open_outbound_streams

    def _receive_goaway_frame(self, frame):
        ev = h2.events.ConnectionTerminated()
        ev.error_code = frame.error_code
        ev.last_stream_id = frame.last_stream_id
        ev.additional_data = frame.additional_data or None
        return [], [ev]


def tls(port, ca, alpn):
    ctx = ssl.create_default_context(cafile=ca)
    if alpn is not None:
        ctx.set_alpn_protocols(alpn)
    raw = socket.create_connection(("127.0.0.1", port), timeout=10)
    return ctx.wrap_socket(raw, server_hostname="localhost")


class Client:
    def __init__(self, args):
        self.args = args
        self.sock = tls(args.port, args.ca, ["h2"])
        self.deadline = time.monotonic() + args.deadline
        self.conn = Conn(config=h2.config.H2Configuration(client_side=True, header_encoding="utf-8"))
        self.conn.ignore_limit = getattr(args, "ignore_limit", False)
        self.conn.initiate_connection()
        self.flush()
        self.events = []
        self.bodies = {}
        self.data_frames = {}
        self.closed = False
        self.remote_max = None
        self.settings_acked = False

    def flush(self):
        data = self.conn.data_to_send()
        if data:
            self.sock.sendall(data)

    def pump(self):
        """Reads once (bounded); False when the connection ended or time is up."""
        left = self.deadline - time.monotonic()
        if left <= 0:
            self.events.append({"event": "deadline"})
            return False
        self.sock.settimeout(left)
        try:
            data = self.sock.recv(65536)
        except socket.timeout:
            self.events.append({"event": "deadline"})
            return False
        except (ConnectionError, ssl.SSLError):
            data = b""
        if not data:
            self.closed = True
            self.events.append({"event": "closed"})
            return False
        for ev in self.conn.receive_data(data):
            self.on(ev)
        self.flush()
        return True

    def on(self, ev):
        if isinstance(ev, h2.events.RemoteSettingsChanged):
            for code, ch in ev.changed_settings.items():
                if code == h2.settings.SettingCodes.MAX_CONCURRENT_STREAMS:
                    self.remote_max = ch.new_value
        elif isinstance(ev, h2.events.SettingsAcknowledged):
            self.settings_acked = True
        elif isinstance(ev, h2.events.ResponseReceived):
            self.bodies[ev.stream_id] = {"status": int(dict(ev.headers)[":status"]), "headers": dict(ev.headers),
                                         "body": b""}
        elif isinstance(ev, h2.events.DataReceived):
            self.bodies[ev.stream_id]["body"] += ev.data
            self.data_frames[ev.stream_id] = self.data_frames.get(ev.stream_id, 0) + 1
            self.conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
        elif isinstance(ev, h2.events.StreamEnded):
            r = self.bodies.get(ev.stream_id, {"status": 0, "headers": {}, "body": b""})
            self.events.append({"event": "response", "stream": ev.stream_id, "status": r["status"],
                                "body": r["body"].decode("utf-8", "replace"), "date": r["headers"].get("date", ""),
                                "data_frames": self.data_frames.get(ev.stream_id, 0)})
        elif isinstance(ev, h2.events.StreamReset):
            self.events.append({"event": "reset", "stream": ev.stream_id, "code": int(ev.error_code)})
        elif isinstance(ev, h2.events.ConnectionTerminated):
            self.events.append({"event": "goaway", "code": int(ev.error_code), "last": ev.last_stream_id,
                                "debug": (ev.additional_data or b"").decode("utf-8", "replace")})
        elif isinstance(ev, h2.events.PingAckReceived):
            self.events.append({"event": "ping_ack"})

    def request(self, path, body=b"{}"):
        if "|" in path:
            path, text = path.split("|", 1)
            body = text.encode("utf-8")
        extra = [tuple(h.split(":", 1)) for h in getattr(self.args, "header", None) or []]
        sid = self.conn.get_next_available_stream_id()
        self.conn.send_headers(sid, [(":method", "POST"), (":scheme", "https"), (":authority", "localhost"),
                                     (":path", path), ("content-type", "application/json")] + extra)
        self.conn.send_data(sid, body, end_stream=True)
        return sid

    def count(self, kinds):
        return sum(1 for e in self.events if e["event"] in kinds)


def out(obj):
    json.dump(obj, sys.stdout)
    sys.stdout.write("\n")


def scenario_requests(a):
    c = Client(a)
    if a.wait_settings:
        while not (c.settings_acked and c.remote_max is not None) and c.pump():
            pass
    streams = [c.request(p) for p in a.paths]
    c.flush()
    if a.control:
        cport, cpath = a.control.split(":", 1)
        urllib.request.urlopen(urllib.request.Request(f"http://127.0.0.1:{cport}{cpath}", data=b"{}"), timeout=10)
    want = a.stop_after if a.stop_after else len(streams)
    while c.count({"response", "reset"}) < want and c.pump():
        pass
    if a.until_closed:
        while not c.closed and c.pump():
            pass
    out({"streams": streams, "max_concurrent_streams": c.remote_max, "events": c.events})


def scenario_pings(a):
    c = Client(a)
    if a.open_stream:
        c.request("/never")
        c.flush()
    acks = 0
    for i in range(a.n):
        c.conn.ping(i.to_bytes(8, "big"))
        c.flush()
        while c.count({"ping_ack"}) == acks and not c.count({"goaway"}) and c.pump():
            pass
        if c.count({"goaway"}) or c.closed:
            break
        acks = c.count({"ping_ack"})
    while c.count({"goaway"}) and not c.closed and c.pump():
        pass
    out({"acks": c.count({"ping_ack"}), "events": c.events})


def scenario_idle(a):
    c = Client(a)
    if a.paths:
        for p in a.paths:
            c.request(p)
        c.flush()
    while not c.closed and c.pump():
        pass
    out({"events": c.events})


def scenario_many(a):
    c = Client(a)
    heap = lambda: int(urllib.request.urlopen(f"http://127.0.0.1:{a.control}/heap", timeout=10).read())
    while not (c.settings_acked and c.remote_max is not None) and c.pump():
        pass
    def run(n):
        sent = done = 0
        while done < n:
            while sent < n and sent - done < 100:
                c.request("/reply/200")
                sent += 1
            c.flush()
            if not c.pump():
                break
            done += c.count({"response", "reset"})  # counted, not kept
            c.events = [e for e in c.events if e["event"] not in ("response", "reset")]
            c.bodies.clear()
        return done

    warm = run(1000)  # the server's buffers reach their size first
    before = heap()
    done = run(a.n)
    after = heap()
    out({"answered": done, "warm_up": warm, "heap_before": before, "heap_after": after, "others": c.events})


def scenario_alpn(a):
    offer = [p for p in a.offer.split(",") if p] if a.offer else None
    s = tls(a.port, a.ca, offer)
    chosen = s.selected_alpn_protocol()
    result = {"alpn": chosen}
    if chosen != "h2":
        s.sendall(b"POST /alpn HTTP/1.1\r\nHost: localhost\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}")
        result["reply"], result["closed"] = read_all(s, time.monotonic() + a.deadline)
    out(result)


def read_all(s, deadline):
    """What the server wrote, and whether it closed (rather than time ran out)."""
    got = b""
    while time.monotonic() < deadline:
        s.settimeout(max(deadline - time.monotonic(), 0.01))
        try:
            d = s.recv(65536)
        except socket.timeout:
            break
        except (ConnectionError, ssl.SSLError):
            return got.decode("utf-8", "replace"), True
        if not d:
            return got.decode("utf-8", "replace"), True
        got += d
    return got.decode("utf-8", "replace"), False


def scenario_h1raw(a):
    s = tls(a.port, a.ca, None)
    data = a.bytes.encode("utf-8").decode("unicode_escape").encode("latin-1")
    for part in data.split(b"|PAUSE|"):
        s.sendall(part)
    reply, closed = read_all(s, time.monotonic() + a.deadline)
    out({"reply": reply, "closed": closed})


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--deadline", type=float, default=10)
    sub = p.add_subparsers(dest="scenario", required=True)
    r = sub.add_parser("requests")
    r.add_argument("--stop-after", type=int, default=0)
    r.add_argument("--control", default="")
    r.add_argument("--wait-settings", action="store_true")
    r.add_argument("--ignore-limit", action="store_true")
    r.add_argument("--until-closed", action="store_true")
    r.add_argument("--header", action="append")
    for q in (r,):
        q.add_argument("port", type=int)
        q.add_argument("ca")
        q.add_argument("paths", nargs="*")
    q = sub.add_parser("pings")
    q.add_argument("--open-stream", action="store_true")
    q.add_argument("port", type=int)
    q.add_argument("ca")
    q.add_argument("n", type=int)
    q = sub.add_parser("idle")
    q.add_argument("port", type=int)
    q.add_argument("ca")
    q.add_argument("paths", nargs="*")
    q = sub.add_parser("many")
    q.add_argument("port", type=int)
    q.add_argument("ca")
    q.add_argument("n", type=int)
    q.add_argument("control", type=int)
    q = sub.add_parser("alpn")
    q.add_argument("port", type=int)
    q.add_argument("ca")
    q.add_argument("offer")
    q = sub.add_parser("h1raw")
    q.add_argument("port", type=int)
    q.add_argument("ca")
    q.add_argument("bytes")
    a = p.parse_args()
    globals()["scenario_" + a.scenario](a)


if __name__ == "__main__":
    main()
