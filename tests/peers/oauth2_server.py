#!/usr/bin/python3
"""An OAuth2 authorization server for the tests (standard library only).

Serves HTTPS (token and authorization endpoints) and plain HTTP (the same
paths, for the browser leg on loopback) on 127.0.0.1, port 0 each, and prints
"READY <https_port> <http_port>". Every request is appended to --record as one
JSON object per line.

  GET  /authorize         302 to redirect_uri with code and state
  GET  /authorize/deny    302 to redirect_uri with error=access_denied and state
  GET  /authorize/error/<code>  302 to redirect_uri with error=<code>, a description and state
  POST /token             authorization_code (PKCE S256 checked), refresh_token,
                          client_credentials, password; RFC 6749 error replies
  POST /token/status/<n>  status n (400: an invalid_grant error object)
  POST /token/created     201 with a token reply
  POST /token/redirect    302 with a Location; /token/redirect-noloc without one
  POST /token/notjson     200 with a body that is not JSON
  POST /token/slow/<ms>   a token reply after <ms> milliseconds
  POST /control/revoke    every refresh token (the --known-refresh-token too) is
                          refused from now on, as after the user revoked the grant
"""

import argparse
import base64
import hashlib
import hmac
import json
import secrets
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOCK = threading.Lock()
CODES = {}          # code -> {client_id, redirect_uri, challenge, method, scope}
REFRESH = {}        # refresh token -> scope
REVOKED = [False]   # /control/revoke came: no refresh token is taken
COUNTER = [0]
ARGS = None


def record(entry):
    if not ARGS.record:
        return
    with LOCK:
        with open(ARGS.record, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry) + "\n")
            f.flush()


def next_id():
    with LOCK:
        COUNTER[0] += 1
        return COUNTER[0]


def s256(verifier):
    digest = hashlib.sha256(verifier.encode("ascii")).digest()
    return base64.urlsafe_b64encode(digest).rstrip(b"=").decode("ascii")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        sys.stderr.write("%s %s\n" % (self.server.scheme, fmt % args))

    def reply(self, status, body=b"", content_type="application/json", headers=()):
        if isinstance(body, str):
            body = body.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)

    def json_reply(self, status, obj):
        self.reply(status, json.dumps(obj), "application/json; charset=utf-8")

    def error(self, status, error, description):
        self.json_reply(status, {"error": error, "error_description": description})

    def split(self):
        url = urllib.parse.urlsplit(self.path)
        return url.path, urllib.parse.parse_qs(url.query, keep_blank_values=True)

    def entry(self, body=""):
        path, query = self.split()
        return {"scheme": self.server.scheme, "method": self.command, "path": path, "target": self.path,
                "query": {k: v[0] for k, v in query.items()}, "headers": [[k, v] for k, v in self.headers.items()],
                "version": self.request_version, "body": body, "peer": self.client_address[0]}

    # ----- authorization endpoint

    def do_GET(self):
        path, query = self.split()
        record(self.entry())
        q = {k: v[0] for k, v in query.items()}
        if path not in ("/authorize", "/authorize/deny") and not path.startswith("/authorize/error/"):
            self.reply(404, "not found", "text/plain")
            return
        redirect = q.get("redirect_uri", "")
        if q.get("response_type") != "code" or q.get("client_id") != ARGS.client_id or not redirect:
            self.reply(400, "bad authorization request", "text/plain")
            return
        if path == "/authorize/deny":
            params = {"error": "access_denied", "error_description": "The user said no", "state": q.get("state", "")}
        elif path.startswith("/authorize/error/"):
            params = {"error": path.rsplit("/", 1)[1], "error_description": "The server could not go on",
                      "state": q.get("state", "")}
        else:
            code = "code-" + secrets.token_urlsafe(12)
            with LOCK:
                CODES[code] = {"client_id": q.get("client_id"), "redirect_uri": redirect,
                               "challenge": q.get("code_challenge"), "method": q.get("code_challenge_method"),
                               "scope": q.get("scope", "")}
            params = {"code": code, "state": q.get("state", "")}
            if q.get("scope"):
                params["scope"] = q["scope"]
        sep = "&" if "?" in redirect else "?"
        self.reply(302, "", "text/plain", [("Location", redirect + sep + urllib.parse.urlencode(params))])

    # ----- token endpoint

    def client_ok(self, form):
        auth = self.headers.get("Authorization", "")
        if auth.startswith("Basic "):
            try:
                user, _, secret = base64.b64decode(auth[6:]).decode("utf-8").partition(":")
            except Exception:
                return False
            return user == ARGS.client_id and hmac.compare_digest(secret, ARGS.client_secret)
        if form.get("client_id") != ARGS.client_id:
            return False
        return not ARGS.client_secret or hmac.compare_digest(form.get("client_secret", ""), ARGS.client_secret)

    def tokens(self, scope, with_refresh=True):
        n = next_id()
        reply = {"access_token": "at-%d" % n, "token_type": "Bearer", "expires_in": ARGS.expires_in, "scope": scope}
        if with_refresh:
            reply["refresh_token"] = "rt-%d" % n
            with LOCK:
                REFRESH[reply["refresh_token"]] = scope
        return reply

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        raw = self.rfile.read(length).decode("latin-1")
        record(self.entry(raw))
        path, _ = self.split()
        form = dict(urllib.parse.parse_qsl(raw, keep_blank_values=True))
        if path.startswith("/token/status/"):
            status = int(path.rsplit("/", 1)[1])
            if status == 400:
                self.error(400, "invalid_grant", "grant rejected on request")
            else:
                self.reply(status, "status %d <b>" % status, "text/plain; charset=utf-8")
            return
        if path == "/control/revoke":
            with LOCK:
                REFRESH.clear()
                REVOKED[0] = True
            self.json_reply(200, {"revoked": True})
            return
        if path == "/token/created":
            self.json_reply(201, self.tokens("", False))
            return
        if path == "/token/redirect":
            self.reply(302, "", "text/plain", [("Location", "/token")])
            return
        if path == "/token/redirect-noloc":
            self.reply(302, "moved somewhere", "text/plain")
            return
        if path == "/token/notjson":
            self.reply(200, "this is not json", "text/plain")
            return
        if path.startswith("/token/slow/"):
            time.sleep(int(path.rsplit("/", 1)[1]) / 1000.0)
            self.json_reply(200, self.tokens("", True))
            return
        if path != "/token":
            self.reply(404, "not found", "text/plain")
            return
        if not self.client_ok(form):
            self.error(401, "invalid_client", "client authentication failed")
            return
        grant = form.get("grant_type")
        if grant == "authorization_code":
            with LOCK:
                pending = CODES.pop(form.get("code", ""), None)
            if pending is None:
                self.error(400, "invalid_grant", "unknown or used code")
            elif form.get("redirect_uri") != pending["redirect_uri"]:
                self.error(400, "invalid_grant", "redirect_uri does not match")
            elif pending["challenge"] and (pending["method"] != "S256" or
                                           s256(form.get("code_verifier", "")) != pending["challenge"]):
                self.error(400, "invalid_grant", "PKCE verification failed")
            else:
                self.json_reply(200, self.tokens(pending["scope"]))
        elif grant == "refresh_token":
            with LOCK:
                scope = REFRESH.get(form.get("refresh_token", ""))
            if scope is None and (form.get("refresh_token") != ARGS.known_refresh_token or REVOKED[0]):
                self.error(400, "invalid_grant", "unknown refresh token")
            else:
                self.json_reply(200, self.tokens(scope or ""))
        elif grant == "client_credentials":
            self.json_reply(200, self.tokens(form.get("scope", ""), False))
        elif grant == "password":
            if form.get("username") == ARGS.username and form.get("password") == ARGS.password:
                self.json_reply(200, self.tokens(form.get("scope", "")))
            else:
                self.error(400, "invalid_grant", "bad resource owner credentials")
        else:
            self.error(400, "unsupported_grant_type", "grant %s" % grant)


def serve(server):
    server.serve_forever(poll_interval=0.2)


def main():
    global ARGS
    p = argparse.ArgumentParser()
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--record", default="")
    p.add_argument("--client-id", default="client-1")
    p.add_argument("--client-secret", default="")
    p.add_argument("--username", default="alice")
    p.add_argument("--password", default="wonderland")
    p.add_argument("--known-refresh-token", default="stored-refresh-token")
    p.add_argument("--expires-in", type=int, default=3600)
    p.add_argument("--tls", choices=["1.2", "1.3"], default="",
                   help="the only TLS version the HTTPS port speaks")
    ARGS = p.parse_args()

    https = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    https.daemon_threads = True
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(ARGS.cert, ARGS.key)
    if ARGS.tls:
        version = ssl.TLSVersion.TLSv1_2 if ARGS.tls == "1.2" else ssl.TLSVersion.TLSv1_3
        ctx.minimum_version = ctx.maximum_version = version
    https.socket = ctx.wrap_socket(https.socket, server_side=True)
    https.scheme = "https"
    plain = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    plain.daemon_threads = True
    plain.scheme = "http"
    for s in (https, plain):
        threading.Thread(target=serve, args=(s,), daemon=True).start()
    print("READY %d %d" % (https.server_address[1], plain.server_address[1]), flush=True)
    try:
        threading.Event().wait()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    import signal
    signal.signal(signal.SIGTERM, lambda *a: sys.exit(0))
    main()
