#!/usr/bin/python3
"""Google emulator for the tests of the Google Cloud / FCM client.

One process, HTTP/2 over TLS (ALPN "h2" only) on 127.0.0.1, serving:

  POST /token                               JWT-bearer token endpoint
  POST /v1/projects/<id>/messages:send      FCM HTTP v1 send
  POST /control/expire-all                  marks every issued token expired
  GET  /control/stats                       counts of requests, grants, sends
  POST /control/token-reply                 shapes the next token replies
  POST /control/refuse-sends                the next sends get 401 UNAUTHENTICATED

Every request is written to the record file as one JSON line:
  {"event": "request", "conn", "stream", "path", "method",
   "headers": [[name, value], ...] in arrival order, "body_b64",
   "kind": "token" | "send" | "other", "status", "ok", "error" (a refusal's reason),
   token: "grant_type", "body_format", "assertion": {"header", "claims"},
          "access_token", "expires_in";
   send: "project_raw", "project" (decoded), "auth": "access_token" | "self_signed_jwt",
         "message", "name";
   both: "bearer_jwt": {"header", "claims"} when the bearer token is a JWT}
plus {"event": "connection", "alpn"} per connection and {"event": "protocol_error"}
or {"event": "refused"} when a connection or stream is cut.

POST /control/token-reply takes {"omit_expires_in": true} or {"expires_in": <any
JSON value>} (the grant still issues a token) or {"status": N, "body": "text"}
(a canned reply instead of a grant), with "count" (default 1): the next valid
token requests get that shape.

With --send-fault goaway|reset[:CODE] every send gets no reply: "goaway" closes
the connection with a GOAWAY (last stream: the send's, error code CODE, default
0), "reset" resets the send's stream (code CODE, default 2). Each is recorded as
{"event": "send_fault", "conn", "stream", "fault", "code"}.

POST /control/refuse-sends takes {"count": N}: the next N sends are refused with
401 UNAUTHENTICATED whatever token they carry (a token revoked behind our back).

With --faults FILE (a JSON object: device token -> list of faults) each send to
that token takes the next fault of its list; when the list is used up, sends to
it are answered normally. A fault is one of:
  {"status": 429, "retry_after": "1" | "<HTTP date>"}   QUOTA_EXCEEDED (no header without retry_after)
  {"status": 500} / {"status": 503}                     INTERNAL / UNAVAILABLE
  {"error": "UNREGISTERED" | "INVALID_TOKEN" | "SENDER_ID_MISMATCH" | "QUOTA_EXCEEDED"}
                                                        FCM's error reply with its details
  {"expire_tokens": true}                               every issued token expires, then the send is checked
  {"reset": CODE}                                       RST_STREAM (7: REFUSED_STREAM), not processed
  {"goaway": CODE, "last": "this" | "before"}           GOAWAY with the last stream id this send's
                                                        (received, no reply) or the one before (not
                                                        processed); the connection then closes
  {"goaway": CODE, "last": ..., "answer": true, "debug": TEXT}
                                                        the same GOAWAY (with TEXT as debug data), but the streams at or below the
                                                        last id are still answered (this send's too with
                                                        "this"); sends above it are recorded as
                                                        {"event": "send_fault", "fault": "after_goaway",
                                                        "processed": false} and left unanswered; the
                                                        connection closes when the answered are done
  {"goaway": CODE, "answer": "stall"}                   GOAWAY with this send's stream as the last id;
                                                        this send is never answered and the connection
                                                        is never closed from the emulator's side
  {"drop": true}                                        the TCP connection is cut, no reply
  {"no_reply": true}                                    the send is taken and delivered (recorded as a
                                                        request with its name) but never answered; the
                                                        connection stays open
  {"silent": true}                                      the send is taken and never answered; the
                                                        connection stays open (a server that stalls)
Sends get "token" (message.token), "open" (streams open on the connection when
it arrived), "port" and, when a fault answered them, "fault" in the record;
faults that leave no reply are recorded as {"event": "send_fault"} with
"processed" (whether the request counts as received).

--max-streams N sets SETTINGS_MAX_CONCURRENT_STREAMS; --hold-replies K holds the
replies of a connection until K requests are complete on it (or 50 ms pass
without one), so that streams pile up to what the client allows. --ports N
listens on N ports at once (one state), printed on the READY line; each
connection's record names its "port". A PING from the client is recorded as
{"event": "ping", "conn"}.

Every reply carries a Date header; --date-offset SECONDS moves its clock, the one
the iat and exp of JWTs are checked against too.

--revoked-kid KID: the token endpoint refuses assertions signed under that key id
(invalid_grant, "Invalid JWT Signature."), as Google does once the key is deleted.
--account-project EMAIL=PROJECT (repeatable): that account may send for these
projects only; a send for another gets 403 PERMISSION_DENIED, as for the key of
another project or an account without the messaging role ("EMAIL=": none).

Connection-level misbehaviour and rules (sends only; counted per connection):
  --goaway-every N        after the N-th send, a GOAWAY (NO_ERROR, last stream id that send's):
                          the streams at or below it are answered, those above are recorded as
                          {"event": "send_fault", "fault": "after_goaway", "processed": false}
                          and left unanswered; the connection closes when the answered are done
  --stall-sends           every send is taken (send_fault "stalled", processed) and never answered;
                          PINGs are answered
  --stall-window          the streams' initial window is 16 bytes and never given back: no request
                          body ever completes; PINGs are answered
  --stop-reading-after N  after the N-th send the socket is never read again (no PING is answered),
                          recorded as {"event": "stopped_reading"}; requests that came in the same
                          read after it are dropped unrecorded
  --idle-close SECONDS    a connection without open streams for that long gets GOAWAY (NO_ERROR)
                          and is closed, recorded as {"event": "idle_close"}
  --ping-min-interval SECONDS
                          a PING on a connection without open streams sooner than that after the
                          previous PING gets GOAWAY ENHANCE_YOUR_CALM with debug data
                          "too_many_pings" and the connection closes
GOAWAYs the emulator sends on its own are recorded as {"event": "goaway_sent", "code", "last"}.

--refuse-key-after N: the key is revoked after N tokens were granted: every later
JWT-bearer exchange (a valid assertion) is answered --refuse-key-status (default
400) {"error": "invalid_grant", "error_description": "Invalid JWT Signature."},
as Google answers for a deleted or disabled key, and recorded with
"refused_key": true. Tokens granted before stay valid until they expire.

Application Default Credentials, as Google documents its endpoints:
  POST /token with grant_type=refresh_token   the refresh-token grant of user credentials
                                            (--user REFRESH=CLIENT_ID:SECRET, repeatable; none: any);
                                            its tokens need x-goog-user-project on sends (403 otherwise);
                                            --refuse-refresh-after N: later grants get invalid_grant
  POST /v1/projects/-/serviceAccounts/EMAIL:generateAccessToken
                                            IAM Credentials: a valid bearer, JSON {"scope": [..],
                                            "lifetime": "Ns"}; --impersonable EMAIL (repeatable; none:
                                            any) else 403; answers {"accessToken", "expireTime"}
  POST /v1/token                            STS token exchange (form; grant_type token-exchange,
                                            audience, subject_token, subject_token_type,
                                            requested_token_type); --subject-token TOKEN (repeatable;
                                            none: any) else 400 invalid_grant
  --metadata: a plain-HTTP metadata server on another loopback port (its port last on the READY
  line; --metadata-port to choose it) serving GET
      /computeMetadata/v1/instance/service-accounts/default/token   {"access_token", "expires_in", "token_type"}
      /computeMetadata/v1/project/project-id                       --metadata-project (default "metadata-project")
      /subject-token (with --url-subject-token TOKEN, no flavor)   {"token": TOKEN}, a URL-sourced subject token
  with "Metadata-Flavor: Google" required (403 without it) and sent back.
Records: kind "token" with "grant_type": "refresh_token", "client_id", "refresh_ok"; kind "iam" with
"email", "scope", "lifetime", "source_token"; kind "sts" with "audience", "scope", "subject_token",
"subject_token_type", "requested_token_type"; kind "metadata" with "path", "headers", "flavor";
sends get "user_project" (the x-goog-user-project header, or null).
Distance (sends only):
  --latency MS            every send's reply is held MS milliseconds after its request is complete,
                          each on its own clock, so a connection carries at most its streams per MS
A connection's end is recorded as {"event": "connection_closed", "conn", "port"}; one refused
because --max-connections are open as {"event": "connection_refused", "port"}, so that the
connections open at any point can be read from the record.

Prints "READY <port> [<port> ...]" on stdout once it listens; SIGTERM ends it with status 0.
Built on python3-h2, ssl, python3-jwt and python3-cryptography only.
"""

import argparse
import base64
import collections
import email.utils
import json
import re
import secrets
import select
import signal
import socket
import ssl
import struct
import sys
import threading
import time
import urllib.parse

import h2.config
import h2.connection
import h2.errors
import h2.events
import h2.exceptions
import h2.settings
import jwt
from cryptography import x509
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec, rsa

FCM_SCOPE = "https://www.googleapis.com/auth/firebase.messaging"
JWT_BEARER = "urn:ietf:params:oauth:grant-type:jwt-bearer"

# Bounds: a misbehaving client can cost this much and no more.
MAX_BODY = 1 << 20
MAX_CONN_BUFFER = 4 << 20  # request bodies held at once on one connection
MAX_HEADER_LIST = 64 << 10
MAX_STREAMS = 100
MAX_ISSUED_TOKENS = 100_000
MAX_CONTROL_REPLIES = 100
HANDSHAKE_TIMEOUT = 10.0
MAX_JWT_LIFETIME = 3600
STALL_WINDOW = 16  # --stall-window: a request body never fits

RSA_ALGS = ("RS256", "RS384", "RS512")
EC_ALGS = {"ES256": ec.SECP256R1, "ES384": ec.SECP384R1, "ES512": ec.SECP521R1}

# Texts as Google's token endpoint and FCM give them.
TXT_SIGNATURE = "Invalid JWT Signature."
TXT_ACCOUNT = "Invalid grant: account not found"
TXT_TIME = ("Invalid JWT: Token must be a short-lived token (60 minutes) and in a reasonable timeframe. "
            "Check your iat and exp values in the JWT claim.")
TXT_SCOPE = "Invalid OAuth scope or ID token audience provided."
TXT_UNAUTHENTICATED = (
    "Request had invalid authentication credentials. Expected OAuth 2 access token, login cookie or other "
    "valid authentication credential. See https://developers.google.com/identity/sign-in/web/devconsole-project.")
TXT_NOT_FOUND = "Requested entity was not found."


class Refusal(Exception):
    """A request the emulator turns down: carries the HTTP reply."""

    def __init__(self, status, body, reason, extra_headers=()):
        super().__init__(reason)
        self.status = status
        self.body = body
        self.reason = reason
        self.extra_headers = list(extra_headers)


def oauth_error(error, description, status=400):
    return Refusal(status, {"error": error, "error_description": description}, f"{error}: {description}")


def fcm_error(code, status_text, message, reason):
    extra = []
    if code == 401:
        extra.append(("www-authenticate", 'Bearer realm="https://accounts.google.com/"'))
    return Refusal(code, {"error": {"code": code, "message": message, "status": status_text}}, reason, extra)


FCM_ERROR_TYPE = "type.googleapis.com/google.firebase.fcm.v1.FcmError"
BAD_REQUEST_TYPE = "type.googleapis.com/google.rpc.BadRequest"
FCM_ERRORS = {
    "UNREGISTERED": (404, "NOT_FOUND", "Requested entity was not found."),
    "INVALID_TOKEN": (400, "INVALID_ARGUMENT", "The registration token is not a valid FCM registration token"),
    "SENDER_ID_MISMATCH": (403, "PERMISSION_DENIED", "SenderId mismatch"),
    "QUOTA_EXCEEDED": (429, "RESOURCE_EXHAUSTED", "Quota exceeded for quota metric 'Send requests'."),
    "UNAVAILABLE": (503, "UNAVAILABLE", "The service is currently unavailable."),
    "INTERNAL": (500, "INTERNAL", "Internal error encountered."),
}
STATUS_ERRORS = {429: "QUOTA_EXCEEDED", 500: "INTERNAL", 503: "UNAVAILABLE"}


def fcm_detailed_error(name, retry_after=None, reason=None):
    """FCM's error reply for an errorCode, with its details, as a Refusal."""
    code, status, message = FCM_ERRORS[name]
    error_code = "INVALID_ARGUMENT" if name == "INVALID_TOKEN" else name
    details = [{"@type": FCM_ERROR_TYPE, "errorCode": error_code}]
    if name == "INVALID_TOKEN":
        details.append({"@type": BAD_REQUEST_TYPE,
                        "fieldViolations": [{"field": "message.token",
                                             "description": "Invalid registration token"}]})
    extra = [("retry-after", str(retry_after))] if retry_after is not None else []
    return Refusal(code, {"error": {"code": code, "message": message, "status": status, "details": details}},
                   reason or f"fault: {name}", extra)


def check_device_token(state, message):
    """Refuses a send to a device token the emulator was told is gone or malformed."""
    token = message.get("token")
    if not isinstance(token, str):
        return
    if token in state.unregistered_tokens:
        raise fcm_detailed_error("UNREGISTERED", reason="token unregistered")
    if token in state.invalid_tokens:
        raise fcm_detailed_error("INVALID_TOKEN", reason="token malformed")


def record_validate_only(payload, entry):
    """A dry run is answered like a send but named as FCM names it, and recorded."""
    if payload.get("validate_only") is True:
        entry["validate_only"] = True
        return True
    return False


def load_public_key(path):
    """A PEM public key, certificate or private key (its public half)."""
    with open(path, "rb") as f:
        data = f.read()
    if b"CERTIFICATE" in data:
        return x509.load_pem_x509_certificate(data).public_key()
    if b"PRIVATE KEY" in data:
        return serialization.load_pem_private_key(data, password=None).public_key()
    return serialization.load_pem_public_key(data)


def b64url_json(part):
    pad = "=" * (-len(part) % 4)
    return json.loads(base64.urlsafe_b64decode(part + pad))


def decode_unverified(token):
    """Header and claims of a compact JWT without checking it, or None."""
    parts = token.split(".")
    if len(parts) != 3:
        return None
    try:
        header, claims = b64url_json(parts[0]), b64url_json(parts[1])
    except (ValueError, TypeError):
        return None
    if not isinstance(header, dict) or not isinstance(claims, dict):
        return None
    return {"header": header, "claims": claims}


def is_int(v):
    return isinstance(v, int) and not isinstance(v, bool)


class Accounts:
    """Service accounts: email -> (public key, key id or None)."""

    ANY = "*"

    def __init__(self):
        self.keys = {}

    def add(self, email, key, kid=None):
        if not isinstance(key, (rsa.RSAPublicKey, ec.EllipticCurvePublicKey)):
            raise SystemExit(f"google_emulator: key of {email} is neither RSA nor EC")
        self.keys[email] = (key, kid)

    def lookup(self, iss):
        if not isinstance(iss, str) or not iss:
            return None
        return self.keys.get(iss) or self.keys.get(self.ANY)


# ---------------------------------------------------------------- accounts' rights

TXT_PERMISSION = ("Permission 'cloudmessaging.messages.create' denied on resource "
                  "'//cloudresourcemanager.googleapis.com/projects/{}' (or it may not exist).")


class AccountRights:
    """Revoked key ids, and the projects an account may send for (--account-project)."""

    def __init__(self, args):
        self.revoked = set(args.revoked_kid)
        self.projects = {}  # email -> projects it may send for
        for item in args.account_project:
            email, sep, project = item.partition("=")
            if not sep or not email:
                raise SystemExit(f"google_emulator: --account-project wants EMAIL=PROJECT, got {item!r}")
            self.projects.setdefault(email, set())
            if project:
                self.projects[email].add(project)
        self.owners = collections.OrderedDict()  # access token -> account it was issued to
        self.lock = threading.Lock()

    def check_assertion(self, info):
        if info is not None and info["header"].get("kid") in self.revoked:
            raise oauth_error("invalid_grant", TXT_SIGNATURE)

    def issued(self, token, info):
        if not self.projects:
            return
        with self.lock:
            self.owners[token] = info["claims"].get("iss")
            while len(self.owners) > MAX_ISSUED_TOKENS:
                self.owners.popitem(last=False)

    def check_send(self, req, entry, project):
        if not self.projects:
            return
        if entry.get("auth") == "self_signed_jwt":
            email = entry["bearer_jwt"]["claims"].get("iss")
        else:
            m = re.match(r"(?i)bearer (\S+)$", header_values(req["headers"], "authorization")[0])
            with self.lock:
                email = self.owners.get(m.group(1))
        if email in self.projects and project not in self.projects[email]:
            raise fcm_error(403, "PERMISSION_DENIED", TXT_PERMISSION.format(project),
                            f"{email} may not send for {project}")


class State:
    def __init__(self, args, accounts):
        self.args = args
        self.accounts = accounts
        self.lock = threading.Lock()
        self.tokens = collections.OrderedDict()  # access token -> expiry (monotonic)
        self.counts = collections.Counter()
        self.message_no = 0
        self.token_replies = collections.deque(maxlen=MAX_CONTROL_REPLIES)
        self.send_refusals = 0
        self.record_file = open(args.record, "a", encoding="utf-8") if args.record else None
        self.record_lock = threading.Lock()
        self.projects = set(args.project) if args.project else None
        self.subjects = set(args.subject) if args.subject else None
        self.unregistered_tokens = set(args.unregistered_token)
        self.invalid_tokens = set(args.invalid_token)
        self.rights = AccountRights(args)
        self.faults = {}
        if args.faults:
            with open(args.faults, encoding="utf-8") as f:
                table = json.load(f)
            if not isinstance(table, dict) or not all(isinstance(v, list) for v in table.values()):
                raise SystemExit("google_emulator: --faults wants a JSON object of lists")
            self.faults = {k: collections.deque(v) for k, v in table.items()}

    def take_fault(self, token):
        with self.lock:
            queue = self.faults.get(token) if isinstance(token, str) else None
            return queue.popleft() if queue else None

    def record(self, entry):
        if self.record_file is None:
            return
        line = json.dumps(entry, ensure_ascii=True, separators=(",", ":"))
        with self.record_lock:
            try:
                self.record_file.write(line + "\n")
                self.record_file.flush()
            except (OSError, ValueError):
                pass

    def count(self, name):
        with self.lock:
            self.counts[name] += 1

    def issue_token(self, lifetime):
        token = "ya29." + secrets.token_urlsafe(48)
        with self.lock:
            self.tokens[token] = time.monotonic() + lifetime
            while len(self.tokens) > MAX_ISSUED_TOKENS:
                self.tokens.popitem(last=False)
        return token

    def token_valid(self, token):
        with self.lock:
            expiry = self.tokens.get(token)
        return expiry is not None and time.monotonic() < expiry

    def expire_all(self):
        with self.lock:
            for t in self.tokens:
                self.tokens[t] = float("-inf")
            return len(self.tokens)

    def next_message_no(self):
        with self.lock:
            self.message_no += 1
            return self.message_no

    def take_send_refusal(self):
        with self.lock:
            if self.send_refusals <= 0:
                return False
            self.send_refusals -= 1
            return True

    def take_token_reply(self):
        with self.lock:
            return self.token_replies.popleft() if self.token_replies else None


# ---------------------------------------------------------------- JWT checks


def verify_signature(token, info, accounts, refusal):
    """Checks alg, key id and signature against the account named by iss."""
    header, claims = info["header"], info["claims"]
    alg = header.get("alg")
    account = accounts.lookup(claims.get("iss"))
    if account is None:
        raise refusal("account", TXT_ACCOUNT)
    key, kid = account
    if alg in RSA_ALGS:
        if not isinstance(key, rsa.RSAPublicKey):
            raise refusal("signature", TXT_SIGNATURE)
    elif alg in EC_ALGS:
        if not isinstance(key, ec.EllipticCurvePublicKey) or not isinstance(key.curve, EC_ALGS[alg]):
            raise refusal("signature", TXT_SIGNATURE)
    else:
        raise refusal("signature", TXT_SIGNATURE)
    if kid is not None and "kid" in header and header["kid"] != kid:
        raise refusal("signature", TXT_SIGNATURE)
    try:
        jwt.decode(token, key, algorithms=[alg],
                   options={"verify_signature": True, "verify_exp": False, "verify_nbf": False,
                            "verify_iat": False, "verify_aud": False, "verify_iss": False, "require": []})
    except jwt.PyJWTError:
        raise refusal("signature", TXT_SIGNATURE)


def check_times(claims, skew, refusal, offset=0):
    iat, exp = claims.get("iat"), claims.get("exp")
    # By this server's clock, the one its Date header shows.
    now = int(time.time() + offset)
    if not is_int(iat) or not is_int(exp):
        raise refusal("time", TXT_TIME)
    if iat > now + skew or exp <= now or exp - iat > MAX_JWT_LIFETIME or exp <= iat:
        raise refusal("time", TXT_TIME)


def check_assertion(token, state):
    """The JWT-bearer assertion as Google's token endpoint checks it."""
    args = state.args

    def refusal(_what, text):
        if _what == "scope":
            return oauth_error("invalid_scope", text)
        return oauth_error("invalid_grant", text)

    info = decode_unverified(token)
    if info is None:
        raise oauth_error("invalid_grant", "Invalid JWT: malformed.")
    verify_signature(token, info, state.accounts, refusal)
    claims = info["claims"]
    if claims.get("aud") != args.token_audience:
        raise oauth_error("invalid_grant",
                          f"Invalid JWT: Failed audience check. The right audience is {args.token_audience}")
    if "sub" in claims or state.subjects is not None:
        sub = claims.get("sub")
        if not isinstance(sub, str) or not sub or (state.subjects is not None and sub not in state.subjects):
            raise oauth_error("invalid_grant", "Invalid grant: subject not allowed")
    check_times(claims, args.clock_skew, refusal, args.date_offset)
    scope = claims.get("scope")
    if not isinstance(scope, str):
        raise oauth_error("invalid_scope", TXT_SCOPE)
    scopes = scope.split(" ")
    if any(not s or any(c == '"' or ord(c) < 0x21 for c in s) for s in scopes) or (
            args.required_scope not in scopes and not set(args.also_accept_scope) & set(scopes)):
        raise oauth_error("invalid_scope", TXT_SCOPE)
    return info


def check_self_signed(token, info, state):
    """A self-signed JWT used as the bearer token of an API call."""

    def refusal(_what, text):
        return fcm_error(401, "UNAUTHENTICATED", TXT_UNAUTHENTICATED, f"self-signed JWT: {text}")

    verify_signature(token, info, state.accounts, refusal)
    claims = info["claims"]
    if claims.get("aud") != state.args.fcm_audience:
        raise refusal("aud", "audience is not the API's")
    if claims.get("sub") != claims.get("iss"):
        raise refusal("sub", "sub differs from iss")
    check_times(claims, state.args.clock_skew, refusal, state.args.date_offset)


# ---------------------------------------------------------------- handlers


def header_values(headers, name):
    return [v for n, v in headers if n == name]


def handle_token(req, state, entry):
    state.count("token_requests")
    bearer = header_values(req["headers"], "authorization")
    if bearer:
        m = re.match(r"(?i)bearer (\S+)$", bearer[0])
        if m:
            info = decode_unverified(m.group(1))
            if info is not None:
                entry["bearer_jwt"] = info
    if req["method"] != "POST":
        raise oauth_error("invalid_request", "Only POST is accepted.", 405)
    body = req["body"]
    ctype = (header_values(req["headers"], "content-type") or [""])[0].split(";")[0].strip().lower()
    try:
        text = body.decode("utf-8")
    except UnicodeDecodeError:
        raise oauth_error("invalid_request", "Body is not UTF-8.")
    # The client under test sends JSON with no content type at all: go by the body then.
    is_form = ctype == "application/x-www-form-urlencoded"
    if is_form or (ctype != "application/json" and not text.lstrip().startswith("{")):
        entry["body_format"] = "form"
        params = {}
        for k, v in urllib.parse.parse_qsl(text, keep_blank_values=True):
            if k in params:
                raise oauth_error("invalid_request", f"Duplicate parameter: {k}")
            params[k] = v
    else:
        entry["body_format"] = "json"
        try:
            params = json.loads(text)
        except ValueError:
            raise oauth_error("invalid_request", "Invalid JSON payload received.")
        if not isinstance(params, dict):
            raise oauth_error("invalid_request", "Invalid JSON payload received.")
    grant_type = params.get("grant_type")
    entry["grant_type"] = grant_type
    if grant_type is None:
        raise oauth_error("invalid_request", "Missing required parameter: grant_type")
    if grant_type == REFRESH_GRANT:
        return handle_refresh_grant(params, state, entry)
    if grant_type != JWT_BEARER:
        raise oauth_error("unsupported_grant_type", f"Invalid grant_type: {grant_type}")
    assertion = params.get("assertion")
    if not isinstance(assertion, str) or not assertion:
        raise oauth_error("invalid_request", "Missing required parameter: assertion")
    entry["assertion"] = decode_unverified(assertion)
    check_assertion(assertion, state)
    state.rights.check_assertion(entry["assertion"])
    refuse_revoked_key(state, entry)

    shaped = state.take_token_reply()
    if shaped is not None and "status" in shaped:
        entry["shaped"] = True
        raw = shaped.get("body", "")
        return int(shaped["status"]), raw if isinstance(raw, str) else json.dumps(raw)
    lifetime = state.args.token_lifetime
    token = state.issue_token(lifetime)
    reply = {"access_token": token, "expires_in": lifetime, "token_type": "Bearer"}
    if shaped is not None:
        entry["shaped"] = True
        if shaped.get("omit_expires_in"):
            del reply["expires_in"]
        elif "expires_in" in shaped:
            reply["expires_in"] = shaped["expires_in"]
    state.rights.issued(token, entry["assertion"])
    entry["access_token"] = token
    entry["expires_in"] = reply.get("expires_in")
    state.count("tokens_issued")
    return 200, reply


# ---- --refuse-key-after: a key revoked mid-run


def refuse_revoked_key(state, entry):
    after = state.args.refuse_key_after
    if after is None:
        return
    with state.lock:
        granted = state.counts["tokens_issued"]
    if granted >= after:
        entry["refused_key"] = True
        raise oauth_error("invalid_grant", TXT_SIGNATURE, state.args.refuse_key_status)


# ---- end of --refuse-key-after


SEND_PATH = re.compile(r"^/v1/projects/([^/]*)/messages:send$")


def authenticate_send(req, state, entry):
    if state.take_send_refusal():
        raise fcm_error(401, "UNAUTHENTICATED", TXT_UNAUTHENTICATED, "refused on command")
    values = header_values(req["headers"], "authorization")
    if len(values) != 1:
        raise fcm_error(401, "UNAUTHENTICATED", TXT_UNAUTHENTICATED,
                        "no authorization" if not values else "more than one authorization field")
    m = re.match(r"(?i)bearer (\S+)$", values[0])
    if not m:
        raise fcm_error(401, "UNAUTHENTICATED", TXT_UNAUTHENTICATED, "not a bearer authorization")
    token = m.group(1)
    info = decode_unverified(token)
    if info is not None:
        entry["bearer_jwt"] = info
        entry["auth"] = "self_signed_jwt"
        check_self_signed(token, info, state)
        return
    entry["auth"] = "access_token"
    prefix = state.args.accept_token_prefix
    if prefix and token.startswith(prefix):
        return  # a user's token from the OAuth2 server the test runs beside
    if not state.token_valid(token):
        raise fcm_error(401, "UNAUTHENTICATED", TXT_UNAUTHENTICATED, "access token unknown or expired")
    check_user_project(req, state, entry, token)


def apply_reply_fault(fault, state):
    """A fault answered with a reply: raises its Refusal (or expires the tokens and returns)."""
    if fault.get("expire_tokens"):
        state.expire_all()
        return
    if "status" in fault:
        raise fcm_detailed_error(STATUS_ERRORS[int(fault["status"])], fault.get("retry_after"))
    if "error" in fault:
        raise fcm_detailed_error(fault["error"])


def handle_send(req, state, entry, match):
    state.count("sends")
    fault = req.get("fault")
    if fault is not None:
        entry["fault"] = fault
        apply_reply_fault(fault, state)
    raw = match.group(1)
    project = urllib.parse.unquote(raw, errors="replace")
    entry["project_raw"] = raw
    entry["project"] = project
    if req["method"] != "POST":
        raise fcm_error(404, "NOT_FOUND", TXT_NOT_FOUND, "method is not POST")
    authenticate_send(req, state, entry)
    if not project or (state.projects is not None and project not in state.projects):
        raise fcm_error(404, "NOT_FOUND", TXT_NOT_FOUND, "unknown project")
    state.rights.check_send(req, entry, project)
    try:
        payload = json.loads(req["body"].decode("utf-8"))
    except (UnicodeDecodeError, ValueError):
        payload = None
    if not isinstance(payload, dict) or not isinstance(payload.get("message"), dict):
        raise fcm_error(400, "INVALID_ARGUMENT", "Invalid JSON payload received. Expected a message object.",
                        "body is not a message")
    entry["message"] = payload["message"]
    check_device_token(state, payload["message"])
    if record_validate_only(payload, entry):
        return 200, {"name": f"projects/{project}/messages/fake_message_id"}
    name = f"projects/{project}/messages/{state.next_message_no()}"
    entry["name"] = name
    state.count("sends_ok")
    return 200, {"name": name}


def handle_control(req, state, entry, path):
    if path == "/control/expire-all" and req["method"] == "POST":
        return 200, {"expired": state.expire_all()}
    if path == "/control/stats" and req["method"] == "GET":
        with state.lock:
            c = dict(state.counts)
        return 200, {k: c.get(k, 0) for k in ("requests", "token_requests", "tokens_issued", "sends", "sends_ok")}
    if path == "/control/token-reply" and req["method"] == "POST":
        try:
            shape = json.loads(req["body"].decode("utf-8"))
        except (UnicodeDecodeError, ValueError):
            shape = None
        if not isinstance(shape, dict):
            return 400, {"error": "body must be a JSON object"}
        n = shape.pop("count", 1)
        if not is_int(n) or not 0 < n <= MAX_CONTROL_REPLIES:
            return 400, {"error": "count out of range"}
        with state.lock:
            for _ in range(n):
                state.token_replies.append(dict(shape))
        return 200, {"queued": n}
    if path == "/control/refuse-sends" and req["method"] == "POST":
        try:
            order = json.loads(req["body"].decode("utf-8"))
        except (UnicodeDecodeError, ValueError):
            order = None
        n = order.get("count") if isinstance(order, dict) else None
        if not is_int(n) or not 0 <= n <= MAX_CONTROL_REPLIES:
            return 400, {"error": "count out of range"}
        with state.lock:
            state.send_refusals = n
        return 200, {"queued": n}
    return 404, {"error": "unknown control"}


def message_token(body):
    """message.token of a send's body, or None."""
    try:
        payload = json.loads(body.decode("utf-8"))
        return payload["message"].get("token")
    except (UnicodeDecodeError, ValueError, KeyError, TypeError, AttributeError):
        return None


def dispatch(req, state, conn_id, stream_id):
    """Answers one complete request: (status, reply bytes, extra headers)."""
    state.count("requests")
    full_path = req["path"]
    path = full_path.split("?", 1)[0]
    entry = {"event": "request", "time": time.time(), "conn": conn_id, "stream": stream_id, "path": full_path,
             "method": req["method"], "headers": req["headers"],
             "body_b64": base64.b64encode(req["body"]).decode("ascii"), "kind": "other"}
    for key in ("port", "open", "token", "peer"):
        if key in req:
            entry[key] = req[key]
    extra = []
    try:
        send = SEND_PATH.match(path)
        if path == "/token":
            entry["kind"] = "token"
            status, body = handle_token(req, state, entry)
        elif send:
            entry["kind"] = "send"
            status, body = handle_send(req, state, entry, send)
        elif path == "/v1/token":
            entry["kind"] = "sts"
            status, body = handle_sts(req, state, entry)
        elif IAM_PATH.match(path):
            entry["kind"] = "iam"
            status, body = handle_iam(req, state, entry, IAM_PATH.match(path))
        elif path.startswith("/control/"):
            status, body = handle_control(req, state, entry, path)
        else:
            status, body = 404, {"error": {"code": 404, "message": TXT_NOT_FOUND, "status": "NOT_FOUND"}}
    except Refusal as r:
        status, body, extra = r.status, r.body, r.extra_headers
        entry["error"] = r.reason
    except Exception as e:  # a fault of ours: answer and say so, keep serving
        status, body = 500, {"error": {"code": 500, "message": "Internal error.", "status": "INTERNAL"}}
        entry["error"] = f"internal: {type(e).__name__}: {e}"
    data = (body if isinstance(body, str) else json.dumps(body, indent=2)).encode("utf-8")
    entry["status"] = status
    entry["ok"] = status == 200
    state.record(entry)
    return status, data, extra


# ---- Application Default Credentials: refresh grant, IAM Credentials, STS, metadata server

REFRESH_GRANT = "refresh_token"
TOKEN_EXCHANGE = "urn:ietf:params:oauth:grant-type:token-exchange"
ACCESS_TOKEN_TYPE = "urn:ietf:params:oauth:token-type:access_token"
IAM_PATH = re.compile(r"^/v1/projects/-/serviceAccounts/([^/:]+):generateAccessToken$")
TXT_QUOTA = ("Your application is authenticating by using local Application Default Credentials. The "
             "fcm.googleapis.com API requires a quota project, which is not set by default. To learn how to set "
             "your quota project, see https://cloud.google.com/docs/authentication/adc-troubleshooting/user-creds .")
TXT_IAM_DENIED = "Permission 'iam.serviceAccounts.getAccessToken' denied on resource (or it may not exist)."
METADATA_TOKEN = "/computeMetadata/v1/instance/service-accounts/default/token"
METADATA_PROJECT = "/computeMetadata/v1/project/project-id"


class CredentialRights:
    """Users (refresh tokens), impersonable accounts, accepted subject tokens, user-issued access tokens."""

    def __init__(self, args):
        self.users = {}
        for item in args.user:
            refresh, sep, client = item.partition("=")
            cid, sep2, secret = client.partition(":")
            if not sep or not sep2 or not refresh:
                raise SystemExit(f"google_emulator: --user wants REFRESH=CLIENT_ID:SECRET, got {item!r}")
            self.users[refresh] = (cid, secret)
        self.impersonable = set(args.impersonable)
        self.subject_tokens = set(args.subject_token)
        self.user_tokens = set()
        self.refresh_grants = 0
        self.lock = threading.Lock()

    def is_user_token(self, token):
        with self.lock:
            return token in self.user_tokens

    def add_user_token(self, token):
        with self.lock:
            self.user_tokens.add(token)


def read_form(req):
    ctype = (header_values(req["headers"], "content-type") or [""])[0].split(";")[0].strip().lower()
    if ctype != "application/x-www-form-urlencoded":
        raise oauth_error("invalid_request", "Content-Type must be application/x-www-form-urlencoded.")
    try:
        return dict(urllib.parse.parse_qsl(req["body"].decode("utf-8"), keep_blank_values=True))
    except UnicodeDecodeError:
        raise oauth_error("invalid_request", "Body is not UTF-8.")


def handle_refresh_grant(params, state, entry):
    creds = state.creds
    refresh, cid, secret = params.get("refresh_token"), params.get("client_id"), params.get("client_secret")
    entry["client_id"] = cid
    if not refresh or not cid or not secret:
        raise oauth_error("invalid_request", "Missing required parameter: refresh_token, client_id or client_secret")
    after = state.args.refuse_refresh_after
    with creds.lock:
        revoked = after is not None and creds.refresh_grants >= after
    if revoked or (creds.users and creds.users.get(refresh) != (cid, secret)):
        entry["refresh_ok"] = False
        raise oauth_error("invalid_grant", "Token has been expired or revoked.")
    with creds.lock:
        creds.refresh_grants += 1
    entry["refresh_ok"] = True
    lifetime = state.args.token_lifetime
    token = state.issue_token(lifetime)
    creds.add_user_token(token)
    entry["access_token"] = token
    entry["expires_in"] = lifetime
    state.count("tokens_issued")
    return 200, {"access_token": token, "expires_in": lifetime, "token_type": "Bearer",
                 "scope": "https://www.googleapis.com/auth/cloud-platform openid"}


def check_user_project(req, state, entry, token):
    project = (header_values(req["headers"], "x-goog-user-project") or [None])[0]
    entry["user_project"] = project
    if project is None and state.creds.is_user_token(token):
        raise fcm_error(403, "PERMISSION_DENIED", TXT_QUOTA, "user credentials without a quota project")


def bearer_of(req):
    values = header_values(req["headers"], "authorization")
    m = re.match(r"(?i)bearer (\S+)$", values[0]) if len(values) == 1 else None
    return m.group(1) if m else None


def handle_iam(req, state, entry, match):
    email = urllib.parse.unquote(match.group(1))
    entry["email"] = email
    if req["method"] != "POST":
        raise fcm_error(404, "NOT_FOUND", TXT_NOT_FOUND, "method is not POST")
    token = bearer_of(req)
    entry["source_token"] = token
    prefix = state.args.accept_token_prefix
    if token is None or not (state.token_valid(token) or (prefix and token.startswith(prefix))):
        raise fcm_error(401, "UNAUTHENTICATED", TXT_UNAUTHENTICATED, "no valid bearer")
    try:
        body = json.loads(req["body"].decode("utf-8"))
    except (UnicodeDecodeError, ValueError):
        body = None
    if not isinstance(body, dict) or not isinstance(body.get("scope"), list) or not body["scope"]:
        raise fcm_error(400, "INVALID_ARGUMENT", "Scope required.", "no scope")
    entry["scope"] = body["scope"]
    entry["lifetime"] = body.get("lifetime")
    if state.creds.impersonable and email not in state.creds.impersonable:
        raise fcm_error(403, "PERMISSION_DENIED", TXT_IAM_DENIED, f"may not act for {email}")
    lifetime = 3600
    m = re.match(r"^(\d+)s$", str(body.get("lifetime", "3600s")))
    if m:
        lifetime = min(int(m.group(1)), 3600) or 1
    issued = state.issue_token(lifetime)
    entry["access_token"] = issued
    state.count("tokens_issued")
    expire = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(time.time() + state.args.date_offset + lifetime))
    return 200, {"accessToken": issued, "expireTime": expire}


def handle_sts(req, state, entry):
    if req["method"] != "POST":
        raise oauth_error("invalid_request", "Only POST is accepted.", 405)
    params = read_form(req)
    for key in ("grant_type", "audience", "scope", "subject_token", "subject_token_type", "requested_token_type"):
        entry[key] = params.get(key)
    if params.get("grant_type") != TOKEN_EXCHANGE:
        raise oauth_error("unsupported_grant_type", "Invalid grant_type.")
    for key in ("audience", "subject_token", "subject_token_type", "requested_token_type"):
        if not params.get(key):
            raise oauth_error("invalid_request", f"Missing required parameter: {key}")
    if params["requested_token_type"] != ACCESS_TOKEN_TYPE:
        raise oauth_error("invalid_request", "Invalid requested_token_type.")
    if state.creds.subject_tokens and params["subject_token"] not in state.creds.subject_tokens:
        raise oauth_error("invalid_grant", "The subject token is not valid.")
    lifetime = state.args.token_lifetime
    token = state.issue_token(lifetime)
    entry["access_token"] = token
    state.count("tokens_issued")
    return 200, {"access_token": token, "issued_token_type": ACCESS_TOKEN_TYPE, "token_type": "Bearer",
                 "expires_in": lifetime}


def start_metadata_server(args, state):
    """The plain-HTTP metadata server on loopback; returns (server, port)."""
    import http.server

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *_):
            pass

        def answer(self, status, body, ctype):
            data = body.encode("utf-8")
            self.send_response(status)
            self.send_header("Metadata-Flavor", "Google")
            self.send_header("Content-Type", ctype)
            self.send_header("Content-Length", str(len(data)))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(data)
            self.close_connection = True

        def do_GET(self):
            path = self.path.split("?", 1)[0]
            flavor = self.headers.get("Metadata-Flavor")
            entry = {"event": "request", "time": time.time(), "kind": "metadata", "path": self.path,
                     "method": "GET", "headers": [[k.lower(), v] for k, v in self.headers.items()],
                     "flavor": flavor, "body_b64": ""}
            # The address the request came from: direct, or a proxy's.
            entry["peer"] = self.client_address[0]
            if flavor != "Google" and path != "/subject-token":
                status, body, ctype = 403, "Missing required header: Metadata-Flavor", "text/plain"
            elif path == METADATA_TOKEN:
                lifetime = args.token_lifetime
                token = state.issue_token(lifetime)
                entry["access_token"] = token
                state.count("tokens_issued")
                status, ctype = 200, "application/json"
                body = json.dumps({"access_token": token, "expires_in": lifetime, "token_type": "Bearer"})
            elif path == "/subject-token" and args.url_subject_token:
                # A subject token served on plain HTTP, as a cloud's own metadata endpoint serves one.
                status, ctype = 200, "application/json"
                body = json.dumps({"token": args.url_subject_token})
            elif path == METADATA_PROJECT:
                status, body, ctype = 200, args.metadata_project, "application/text"
            # --- instance directory: the listing clients fetch to tell they
            # are on Google Cloud (google-auth-library's probe).
            elif path in ("/computeMetadata/v1/instance", "/computeMetadata/v1/instance/"):
                status, ctype = 200, "application/text"
                body = "attributes/\nhostname\nid\nservice-accounts/\nzone\n"
            else:
                status, body, ctype = 404, "Not found", "text/plain"
            entry["status"] = status
            entry["ok"] = status == 200
            state.record(entry)
            self.answer(status, body, ctype)

    server = http.server.ThreadingHTTPServer((args.host, args.metadata_port), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server, server.server_address[1]


# ---- end of Application Default Credentials


# ---------------------------------------------------------------- HTTP/2


class Connection:
    def __init__(self, sock, conn_id, state, port):
        self.sock = sock
        self.id = conn_id
        self.state = state
        self.port = port
        self.held = []  # (stream id, status, data, extra) waiting for --hold-replies
        self.graceful = True  # a closing connection drains what the client still sends
        config = h2.config.H2Configuration(client_side=False, header_encoding=None)
        self.h2 = h2.connection.H2Connection(config=config)
        # The address the connection came from, in each request's record: a
        # proxy's own when it came through one.
        try:
            self.peer = sock.getpeername()[0]
        except OSError:
            self.peer = None
        self.streams = {}  # stream id -> request being received
        self.outbound = {}  # stream id -> reply bytes waiting for window
        self.buffered = 0  # bytes of request bodies held in self.streams
        self.stalled = set()  # streams a stalling GOAWAY left unanswered for good
        self.drain_last = None  # last stream id of a GOAWAY that lets the streams below finish
        # Connection-level modes (--goaway-every, --stall-*, --stop-reading-after, --idle-close,
        # --ping-min-interval).
        self.sends_done = 0
        self.stopped_reading = False
        self.idle_since = time.monotonic()
        self.last_ping = None
        # --latency: (due, stream id, status, data, extra) in due order.
        self.delayed = collections.deque()
        self.recorded = False  # its "connection" line is written

    def run(self):
        try:
            self.sock.settimeout(HANDSHAKE_TIMEOUT)
            self.sock.do_handshake()
            alpn = self.sock.selected_alpn_protocol()
            self.state.record({"event": "connection", "time": time.time(), "conn": self.id, "alpn": alpn,
                               "port": self.port})
            self.recorded = True
            if alpn != "h2":
                return
            # The preface carries the acknowledged (default) values; the limits
            # follow in a second SETTINGS frame, the one the client keeps.
            self.h2.initiate_connection()
            limits = {
                h2.settings.SettingCodes.MAX_CONCURRENT_STREAMS: self.state.args.max_streams,
                h2.settings.SettingCodes.MAX_HEADER_LIST_SIZE: MAX_HEADER_LIST,
            }
            if self.state.args.stall_window:
                limits[h2.settings.SettingCodes.INITIAL_WINDOW_SIZE] = STALL_WINDOW
            self.h2.update_settings(limits)
            self.flush()
            self.sock.settimeout(self.state.args.idle_timeout)
            while True:
                if self.delayed:
                    self.release_delayed()
                    self.flush()
                    if not self.delayed and self.drained():  # a GOAWAY waited for these
                        self.flush()
                        self.linger()
                        return
                if self.delayed:
                    self.sock.settimeout(max(self.delayed[0][0] - time.monotonic(), 0.001))
                elif self.held:
                    self.sock.settimeout(0.05)
                elif (wait := self.idle_close_wait()) is not None:
                    self.sock.settimeout(max(wait, 0.01))
                try:
                    data = self.sock.recv(65536)
                except socket.timeout:
                    if self.delayed:
                        continue
                    if self.idle_close_wait() == 0:
                        self.idle_close()
                        return
                    if not self.held:
                        raise
                    self.release_held()
                    self.flush()
                    continue
                finally:
                    self.sock.settimeout(self.state.args.idle_timeout)
                if not data:
                    return
                try:
                    events = self.h2.receive_data(data)
                except h2.exceptions.ProtocolError as e:
                    self.state.record({"event": "protocol_error", "time": time.time(), "conn": self.id,
                                       "error": f"{type(e).__name__}: {e}"})
                    self.flush()
                    return
                for ev in events:
                    if self.on_event(ev):
                        self.flush()
                        if self.graceful:
                            self.linger()
                        return
                self.flush()
                if self.stopped_reading:
                    self.hold_unread()
                    return
                self.note_idle()
        except (OSError, ssl.SSLError, ValueError):
            return  # peer went away or spoke garbage: nothing to answer
        finally:
            try:
                self.sock.close()
            except OSError:
                pass
            if self.recorded:
                self.state.record({"event": "connection_closed", "time": time.time(), "conn": self.id,
                                   "port": self.port})

    def flush(self):
        out = self.h2.data_to_send()
        if out:
            self.sock.sendall(out)

    def on_event(self, ev):
        """Handles one event; True ends the connection."""
        if isinstance(ev, h2.events.RequestReceived):
            headers = [[n.decode("utf-8", "backslashreplace"), v.decode("utf-8", "backslashreplace")]
                       for n, v in ev.headers]
            pseudo = {n: v for n, v in headers if n.startswith(":")}
            self.streams[ev.stream_id] = {"headers": headers, "method": pseudo.get(":method", ""),
                                          "path": pseudo.get(":path", ""), "body": bytearray(),
                                          "open": self.h2.open_inbound_streams, "port": self.port,
                                          "peer": self.peer}
            if self.state.args.stall_window and not self.is_send(self.streams[ev.stream_id]):
                # Only the sends stall: the token exchange has what it needs.
                self.h2.increment_flow_control_window(1 << 20, ev.stream_id)
        elif isinstance(ev, h2.events.DataReceived):
            req = self.streams.get(ev.stream_id)
            if not self.state.args.stall_window or (req is not None and not self.is_send(req)):
                self.h2.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
            req = self.streams.get(ev.stream_id)
            if req is not None:
                if len(req["body"]) + len(ev.data) > MAX_BODY or self.buffered + len(ev.data) > MAX_CONN_BUFFER:
                    self.drop(ev.stream_id)
                    self.h2.reset_stream(ev.stream_id, h2.errors.ErrorCodes.REFUSED_STREAM)
                    self.state.record({"event": "refused", "time": time.time(), "conn": self.id,
                                       "stream": ev.stream_id, "reason": "body too large"})
                else:
                    req["body"] += ev.data
                    self.buffered += len(ev.data)
        elif isinstance(ev, h2.events.StreamEnded):
            req = self.drop(ev.stream_id)
            if self.stopped_reading:
                return False  # as if never read
            if req is not None and self.drain_last is not None and ev.stream_id > self.drain_last:
                # Above the GOAWAY's last stream id: not processed, the client sends it again.
                self.state.record({"event": "send_fault", "time": time.time(), "conn": self.id,
                                   "stream": ev.stream_id, "fault": "after_goaway", "code": 0,
                                   "processed": False, "token": message_token(bytes(req["body"]))})
                return self.drained()
            fault = self.send_fault(ev.stream_id, req) if req is not None else None
            if fault in ("goaway", "drop"):
                return True
            if fault == "goaway_answered":
                return self.drained()
            if fault in ("goaway_stalled", "no_reply"):
                return False
            if req is not None and fault is None and self.stall_send(ev.stream_id, req):
                return False
            if req is not None and fault is None:
                req["body"] = bytes(req["body"])
                status, data, extra = dispatch(req, self.state, self.id, ev.stream_id)
                if self.delay_reply(ev.stream_id, req, status, data, extra):
                    self.after_send(ev.stream_id, req)
                    return self.drained()
                self.held.append((ev.stream_id, status, data, extra))
                self.after_send(ev.stream_id, req)
                if len(self.held) >= self.state.args.hold_replies or self.drain_last is not None:
                    self.release_held()
                return self.drained()
        elif isinstance(ev, h2.events.PingReceived):
            self.state.record({"event": "ping", "time": time.time(), "conn": self.id})
            if self.too_many_pings():
                return True
        elif isinstance(ev, h2.events.StreamReset):
            self.drop(ev.stream_id)
            self.outbound.pop(ev.stream_id, None)
        elif isinstance(ev, (h2.events.WindowUpdated, h2.events.RemoteSettingsChanged)):
            self.pump()
        elif isinstance(ev, h2.events.ConnectionTerminated):
            return True
        return False

    def drained(self):
        """After a GOAWAY that lets streams finish: True (the connection closes, with a
        final GOAWAY) once every stream at or below its last id is answered."""
        if self.drain_last is None or self.stalled:
            return False
        last = self.drain_last
        if any(i <= last for i in self.streams) or any(h[0] <= last for h in self.held) or \
                any(i <= last for i in self.outbound) or any(d[1] <= last for d in self.delayed):
            return False
        self.h2.close_connection(error_code=0, last_stream_id=last)
        return True

    def linger(self):
        """Ends the sending side, then reads (and drops) until the client closes or a
        second passes: closing with unread bytes would reset the connection and
        could cost the client replies it has not read yet."""
        try:
            socket.socket.shutdown(self.sock, socket.SHUT_WR)
            self.sock.settimeout(1.0)
            deadline = time.monotonic() + 1.0
            while time.monotonic() < deadline and socket.socket.recv(self.sock, 65536):
                pass
        except OSError:
            pass

    # ---- connection-level modes

    def goaway_by_hand(self, last, code, debug=b""):
        """A GOAWAY the engine does not know of (its own would end the streams), after what is
        queued; the streams at or below last are still answered."""
        self.flush()
        self.sock.sendall(struct.pack(">I", 8 + len(debug))[1:] + bytes([0x7, 0]) +
                          struct.pack(">III", 0, last, code) + debug)
        self.drain_last = last

    def is_send(self, req):
        return SEND_PATH.match(req["path"].split("?", 1)[0]) is not None

    def stall_send(self, stream_id, req):
        """--stall-sends: True when the send is taken and left unanswered."""
        if not self.state.args.stall_sends or not self.is_send(req):
            return False
        self.state.record({"event": "send_fault", "time": time.time(), "conn": self.id, "stream": stream_id,
                           "fault": "stalled", "code": 0, "processed": True, "token": req.get("token")})
        return True

    def after_send(self, stream_id, req):
        """--goaway-every and --stop-reading-after, once a send has been answered."""
        if not self.is_send(req):
            return
        self.sends_done += 1
        every = self.state.args.goaway_every
        if every and self.sends_done == every and self.drain_last is None:
            self.release_held()
            self.state.record({"event": "goaway_sent", "time": time.time(), "conn": self.id, "stream": stream_id,
                               "code": 0, "last": stream_id})
            self.goaway_by_hand(stream_id, 0)
        after = self.state.args.stop_reading_after
        if after and self.sends_done == after:
            self.release_held()
            self.stopped_reading = True

    def hold_unread(self):
        """--stop-reading-after: the socket is never read again; held until the client closes
        its side (or the server stops, or 120 s pass)."""
        self.state.record({"event": "stopped_reading", "time": time.time(), "conn": self.id})
        poller = select.poll()
        poller.register(self.sock.fileno(), select.POLLRDHUP | select.POLLHUP | select.POLLERR)
        deadline = time.monotonic() + 120.0
        while time.monotonic() < deadline and not poller.poll(200):
            pass
        self.graceful = False

    def busy(self):
        return self.h2.open_inbound_streams > 0 or bool(self.held) or bool(self.outbound) or bool(self.delayed)

    def note_idle(self):
        if self.busy():
            self.idle_since = None
        elif self.idle_since is None:
            self.idle_since = time.monotonic()

    def idle_close_wait(self):
        """Seconds until --idle-close applies (0: now); None when it does not."""
        limit = self.state.args.idle_close
        if not limit or self.idle_since is None or self.busy():
            return None
        return max(0.0, limit - (time.monotonic() - self.idle_since))

    def idle_close(self):
        last = self.h2.highest_inbound_stream_id
        self.state.record({"event": "idle_close", "time": time.time(), "conn": self.id})
        self.state.record({"event": "goaway_sent", "time": time.time(), "conn": self.id, "code": 0, "last": last})
        self.h2.close_connection(error_code=0, last_stream_id=last)
        self.flush()
        self.linger()

    def too_many_pings(self):
        """--ping-min-interval: True (GOAWAY ENHANCE_YOUR_CALM queued) for a PING on a
        connection without streams sooner than allowed after the previous one."""
        limit = self.state.args.ping_min_interval
        now = time.monotonic()
        previous, self.last_ping = self.last_ping, now
        if not limit or previous is None or self.busy() or now - previous >= limit:
            return False
        last = self.h2.highest_inbound_stream_id
        self.state.record({"event": "goaway_sent", "time": time.time(), "conn": self.id,
                           "code": int(h2.errors.ErrorCodes.ENHANCE_YOUR_CALM), "last": last,
                           "debug": "too_many_pings"})
        self.h2.close_connection(error_code=h2.errors.ErrorCodes.ENHANCE_YOUR_CALM, last_stream_id=last,
                                 additional_data=b"too_many_pings")
        return True

    # ---- --latency

    def delay_reply(self, stream_id, req, status, data, extra):
        """--latency: True when the send's reply is held for its delay."""
        if not self.state.args.latency or not self.is_send(req):
            return False
        due = time.monotonic() + self.state.args.latency / 1000.0
        self.delayed.append((due, stream_id, status, data, extra))
        return True

    def release_delayed(self):
        now = time.monotonic()
        while self.delayed and self.delayed[0][0] <= now:
            _, stream_id, status, data, extra = self.delayed.popleft()
            try:
                self.reply(stream_id, status, data, extra)
            except h2.exceptions.StreamClosedError:
                self.outbound.pop(stream_id, None)  # the client gave up on it

    def release_held(self):
        held, self.held = self.held, []
        for stream_id, status, data, extra in held:
            try:
                self.reply(stream_id, status, data, extra)
            except h2.exceptions.StreamClosedError:
                self.outbound.pop(stream_id, None)  # the client gave up on it

    def stream_fault(self, stream_id, req, fault):
        """A --faults entry that leaves the send without a reply; returns its kind or None."""
        if "reset" in fault:
            kind, code, processed = "reset", int(fault["reset"]), False
        elif "goaway" in fault and fault.get("answer") == "stall":
            # GOAWAY covering this stream, which is then never answered, and the
            # connection is never closed from here: a server that does not drain.
            self.state.record({"event": "goaway_sent", "time": time.time(), "conn": self.id, "stream": stream_id,
                               "code": int(fault["goaway"]), "last": stream_id, "token": req.get("token")})
            self.flush()
            self.sock.sendall(struct.pack(">I", 8)[1:] + bytes([0x7, 0]) + struct.pack(">III", 0, stream_id,
                                                                                        int(fault["goaway"])))
            self.state.record({"event": "send_fault", "time": time.time(), "conn": self.id, "stream": stream_id,
                               "fault": "goaway_stalled", "code": int(fault["goaway"]), "processed": True,
                               "token": req.get("token")})
            self.drain_last = stream_id
            self.stalled.add(stream_id)
            return "goaway_stalled"
        elif "goaway" in fault and fault.get("answer"):
            this = fault.get("last", "this") == "this"
            last = stream_id if this else stream_id - 2
            self.state.record({"event": "goaway_sent", "time": time.time(), "conn": self.id, "stream": stream_id,
                               "code": int(fault["goaway"]), "last": last, "token": req.get("token")})
            self.goaway_by_hand(last, int(fault["goaway"]), str(fault.get("debug", "")).encode("utf-8"))
            if this:
                return None  # answered as usual
            self.state.record({"event": "send_fault", "time": time.time(), "conn": self.id, "stream": stream_id,
                               "fault": "after_goaway", "code": 0, "processed": False, "token": req.get("token")})
            return "goaway_answered"
        elif "goaway" in fault:
            this = fault.get("last", "this") == "this"
            kind, code, processed = "goaway", int(fault["goaway"]), this
        elif fault.get("drop"):
            kind, code, processed = "drop", 0, True
            self.graceful = False
        elif fault.get("no_reply"):
            # Taken and delivered, the reply never sent: a send whose answer is lost.
            req["body"] = bytes(req["body"])
            dispatch(req, self.state, self.id, stream_id)
            self.state.record({"event": "send_fault", "time": time.time(), "conn": self.id, "stream": stream_id,
                               "fault": "no_reply", "code": 0, "processed": True, "token": req.get("token")})
            return "no_reply"
        elif fault.get("silent"):
            # Taken, never answered: the client's own bound has to end its wait.
            self.state.record({"event": "send_fault", "time": time.time(), "conn": self.id, "stream": stream_id,
                               "fault": "silent", "code": 0, "processed": True, "token": req.get("token")})
            return "silent"
        else:
            req["fault"] = fault  # answered by dispatch
            return None
        self.state.record({"event": "send_fault", "time": time.time(), "conn": self.id, "stream": stream_id,
                           "fault": kind, "code": code, "processed": processed, "token": req.get("token"),
                           "body_b64": base64.b64encode(bytes(req["body"])).decode("ascii")})
        if kind == "reset":
            self.h2.reset_stream(stream_id, code)
        elif kind == "goaway":
            # Replies held so far go first: they belong to streams below this one.
            self.release_held()
            self.h2.close_connection(error_code=code, last_stream_id=stream_id if this else stream_id - 2)
        return kind

    def send_fault(self, stream_id, req):
        """Answers a send with a fault instead of a reply; returns the fault's kind or None."""
        if not SEND_PATH.match(req["path"].split("?", 1)[0]):
            return None
        req["token"] = message_token(bytes(req["body"]))
        planned = self.state.take_fault(req["token"])
        if planned is not None:
            return self.stream_fault(stream_id, req, planned)
        fault = self.state.args.send_fault
        if fault is None:
            return None
        kind, code = fault
        self.state.record({"event": "send_fault", "time": time.time(), "conn": self.id, "stream": stream_id,
                           "fault": kind, "code": code})
        if kind == "reset":
            self.h2.reset_stream(stream_id, code)
        else:
            self.h2.close_connection(error_code=code, last_stream_id=stream_id)
        return kind

    def drop(self, stream_id):
        req = self.streams.pop(stream_id, None)
        if req is not None:
            self.buffered -= len(req["body"])
        return req

    def reply(self, stream_id, status, data, extra):
        # A Date header as Google sends one; --date-offset puts this server's clock off.
        date = email.utils.formatdate(time.time() + self.state.args.date_offset, usegmt=True)
        headers = [(":status", str(status)), ("content-type", "application/json; charset=UTF-8"),
                   ("content-length", str(len(data))), ("date", date)] + extra
        self.h2.send_headers(stream_id, headers, end_stream=not data)
        if data:
            self.outbound[stream_id] = data
            self.pump()

    def pump(self):
        """Sends what the flow-control windows allow of the waiting replies."""
        for stream_id in list(self.outbound):
            data = self.outbound[stream_id]
            while data:
                try:
                    window = self.h2.local_flow_control_window(stream_id)
                except h2.exceptions.StreamClosedError:
                    data = b""
                    break
                n = min(window, self.h2.max_outbound_frame_size, len(data))
                if n <= 0:
                    break
                self.h2.send_data(stream_id, data[:n], end_stream=(n == len(data)))
                data = data[n:]
            if data:
                self.outbound[stream_id] = data
            else:
                del self.outbound[stream_id]


class Server:
    def __init__(self, args, state):
        self.args = args
        self.state = state
        self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.ctx.minimum_version = ssl.TLSVersion.TLSv1_2
        self.ctx.load_cert_chain(args.cert, args.key)
        self.ctx.set_alpn_protocols(["h2"])
        self.listeners = []
        for i in range(args.ports):
            listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            listener.bind((args.host, args.port if i == 0 else 0))
            listener.listen(128)
            self.listeners.append(listener)
        self.active = {}  # conn id -> (socket, thread)
        self.active_lock = threading.Lock()
        self.next_id = 0

    def ports(self):
        return [listener.getsockname()[1] for listener in self.listeners]

    def serve(self, wake):
        while True:
            ready, _, _ = select.select(self.listeners + [wake], [], [])
            if wake in ready:
                return
            for listener in ready:
                self.accept(listener)

    def accept(self, listener):
        try:
            raw, _ = listener.accept()
        except OSError:
            return
        port = listener.getsockname()[1]
        with self.active_lock:
            if len(self.active) >= self.args.max_connections:
                raw.close()
                self.state.record({"event": "connection_refused", "time": time.time(), "port": port})
                return
            self.next_id += 1
            conn_id = self.next_id
        try:
            # Replies go out in one write per batch: no need to wait for Nagle.
            raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            sock = self.ctx.wrap_socket(raw, server_side=True, do_handshake_on_connect=False)
        except (OSError, ssl.SSLError):
            raw.close()
            return
        thread = threading.Thread(target=self.run_connection, args=(sock, conn_id, port), daemon=True)
        with self.active_lock:
            self.active[conn_id] = (sock, thread)
        thread.start()

    def run_connection(self, sock, conn_id, port):
        try:
            Connection(sock, conn_id, self.state, port).run()
        except Exception as e:  # one connection's fault never ends the server
            self.state.record({"event": "internal_error", "time": time.time(), "conn": conn_id,
                               "error": f"{type(e).__name__}: {e}"})
        finally:
            with self.active_lock:
                self.active.pop(conn_id, None)

    def shutdown(self):
        for listener in self.listeners:
            listener.close()
        with self.active_lock:
            conns = list(self.active.values())
        for sock, _ in conns:
            try:
                # The plain socket's shutdown: it wakes the reader without touching its TLS state.
                socket.socket.shutdown(sock, socket.SHUT_RDWR)
            except OSError:
                pass
        deadline = time.monotonic() + 2.0
        for _, thread in conns:
            thread.join(max(0.0, deadline - time.monotonic()))


def send_fault(text):
    kind, sep, code = text.partition(":")
    if kind not in ("goaway", "reset") or (sep and not code.isdigit()):
        raise argparse.ArgumentTypeError(f"want goaway|reset[:CODE], got {text!r}")
    return kind, int(code) if sep else (0 if kind == "goaway" else 2)


def parse_args(argv):
    p = argparse.ArgumentParser(description="Google token endpoint and FCM send emulator (HTTP/2 over TLS).")
    p.add_argument("--cert", required=True, help="server certificate chain, PEM")
    p.add_argument("--key", required=True, help="server private key, PEM")
    p.add_argument("--record", help="JSON-lines file that gets one line per request")
    p.add_argument("--service-account-pubkey", metavar="FILE",
                   help="public key (or certificate or private key) of the service account, PEM")
    p.add_argument("--service-account-email", metavar="EMAIL",
                   help="iss that --service-account-pubkey belongs to; without it, any iss signed by that key")
    p.add_argument("--service-account-kid", metavar="KID", help="key id of --service-account-pubkey")
    p.add_argument("--account", action="append", default=[], metavar="EMAIL=PUBKEYFILE",
                   help="a known service account and its key (repeatable)")
    p.add_argument("--account-kid", action="append", default=[], metavar="EMAIL=KID",
                   help="key id of an --account; a JWT header kid must then match it")
    p.add_argument("--token-lifetime", type=int, default=3600, help="expires_in of issued tokens, seconds")
    p.add_argument("--fcm-audience", default="https://fcm.googleapis.com/", help="aud of self-signed JWTs")
    p.add_argument("--token-audience", default="https://oauth2.googleapis.com/token",
                   help="aud a JWT-bearer assertion must carry")
    p.add_argument("--required-scope", default=FCM_SCOPE, help="scope an assertion must include")
    # --- also-accept-scope: a token for IAM Credentials (impersonation) is
    # asked with cloud-platform, not the FCM scope.
    p.add_argument("--also-accept-scope", action="append", default=[], metavar="SCOPE",
                   help="a scope an assertion may include in place of --required-scope (repeatable)")
    p.add_argument("--project", action="append", default=[], help="known project id (repeatable; default any)")
    p.add_argument("--subject", action="append", default=[],
                   help="allowed sub of an assertion (repeatable; default any non-empty)")
    p.add_argument("--clock-skew", type=int, default=60, help="seconds an iat may lie in the future")
    p.add_argument("--unregistered-token", action="append", default=[], metavar="TOKEN",
                   help="device token whose sends get 404 NOT_FOUND with errorCode UNREGISTERED (repeatable)")
    p.add_argument("--invalid-token", action="append", default=[], metavar="TOKEN",
                   help="device token whose sends get 400 INVALID_ARGUMENT with a fieldViolation (repeatable)")
    p.add_argument("--revoked-kid", action="append", default=[], metavar="KID",
                   help="key id whose assertions the token endpoint refuses (repeatable)")
    p.add_argument("--account-project", action="append", default=[], metavar="EMAIL=PROJECT",
                   help="the account may send for this project only (repeatable; EMAIL= for none)")
    p.add_argument("--date-offset", type=int, default=0, metavar="SECONDS",
                   help="seconds added to the clock of the replies' Date header")
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--max-connections", type=int, default=64)
    p.add_argument("--idle-timeout", type=float, default=300.0, help="seconds before a silent connection is closed")
    p.add_argument("--ports", type=int, default=1, help="listen on this many ports (the first is --port)")
    p.add_argument("--max-streams", type=int, default=MAX_STREAMS, help="SETTINGS_MAX_CONCURRENT_STREAMS")
    p.add_argument("--hold-replies", type=int, default=1, metavar="K",
                   help="hold a connection's replies until K requests are complete on it (or 50 ms pass)")
    p.add_argument("--accept-token-prefix", metavar="PREFIX",
                   help="also take access tokens that start with PREFIX (those of the tests' OAuth2 server)")
    p.add_argument("--faults", metavar="FILE", help="JSON object: device token -> list of faults for its sends")
    p.add_argument("--send-fault", type=send_fault, metavar="goaway|reset[:CODE]",
                   help="every send gets no reply: a GOAWAY, or a reset of its stream")
    p.add_argument("--goaway-every", type=int, default=0, metavar="N",
                   help="a GOAWAY after the N-th send of each connection")
    p.add_argument("--stall-sends", action="store_true", help="sends are taken and never answered")
    p.add_argument("--stall-window", action="store_true", help="request bodies never get window to complete")
    p.add_argument("--stop-reading-after", type=int, default=0, metavar="N",
                   help="a connection's socket is not read after its N-th send")
    p.add_argument("--idle-close", type=float, default=0, metavar="SECONDS",
                   help="close a connection without streams after that long")
    p.add_argument("--ping-min-interval", type=float, default=0, metavar="SECONDS",
                   help="GOAWAY ENHANCE_YOUR_CALM for PINGs without streams sooner than that")
    p.add_argument("--latency", type=int, default=0, metavar="MS",
                   help="hold every send's reply this many milliseconds")
    p.add_argument("--refuse-key-after", type=int, metavar="N",
                   help="after N granted tokens every exchange is refused with invalid_grant (a revoked key)")
    p.add_argument("--refuse-key-status", type=int, default=400, metavar="STATUS",
                   help="HTTP status of those refusals (default 400)")
    # ---- Application Default Credentials
    p.add_argument("--user", action="append", default=[], metavar="REFRESH=CLIENT_ID:SECRET",
                   help="a user's refresh token the refresh grant takes (repeatable; none: any)")
    p.add_argument("--impersonable", action="append", default=[], metavar="EMAIL",
                   help="a service account generateAccessToken grants (repeatable; none: any)")
    p.add_argument("--subject-token", action="append", default=[], metavar="TOKEN",
                   help="a subject token STS takes (repeatable; none: any)")
    p.add_argument("--refuse-refresh-after", type=int, metavar="N",
                   help="after N granted refresh grants every further one is refused (the user's sign-in revoked)")
    p.add_argument("--metadata", action="store_true", help="also serve the metadata server over plain HTTP")
    p.add_argument("--metadata-port", type=int, default=0, help="its port (default: any free one)")
    p.add_argument("--metadata-project", default="metadata-project", help="project/project-id it answers")
    p.add_argument("--url-subject-token", metavar="TOKEN",
                   help="the metadata server also answers GET /subject-token with {\"token\": TOKEN}, no flavor needed")
    # ---- end of Application Default Credentials
    args = p.parse_args(argv)
    if args.token_lifetime <= 0:
        p.error("--token-lifetime must be positive")
    if args.max_connections <= 0:
        p.error("--max-connections must be positive")
    if args.ports <= 0 or args.max_streams <= 0 or args.hold_replies <= 0:
        p.error("--ports, --max-streams and --hold-replies must be positive")
    return args, p


def build_accounts(args, parser):
    accounts = Accounts()
    kids = {}
    for item in args.account_kid:
        email, sep, kid = item.partition("=")
        if not sep or not email:
            parser.error(f"--account-kid wants EMAIL=KID, got {item!r}")
        kids[email] = kid
    try:
        if args.service_account_pubkey:
            email = args.service_account_email or Accounts.ANY
            accounts.add(email, load_public_key(args.service_account_pubkey), args.service_account_kid)
        for item in args.account:
            email, sep, path = item.partition("=")
            if not sep or not email or not path:
                parser.error(f"--account wants EMAIL=PUBKEYFILE, got {item!r}")
            accounts.add(email, load_public_key(path), kids.get(email))
    except (OSError, ValueError) as e:
        parser.error(f"cannot load a service-account key: {e}")
    if not accounts.keys:
        parser.error("no service account: give --service-account-pubkey or --account")
    return accounts


def main(argv):
    args, parser = parse_args(argv)
    accounts = build_accounts(args, parser)
    state = State(args, accounts)
    state.creds = CredentialRights(args)
    server = Server(args, state)
    metadata = start_metadata_server(args, state) if args.metadata else None

    wake_r, wake_w = socket.socketpair()
    wake_r.setblocking(False)
    wake_w.setblocking(False)
    signal.set_wakeup_fd(wake_w.fileno(), warn_on_full_buffer=False)
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: None)
    signal.signal(signal.SIGPIPE, signal.SIG_IGN)

    ports = list(server.ports()) + ([metadata[1]] if metadata else [])
    print("READY " + " ".join(str(p) for p in ports), flush=True)
    try:
        server.serve(wake_r)
    finally:
        server.shutdown()
        if metadata:
            metadata[0].shutdown()
        if state.record_file is not None:
            with state.record_lock:
                state.record_file.close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
