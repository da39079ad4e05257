#!/usr/bin/python3
"""Self-check of google_emulator.py: starts it with its own CA, server
certificate and service-account keys in a temporary folder and talks to it
with a small HTTP/2 client over TLS. Exits 0 when every check holds, 1 otherwise."""

import base64
import datetime
import ipaddress
import json
import os
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import re
import urllib.error
import urllib.parse
import urllib.request

import h2.config
import h2.connection
import h2.events
import jwt
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, rsa
from cryptography.x509.oid import NameOID

HERE = os.path.dirname(os.path.abspath(__file__))
EMULATOR = os.path.join(HERE, "google_emulator.py")
PYTHON = "/usr/bin/python3"

FCM_SCOPE = "https://www.googleapis.com/auth/firebase.messaging"
TOKEN_AUD = "https://oauth2.googleapis.com/token"
FCM_AUD = "https://fcm.googleapis.com/"
JWT_BEARER = "urn:ietf:params:oauth:grant-type:jwt-bearer"
SA = "sender@demo-project.iam.gserviceaccount.com"
EC_SA = "ec-sender@demo-project.iam.gserviceaccount.com"
SUBJECT = "operator@example.com"
KID = "0123456789abcdef"
TIMEOUT = 10.0

# ---------------------------------------------------------------- results

passed = 0
failed = 0


def check(name, cond, detail=""):
    global passed, failed
    if cond:
        passed += 1
    else:
        failed += 1
        print(f"FAIL {name}" + (f": {detail}" if detail else ""), flush=True)
    return cond


# ---------------------------------------------------------------- keys


def pem_private(key):
    return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                             serialization.NoEncryption())


def pem_public(key):
    return key.public_key().public_bytes(serialization.Encoding.PEM,
                                         serialization.PublicFormat.SubjectPublicKeyInfo)


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)
    return path


def make_pki(d):
    """A CA and a server certificate for localhost / 127.0.0.1 it signed."""
    now = datetime.datetime.now(datetime.timezone.utc)
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "emulator self-check CA")])
    ca = (x509.CertificateBuilder().subject_name(ca_name).issuer_name(ca_name).public_key(ca_key.public_key())
          .serial_number(x509.random_serial_number()).not_valid_before(now - datetime.timedelta(minutes=5))
          .not_valid_after(now + datetime.timedelta(days=1))
          .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
          .add_extension(x509.KeyUsage(digital_signature=True, key_cert_sign=True, crl_sign=True,
                                       content_commitment=False, key_encipherment=False, data_encipherment=False,
                                       key_agreement=False, encipher_only=False, decipher_only=False), critical=True)
          .sign(ca_key, hashes.SHA256()))
    key = ec.generate_private_key(ec.SECP256R1())
    cert = (x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "localhost")]))
            .issuer_name(ca_name).public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(minutes=5)).not_valid_after(now + datetime.timedelta(days=1))
            .add_extension(x509.SubjectAlternativeName([x509.DNSName("localhost"),
                                                        x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]),
                           critical=False)
            .add_extension(x509.ExtendedKeyUsage([x509.oid.ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
            .sign(ca_key, hashes.SHA256()))
    return (write(os.path.join(d, "ca.pem"), ca.public_bytes(serialization.Encoding.PEM)),
            write(os.path.join(d, "server.pem"), cert.public_bytes(serialization.Encoding.PEM)),
            write(os.path.join(d, "server.key"), pem_private(key)))


# ---------------------------------------------------------------- HTTP/2 client


class Reply:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers
        self.body = body

    def json(self):
        try:
            return json.loads(self.body)
        except ValueError:
            return None

    def header(self, name):
        return next((v for n, v in self.headers if n == name), None)


class H2Client:
    def __init__(self, port, ca, alpn=("h2",)):
        ctx = ssl.create_default_context(cafile=ca)
        ctx.set_alpn_protocols(list(alpn))
        raw = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
        raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.sock = ctx.wrap_socket(raw, server_hostname="localhost")
        self.alpn = self.sock.selected_alpn_protocol()
        self.conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True, header_encoding="utf-8"))
        self.conn.initiate_connection()
        self.sock.sendall(self.conn.data_to_send())
        self.streams = {}  # stream id -> reply being received

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

    def _pump(self):
        data = self.sock.recv(65536)
        if not data:
            raise ConnectionError("peer closed the connection")
        for ev in self.conn.receive_data(data):
            if isinstance(ev, h2.events.DataReceived):
                self.conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
            st = self.streams.get(getattr(ev, "stream_id", None))
            if st is None:
                continue
            if isinstance(ev, h2.events.ResponseReceived):
                st["headers"] = list(ev.headers)
                st["status"] = int(dict(ev.headers)[":status"])
            elif isinstance(ev, h2.events.DataReceived):
                st["body"] += ev.data
            elif isinstance(ev, h2.events.StreamEnded):
                st["done"] = True
            elif isinstance(ev, h2.events.StreamReset):
                st["reset"] = True
        out = self.conn.data_to_send()
        if out:
            self.sock.sendall(out)

    def open(self, method, path, length=None, headers=()):
        """Sends the HEADERS of a new stream; its body follows with send()."""
        sid = self.conn.get_next_available_stream_id()
        hdrs = [(":method", method), (":scheme", "https"), (":path", path), (":authority", "localhost")]
        if length is not None:
            hdrs.append(("content-length", str(length)))
        hdrs += list(headers)
        self.streams[sid] = {"status": None, "headers": [], "body": bytearray(), "done": False, "reset": False}
        self.conn.send_headers(sid, hdrs, end_stream=length is None)
        self.sock.sendall(self.conn.data_to_send())
        return sid

    def send(self, sid, data, end):
        """Sends body bytes as the flow-control windows allow; False once the stream was reset."""
        st = self.streams[sid]
        while not st["reset"]:
            window = min(self.conn.local_flow_control_window(sid), self.conn.max_outbound_frame_size)
            if window <= 0 and data:
                self._pump()
                continue
            chunk, data = data[:window], data[window:]
            self.conn.send_data(sid, chunk, end_stream=end and not data)
            self.sock.sendall(self.conn.data_to_send())
            if not data:
                return True
        return False

    def wait(self, sid):
        st = self.streams[sid]
        while not st["done"] and not st["reset"]:
            self._pump()
        del self.streams[sid]
        if st["reset"]:
            return Reply(None, [], b"")
        return Reply(st["status"], st["headers"], bytes(st["body"]))

    def request(self, method, path, body=None, headers=()):
        sid = self.open(method, path, None if body is None else len(body), headers)
        if body is not None:
            self.send(sid, body, True)
        return self.wait(sid)


# ---------------------------------------------------------------- emulator process


class Emulator:
    def __init__(self, args, log):
        self.log = open(log, "wb")
        self.proc = subprocess.Popen([PYTHON, EMULATOR] + args, stdout=subprocess.PIPE, stderr=self.log,
                                     stdin=subprocess.DEVNULL)
        line = self._readline(TIMEOUT)
        if not line.startswith("READY "):
            self.stop()
            raise RuntimeError(f"emulator did not start: {line!r}; log {log}")
        self.port = int(line.split()[1])
        self.ports = [int(p) for p in line.split()[1:]]

    def _readline(self, timeout):
        box = []
        t = threading.Thread(target=lambda: box.append(self.proc.stdout.readline().decode()), daemon=True)
        t.start()
        t.join(timeout)
        return box[0] if box else ""

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()
        return self.proc.returncode


# ---------------------------------------------------------------- helpers


def claims(**over):
    now = int(time.time())
    c = {"iss": SA, "sub": SUBJECT, "aud": TOKEN_AUD, "scope": FCM_SCOPE, "iat": now, "exp": now + 3600}
    for k, v in over.items():
        if v is DROP:
            c.pop(k, None)
        else:
            c[k] = v
    return c


DROP = object()


def token_body(assertion, grant_type=JWT_BEARER):
    # Byte for byte what the client under test posts.
    return ('{"assertion": "' + assertion + '", "grant_type": "' + grant_type + '"}').encode()


def bearer(token):
    return [("authorization", "Bearer " + token)]


MESSAGE = json.dumps({"message": {"topic": "news", "notification": {"title": "Grüße", "body": "hi"}}}).encode()


def main():
    with tempfile.TemporaryDirectory(prefix="gemu-") as d:
        return run(d)


def run(d):
    ca, cert, key = make_pki(d)
    sa_key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    other_key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    ec_key = ec.generate_private_key(ec.SECP256R1())
    # Key objects, not PEM: PyJWT would re-parse (and re-check) a PEM at every signature.
    sa_priv, other_priv, ec_priv = sa_key, other_key, ec_key
    sa_pub = write(os.path.join(d, "sa.pub"), pem_public(sa_key))
    ec_pub = write(os.path.join(d, "ec.pub"), pem_public(ec_key))
    record = os.path.join(d, "record.jsonl")

    emu = Emulator(["--cert", cert, "--key", key, "--record", record,
                    "--account", f"{SA}={sa_pub}", "--account-kid", f"{SA}={KID}", "--account", f"{EC_SA}={ec_pub}",
                    "--fcm-audience", FCM_AUD, "--token-audience", TOKEN_AUD,
                    "--project", "demo-project", "--project", "a/b", "--project", "x y"],
                   os.path.join(d, "emulator.log"))
    try:
        client = H2Client(emu.port, ca)
        check("alpn is h2", client.alpn == "h2", str(client.alpn))
        checks_main(client, emu, ca, sa_priv, other_priv, ec_priv, record)
        client.close()
        checks_robust(emu, ca, sa_priv)
    finally:
        rc = emu.stop()
    check("SIGTERM ends the emulator cleanly", rc == 0, f"exit code {rc}")

    # Single-key form (any iss signed by that key) and expiry by time.
    short = Emulator(["--cert", cert, "--key", key, "--service-account-pubkey", sa_pub, "--token-lifetime", "1"],
                     os.path.join(d, "short.log"))
    try:
        checks_lifetime(short, ca, sa_priv, other_priv)
    finally:
        short.stop()

    # Revoked key ids, the projects an account may send for, a send never answered.
    faults = write(os.path.join(d, "faults.json"), json.dumps({"quiet": [{"no_reply": True}]}).encode())
    rights_record = os.path.join(d, "rights.jsonl")
    rights = Emulator(["--cert", cert, "--key", key, "--record", rights_record,
                       "--account", f"{SA}={sa_pub}", "--account-kid", f"{SA}={KID}", "--account", f"{EC_SA}={ec_pub}",
                       "--fcm-audience", FCM_AUD, "--token-audience", TOKEN_AUD, "--revoked-kid", KID,
                       "--account-project", f"{EC_SA}=demo-project", "--faults", faults],
                      os.path.join(d, "rights.log"))
    try:
        checks_rights(rights, ca, sa_priv, ec_priv, rights_record)
    finally:
        rights.stop()
    # A key revoked after one grant.
    revoked = Emulator(["--cert", cert, "--key", key, "--service-account-pubkey", sa_pub, "--refuse-key-after", "1",
                        "--refuse-key-status", "401"], os.path.join(d, "revoked.log"))
    try:
        checks_refused_key(revoked, ca, sa_priv)
    finally:
        revoked.stop()
    # Application Default Credentials: refresh grant, IAM Credentials, STS, metadata server.
    adc = Emulator(["--cert", cert, "--key", key, "--service-account-pubkey", sa_pub, "--metadata",
                    "--user", "rt-1=cid:csecret", "--impersonable", "target@p.iam.gserviceaccount.com",
                    "--subject-token", "subj-1"], os.path.join(d, "adc.log"))
    try:
        checks_adc(adc, ca)
    finally:
        adc.stop()
    print(f"{passed} passed, {failed} failed", flush=True)
    return 0 if failed == 0 else 1


def grant(client, assertion):
    r = client.request("POST", "/token", token_body(assertion))
    j = r.json() or {}
    return r, j


def checks_main(client, emu, ca, sa_priv, other_priv, ec_priv, record):
    sign = lambda c, k=sa_priv, alg="RS256", h=None: jwt.encode(c, k, algorithm=alg, headers=h or {"kid": KID})

    # Success with the client's exact body and no content type.
    assertion = sign(claims())
    r, j = grant(client, assertion)
    check("grant: 200", r.status == 200, f"{r.status} {r.body!r}")
    check("grant: reply members", j.get("token_type") == "Bearer" and j.get("expires_in") == 3600
          and isinstance(j.get("access_token"), str) and len(j["access_token"]) > 20, str(j))
    check("grant: json with charset", r.header("content-type") == "application/json; charset=UTF-8")
    token = j.get("access_token", "")

    # Each failing claim or request shape, and the boundaries that pass.
    now = int(time.time())
    hs = jwt.encode(claims(), "secret", algorithm="HS256")
    none = jwt.encode(claims(), None, algorithm="none")
    table = [
        ("signature by another key", sign(claims(), other_priv), "invalid_grant", "Invalid JWT Signature."),
        ("unknown iss", sign(claims(iss="nobody@demo.iam.gserviceaccount.com")), "invalid_grant",
         "Invalid grant: account not found"),
        ("missing iss", sign(claims(iss=DROP)), "invalid_grant", "Invalid grant: account not found"),
        ("aud of the API", sign(claims(aud=FCM_AUD)), "invalid_grant", None),
        ("missing aud", sign(claims(aud=DROP)), "invalid_grant", None),
        ("empty sub", sign(claims(sub="")), "invalid_grant", None),
        ("missing scope", sign(claims(scope=DROP)), "invalid_scope", None),
        ("scope without FCM", sign(claims(scope="https://www.googleapis.com/auth/cloud-platform")),
         "invalid_scope", None),
        ("scope with two blanks", sign(claims(scope="https://www.googleapis.com/auth/cloud-platform  " + FCM_SCOPE)),
         "invalid_scope", None),
        ("scope in quotes", sign(claims(scope='"' + FCM_SCOPE + '"')), "invalid_scope", None),
        ("scope as array", sign(claims(scope=[FCM_SCOPE])), "invalid_scope", None),
        ("iat in the future", sign(claims(iat=now + 600, exp=now + 1200)), "invalid_grant", None),
        ("exp passed", sign(claims(iat=now - 120, exp=now - 60)), "invalid_grant", None),
        ("lifetime 3601 s", sign(claims(iat=now - 1, exp=now + 3600)), "invalid_grant", None),
        ("missing iat", sign(claims(iat=DROP)), "invalid_grant", None),
        ("missing exp", sign(claims(exp=DROP)), "invalid_grant", None),
        ("iat not whole", sign(claims(iat=now + 0.5)), "invalid_grant", None),
        ("alg HS256", hs, "invalid_grant", "Invalid JWT Signature."),
        ("alg none", none, "invalid_grant", "Invalid JWT Signature."),
        ("kid of another key", sign(claims(), h={"kid": "ffff"}), "invalid_grant", "Invalid JWT Signature."),
        ("ES256 for an RSA account", sign(claims(), ec_priv, "ES256"), "invalid_grant", "Invalid JWT Signature."),
        ("ES384 on a P-256 key", sign(claims(iss=EC_SA), ec_priv, "ES384"), "invalid_grant", None),
        ("RS256 for an EC account", sign(claims(iss=EC_SA)), "invalid_grant", None),
        ("not a JWT", "abc.def", "invalid_grant", None),
        ("lifetime 3600 s", sign(claims(iat=now - 1, exp=now + 3599)), None, None),
        ("iat within skew", sign(claims(iat=now + 20, exp=now + 600)), None, None),
        ("no kid in header", sign(claims(), h={"typ": "JWT"}), None, None),
        ("no sub", sign(claims(sub=DROP)), None, None),
        ("several scopes", sign(claims(scope="https://www.googleapis.com/auth/cloud-platform " + FCM_SCOPE)), None,
         None),
        ("ES256 account", sign(claims(iss=EC_SA), ec_priv, "ES256", {}), None, None),
        ("RS512", sign(claims(), alg="RS512"), None, None),
    ]
    for name, a, error, description in table:
        r, j = grant(client, a)
        if error is None:
            check(f"claims {name}: granted", r.status == 200 and "access_token" in j, f"{r.status} {j}")
        else:
            check(f"claims {name}: {error}", r.status == 400 and j.get("error") == error
                  and isinstance(j.get("error_description"), str)
                  and (description is None or j["error_description"] == description), f"{r.status} {j}")

    shapes = [
        ("grant_type other", token_body(assertion, "authorization_code"), [], 400, "unsupported_grant_type"),
        ("grant_type missing", json.dumps({"assertion": assertion}).encode(), [], 400, "invalid_request"),
        ("assertion missing", json.dumps({"grant_type": JWT_BEARER}).encode(), [], 400, "invalid_request"),
        ("body not JSON", b"{nope", [("content-type", "application/json")], 400, "invalid_request"),
        ("form encoded", urllib.parse.urlencode({"grant_type": JWT_BEARER, "assertion": assertion}).encode(),
         [("content-type", "application/x-www-form-urlencoded")], 200, None),
        ("form without content type", urllib.parse.urlencode({"grant_type": JWT_BEARER, "assertion": assertion})
         .encode(), [], 200, None),
    ]
    for name, body, headers, status, error in shapes:
        r = client.request("POST", "/token", body, headers)
        j = r.json() or {}
        check(f"token body {name}", r.status == status and j.get("error") == error, f"{r.status} {j}")
    r = client.request("GET", "/token")
    check("token GET refused", r.status == 405 and (r.json() or {}).get("error") == "invalid_request")

    # Sends.
    names = []
    for i in range(2):
        r = client.request("POST", "/v1/projects/demo-project/messages:send", MESSAGE,
                           bearer(token) + [("content-type", "application/json")])
        names.append((r.json() or {}).get("name", ""))
        check(f"send {i} with the issued token: 200", r.status == 200, f"{r.status} {r.body!r}")
    nums = [int(n.rsplit("/", 1)[1]) if n.startswith("projects/demo-project/messages/") else -1 for n in names]
    check("send names count up", nums[0] >= 1 and nums[1] > nums[0], str(names))

    self_claims = lambda **o: {**{"iss": SA, "sub": SA, "aud": FCM_AUD, "iat": int(time.time()),
                                  "exp": int(time.time()) + 3600}, **o}
    send_cases = [
        ("self-signed JWT", bearer(sign(self_claims())), MESSAGE, 200, None),
        ("self-signed ES256", bearer(sign(self_claims(iss=EC_SA, sub=EC_SA), ec_priv, "ES256", {})), MESSAGE, 200,
         None),
        ("self-signed with a scope", bearer(sign(self_claims(scope=FCM_SCOPE))), MESSAGE, 200, None),
        ("self-signed aud of the token endpoint", bearer(sign(self_claims(aud=TOKEN_AUD))), MESSAGE, 401,
         "UNAUTHENTICATED"),
        ("exchange assertion as bearer", bearer(assertion), MESSAGE, 401, "UNAUTHENTICATED"),
        ("self-signed sub differs", bearer(sign(self_claims(sub=SUBJECT))), MESSAGE, 401, "UNAUTHENTICATED"),
        ("self-signed other key", bearer(sign(self_claims(), other_priv)), MESSAGE, 401, "UNAUTHENTICATED"),
        ("self-signed expired", bearer(sign(self_claims(iat=int(time.time()) - 600, exp=int(time.time()) - 1))),
         MESSAGE, 401, "UNAUTHENTICATED"),
        ("no authorization", [], MESSAGE, 401, "UNAUTHENTICATED"),
        ("unknown token", bearer("ya29.not-issued"), MESSAGE, 401, "UNAUTHENTICATED"),
        ("basic scheme", [("authorization", "Basic " + token)], MESSAGE, 401, "UNAUTHENTICATED"),
        ("two authorization fields", bearer(token) + bearer(token), MESSAGE, 401, "UNAUTHENTICATED"),
        ("body not JSON", bearer(token), b"not json", 400, "INVALID_ARGUMENT"),
        ("body an array", bearer(token), b"[]", 400, "INVALID_ARGUMENT"),
        ("body without message", bearer(token), b"{}", 400, "INVALID_ARGUMENT"),
        ("message not an object", bearer(token), b'{"message": "hi"}', 400, "INVALID_ARGUMENT"),
        ("empty body", bearer(token), b"", 400, "INVALID_ARGUMENT"),
    ]
    for name, headers, body, status, fcm_status in send_cases:
        r = client.request("POST", "/v1/projects/demo-project/messages:send", body, headers)
        j = r.json() or {}
        if status == 200:
            check(f"send {name}: 200", r.status == 200 and j.get("name", "").startswith("projects/demo-project/"),
                  f"{r.status} {j}")
            continue
        e = j.get("error") or {}
        check(f"send {name}: {status} {fcm_status}", r.status == status and e.get("code") == status
              and e.get("status") == fcm_status and isinstance(e.get("message"), str), f"{r.status} {j}")
        if status == 401:
            check(f"send {name}: challenge", r.header("www-authenticate") is not None
                  and e.get("message", "").startswith("Request had invalid authentication credentials."))

    for raw, decoded, status in [("a%2Fb", "a/b", 200), ("x%20y", "x y", 200), ("other", None, 404),
                                 ("", None, 404), ("a/b", None, 404)]:
        r = client.request("POST", f"/v1/projects/{raw}/messages:send", MESSAGE, bearer(token))
        j = r.json() or {}
        if status == 200:
            check(f"project {raw!r}: decoded in the name", r.status == 200
                  and j.get("name", "").startswith(f"projects/{decoded}/messages/"), f"{r.status} {j}")
        else:
            check(f"project {raw!r}: 404 NOT_FOUND", r.status == 404
                  and (j.get("error") or {}).get("status") == "NOT_FOUND", f"{r.status} {j}")

    # Shaped token replies.
    r = client.request("POST", "/control/token-reply", json.dumps({"omit_expires_in": True}).encode())
    check("control token-reply queued", r.status == 200)
    r, j = grant(client, sign(claims()))
    check("shaped grant without expires_in", r.status == 200 and "expires_in" not in j and "access_token" in j,
          str(j))
    r = client.request("POST", "/v1/projects/demo-project/messages:send", MESSAGE, bearer(j.get("access_token", "")))
    check("token of a shaped grant sends", r.status == 200)
    client.request("POST", "/control/token-reply", json.dumps({"expires_in": "soon"}).encode())
    r, j = grant(client, sign(claims()))
    check("shaped grant with expires_in text", j.get("expires_in") == "soon", str(j))
    client.request("POST", "/control/token-reply", json.dumps({"status": 503, "body": "unavailable"}).encode())
    r = client.request("POST", "/token", token_body(sign(claims())))
    check("shaped canned reply", r.status == 503 and r.body == b"unavailable", f"{r.status} {r.body!r}")
    r, j = grant(client, sign(claims()))
    check("shaping is used up", r.status == 200 and j.get("expires_in") == 3600, str(j))

    # Expiry on command.
    r = client.request("POST", "/control/expire-all")
    check("expire-all", r.status == 200 and (r.json() or {}).get("expired", 0) >= 1, r.body.decode())
    r = client.request("POST", "/v1/projects/demo-project/messages:send", MESSAGE, bearer(token))
    check("expired token: 401", r.status == 401, str(r.status))
    r, j = grant(client, sign(claims()))
    r = client.request("POST", "/v1/projects/demo-project/messages:send", MESSAGE, bearer(j.get("access_token", "")))
    check("token granted after expire-all sends", r.status == 200, str(r.status))
    valid = j.get("access_token", "")

    # Refusal on command: the next sends get 401 whatever they carry, then it is used up.
    r = client.request("POST", "/control/refuse-sends", json.dumps({"count": 2}).encode())
    check("control refuse-sends queued", r.status == 200 and (r.json() or {}).get("queued") == 2, r.body.decode())
    for i in (1, 2):
        r = client.request("POST", "/v1/projects/demo-project/messages:send", MESSAGE, bearer(valid))
        check(f"refused send {i}: 401 UNAUTHENTICATED", r.status == 401
              and ((r.json() or {}).get("error") or {}).get("status") == "UNAUTHENTICATED", str(r.status))
    r = client.request("POST", "/v1/projects/demo-project/messages:send", MESSAGE, bearer(valid))
    check("refusals are used up", r.status == 200, str(r.status))
    r = client.request("POST", "/control/refuse-sends", json.dumps({"count": -1}).encode())
    check("refuse-sends: bad count refused", r.status == 400, str(r.status))

    r = client.request("GET", "/control/stats")
    stats = r.json() or {}
    entries = read_record(record)
    requests = [e for e in entries if e.get("event") == "request"]
    tokens = [e for e in requests if e["kind"] == "token"]
    sends = [e for e in requests if e["kind"] == "send"]
    check("stats count token requests", stats.get("token_requests") == len(tokens) > 0, f"{stats} {len(tokens)}")
    check("stats count sends", stats.get("sends") == len(sends) > 0
          and stats.get("sends_ok") == sum(1 for e in sends if e["ok"]), f"{stats} {len(sends)}")
    check("stats count issued tokens", stats.get("tokens_issued") == sum(1 for e in tokens if e.get("access_token")))
    check_record(requests, assertion, token)


def read_record(path):
    with open(path, encoding="utf-8") as f:
        return [json.loads(line) for line in f if line.strip()]


def check_record(requests, assertion, token):
    first = requests[0]
    check("record: first request is the grant", first["kind"] == "token" and first["ok"] is True
          and first["method"] == "POST" and first["path"] == "/token", str(first)[:300])
    check("record: headers in arrival order",
          [n for n, _ in first["headers"]] == [":method", ":scheme", ":path", ":authority", "content-length"],
          str(first["headers"]))
    check("record: body bytes", base64.b64decode(first["body_b64"]) == token_body(assertion))
    a = first.get("assertion") or {}
    check("record: assertion decoded", a.get("claims", {}).get("scope") == FCM_SCOPE
          and a.get("header", {}).get("kid") == KID and first.get("access_token") == token
          and first.get("grant_type") == JWT_BEARER, str(a))
    bad = [e for e in requests if e["kind"] == "token" and not e["ok"] and not e.get("shaped")]
    check("record: refusals carry a reason", bad and all(e.get("error") for e in bad))
    self_signed = [e for e in requests if e["kind"] == "send" and e.get("auth") == "self_signed_jwt" and e["ok"]]
    check("record: self-signed claims", self_signed
          and self_signed[0]["bearer_jwt"]["claims"].get("aud") == FCM_AUD
          and "scope" not in self_signed[0]["bearer_jwt"]["claims"])
    enc = [e for e in requests if e.get("project_raw") == "a%2Fb"]
    check("record: raw and decoded project", enc and enc[0]["project"] == "a/b"
          and enc[0]["path"] == "/v1/projects/a%2Fb/messages:send")
    check("record: sent message", any(e.get("message", {}).get("notification", {}).get("title") == "Grüße"
                                      for e in requests if e["kind"] == "send"))


def checks_robust(emu, ca, sa_priv):
    port = emu.port
    # Clients that leave at every stage.
    socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT).close()
    s = socket.create_connection(("127.0.0.1", port), timeout=TIMEOUT)
    s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
    s.close()
    c = H2Client(port, ca)
    sid = c.conn.get_next_available_stream_id()
    c.conn.send_headers(sid, [(":method", "POST"), (":scheme", "https"), (":path", "/token"),
                              (":authority", "localhost"), ("content-length", "100")])
    c.conn.send_data(sid, b'{"assertion": ')
    c.sock.sendall(c.conn.data_to_send())
    c.close()
    try:
        old = H2Client(port, ca, alpn=("http/1.1",))
    except ssl.SSLError as e:  # a TLS stack may refuse the handshake itself
        check("ALPN without h2 is refused", "NO_APPLICATION_PROTOCOL" in str(e).upper(), str(e))
    else:
        try:
            got = old.sock.recv(100)
        except (OSError, ssl.SSLError):
            got = b""
        check("ALPN without h2 is closed", old.alpn is None and got == b"", f"{old.alpn} {got!r}")
        old.close()

    # A body over the bound is refused, the connection keeps serving.
    c = H2Client(port, ca)
    r = c.request("POST", "/token", b"x" * ((1 << 20) + 1))
    check("oversized body refused", r.status is None)
    # So is a connection that holds more unfinished bodies than its bound.
    sids = [c.open("POST", "/token", 1 << 20) for _ in range(6)]
    sent = [c.send(sid, b"x" * 900_000, False) for sid in sids]
    check("bodies over the connection's bound refused", not all(sent) and sent[0], str(sent))
    for sid in sids:
        if not c.streams.pop(sid)["reset"]:
            c.conn.reset_stream(sid)
    c.sock.sendall(c.conn.data_to_send())
    r = c.request("GET", "/control/stats")
    check("alive after the above", r.status == 200)
    # A body that breaks its content-length ends the connection only.
    c2 = H2Client(port, ca)
    sid = c2.conn.get_next_available_stream_id()
    c2.conn.send_headers(sid, [(":method", "POST"), (":scheme", "https"), (":path", "/token"),
                               (":authority", "localhost"), ("content-length", "3")])
    c2.conn.send_data(sid, b"12345", end_stream=True)
    c2.sock.sendall(c2.conn.data_to_send())
    c2.close()

    # Parallel connections, each sending several messages.
    now = int(time.time())
    a = jwt.encode({"iss": SA, "sub": SUBJECT, "aud": TOKEN_AUD, "scope": FCM_SCOPE, "iat": now, "exp": now + 600},
                   sa_priv, algorithm="RS256")
    r, j = grant(c, a)
    token = j.get("access_token", "")
    names, errors = [], []
    lock = threading.Lock()

    def worker():
        try:
            w = H2Client(port, ca)
            for _ in range(5):
                rr = w.request("POST", "/v1/projects/demo-project/messages:send", MESSAGE, bearer(token))
                with lock:
                    names.append((rr.status, (rr.json() or {}).get("name")))
            w.close()
        except Exception as e:  # reported below
            with lock:
                errors.append(repr(e))

    threads = [threading.Thread(target=worker) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    check("parallel sends all succeed", not errors and len(names) == 40 and all(s == 200 for s, _ in names),
          f"{errors} {len(names)}")
    check("parallel sends get distinct names", len({n for _, n in names}) == 40)
    # One connection stays open across SIGTERM.
    emu.hold = c


def checks_lifetime(emu, ca, sa_priv, other_priv):
    c = H2Client(emu.port, ca)
    now = int(time.time())
    base = {"sub": SUBJECT, "aud": TOKEN_AUD, "scope": FCM_SCOPE, "iat": now, "exp": now + 600}
    r, j = grant(c, jwt.encode({**base, "iss": "whoever@demo.iam.gserviceaccount.com"}, sa_priv, algorithm="RS256"))
    check("single key: any iss signed by it", r.status == 200 and j.get("expires_in") == 1, str(j))
    r, _ = grant(c, jwt.encode({**base, "iss": SA}, other_priv, algorithm="RS256"))
    check("single key: other key refused", r.status == 400)
    token = j.get("access_token", "")
    r = c.request("POST", "/v1/projects/anything/messages:send", MESSAGE, bearer(token))
    check("any project without --project", r.status == 200, str(r.status))
    time.sleep(1.2)
    r = c.request("POST", "/v1/projects/anything/messages:send", MESSAGE, bearer(token))
    check("token past expires_in: 401", r.status == 401, str(r.status))
    c.close()


def checks_rights(emu, ca, sa_priv, ec_priv, record):
    c = H2Client(emu.port, ca)
    r, j = grant(c, jwt.encode(claims(), sa_priv, algorithm="RS256", headers={"kid": KID}))
    check("revoked key id: invalid_grant", r.status == 400 and j.get("error") == "invalid_grant"
          and j.get("error_description") == "Invalid JWT Signature.", f"{r.status} {j}")
    r, j = grant(c, jwt.encode(claims(iss=EC_SA), ec_priv, algorithm="ES256"))
    check("key id not revoked: granted", r.status == 200 and "access_token" in j, f"{r.status} {j}")
    token = j.get("access_token", "")
    r = c.request("POST", "/v1/projects/demo-project/messages:send", MESSAGE, bearer(token))
    check("the account's own project: 200", r.status == 200, f"{r.status} {r.body!r}")
    r = c.request("POST", "/v1/projects/other-project/messages:send", MESSAGE, bearer(token))
    e = (r.json() or {}).get("error", {})
    check("another project: 403 PERMISSION_DENIED", r.status == 403 and e.get("status") == "PERMISSION_DENIED"
          and "other-project" in e.get("message", ""), f"{r.status} {r.body!r}")
    # The quiet send is handled before the next on the connection: had it been
    # answered, its reply would have come first.
    quiet = json.dumps({"message": {"token": "quiet"}}).encode()
    sid = c.open("POST", "/v1/projects/demo-project/messages:send", len(quiet), bearer(token))
    c.send(sid, quiet, True)
    r = c.request("POST", "/v1/projects/demo-project/messages:send", MESSAGE, bearer(token))
    check("no_reply: the connection goes on", r.status == 200, str(r.status))
    check("no_reply: the send is not answered", c.streams[sid]["status"] is None and not c.streams[sid]["done"])
    taken = [e for e in read_record(record)
             if e.get("event") == "request" and (e.get("message") or {}).get("token") == "quiet"]
    check("no_reply: the send was taken and delivered", len(taken) == 1 and taken[0]["status"] == 200
          and taken[0].get("name", "").startswith("projects/demo-project/messages/"), str(taken))
    c.close()


def checks_refused_key(emu, ca, sa_priv):
    c = H2Client(emu.port, ca)
    assertion = lambda: jwt.encode(claims(), sa_priv, algorithm="RS256")
    r, first = grant(c, assertion())
    check("refuse-key-after: the first grant", r.status == 200, f"{r.status} {r.body!r}")
    r, j = grant(c, assertion())
    check("refuse-key-after: then refused", r.status == 401 and j.get("error") == "invalid_grant"
          and j.get("error_description") == "Invalid JWT Signature.", f"{r.status} {r.body!r}")
    r = c.request("POST", "/v1/projects/anything/messages:send", MESSAGE, bearer(first.get("access_token", "")))
    check("refuse-key-after: a token granted before still serves", r.status == 200, str(r.status))
    c.close()


# ---- Application Default Credentials


def form(**values):
    return [("content-type", "application/x-www-form-urlencoded")], urllib.parse.urlencode(values).encode()


def checks_adc(emu, ca):
    c = H2Client(emu.port, ca)
    headers, body = form(grant_type="refresh_token", client_id="cid", client_secret="csecret", refresh_token="rt-1")
    r = c.request("POST", "/token", body, headers)
    j = r.json() or {}
    check("refresh grant: a token", r.status == 200 and j.get("access_token") and j.get("expires_in"), f"{r.body!r}")
    user = j.get("access_token", "")
    headers, body = form(grant_type="refresh_token", client_id="cid", client_secret="csecret", refresh_token="rt-2")
    r = c.request("POST", "/token", body, headers)
    check("refresh grant: unknown refresh token refused", r.status == 400
          and (r.json() or {}).get("error") == "invalid_grant", f"{r.status} {r.body!r}")
    r = c.request("POST", "/v1/projects/p/messages:send", MESSAGE, bearer(user))
    check("user token without quota project: 403", r.status == 403 and b"quota project" in r.body, str(r.status))
    r = c.request("POST", "/v1/projects/p/messages:send", MESSAGE, bearer(user) + [("x-goog-user-project", "q")])
    check("user token with quota project: 200", r.status == 200, f"{r.status} {r.body!r}")

    iam = "/v1/projects/-/serviceAccounts/target@p.iam.gserviceaccount.com:generateAccessToken"
    ask = json.dumps({"scope": [FCM_SCOPE], "lifetime": "600s"}).encode()
    r = c.request("POST", iam, ask, bearer(user) + [("content-type", "application/json")])
    j = r.json() or {}
    check("generateAccessToken: accessToken and expireTime", r.status == 200 and j.get("accessToken")
          and re.match(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$", j.get("expireTime", "")), f"{r.body!r}")
    r = c.request("POST", "/v1/projects/p/messages:send", MESSAGE, bearer(j.get("accessToken", "")))
    check("generateAccessToken: its token sends", r.status == 200, str(r.status))
    r = c.request("POST", iam, ask, bearer("not-a-token"))
    check("generateAccessToken: unknown bearer 401", r.status == 401, str(r.status))
    r = c.request("POST", iam.replace("target", "other"), ask, bearer(user))
    check("generateAccessToken: not impersonable 403", r.status == 403, str(r.status))

    sts = dict(grant_type="urn:ietf:params:oauth:grant-type:token-exchange", audience="//iam/pool",
               scope=FCM_SCOPE, requested_token_type="urn:ietf:params:oauth:token-type:access_token",
               subject_token_type="urn:ietf:params:oauth:token-type:jwt")
    headers, body = form(subject_token="subj-1", **sts)
    r = c.request("POST", "/v1/token", body, headers)
    j = r.json() or {}
    check("STS: an access token", r.status == 200 and j.get("access_token")
          and j.get("issued_token_type") == "urn:ietf:params:oauth:token-type:access_token", f"{r.body!r}")
    headers, body = form(subject_token="subj-2", **sts)
    r = c.request("POST", "/v1/token", body, headers)
    check("STS: unknown subject token refused", r.status == 400, str(r.status))
    c.close()

    base = f"http://127.0.0.1:{emu.ports[-1]}"
    req = urllib.request.Request(base + "/computeMetadata/v1/instance/service-accounts/default/token",
                                 headers={"Metadata-Flavor": "Google"})
    with urllib.request.urlopen(req, timeout=TIMEOUT) as resp:
        j = json.loads(resp.read())
        check("metadata: a token, with the flavor header back", resp.headers.get("Metadata-Flavor") == "Google"
              and j.get("access_token") and j.get("token_type") == "Bearer", str(j))
    try:
        urllib.request.urlopen(base + "/computeMetadata/v1/project/project-id", timeout=TIMEOUT)
        check("metadata: no flavor header refused", False)
    except urllib.error.HTTPError as e:
        check("metadata: no flavor header refused", e.code == 403, str(e.code))


if __name__ == "__main__":
    sys.exit(main())
